// The backend's configuration: one settings object per process, built on first use from the
// environment, the files ".env" and ".env.local" in the working directory, and defaults.
//
// Readers take a snapshot (`get_settings()` returns a shared pointer to an immutable object), so
// a change made by `update_settings` while a request runs never shows a half-written value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto {

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::filesystem::path data_dir;
  std::vector<std::string> cors_origins;
  std::vector<std::string> cors_extra_origins;
  bool dev_no_encryption = false;
  // Development: the UI's development server (DEV_UI_SERVER_ORIGINS) may call a local service.
  bool dev_ui_server = false;
  std::string provider;
  std::string model;
  // True when `model` came from the environment, an environment file or the settings endpoint
  // rather than the default: only such a model is sent to a provider other than Anthropic.
  bool model_explicit = false;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> gemini_api_key;
  std::optional<std::string> groq_api_key;
  std::optional<std::string> ncbi_api_key;
  std::string ncbi_contact_email;
  std::string local_base_url;
  std::string local_model;
  std::string stt_base_url;
  std::string tts_base_url;
  std::string tts_voice;
  bool tts_enabled = true;
  std::int64_t stt_window_seconds = 0;
  std::int64_t stt_commit_cadence_ms = 0;
  std::int64_t stt_vad_silence_ms = 0;
  std::int64_t stt_short_utterance_ms = 0;
  std::optional<std::string> database_url;
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_jwt_secret;
  std::optional<std::string> demo_endpoint_url;
  std::optional<std::string> demo_hmac_secret;
  std::string demo_model;
  // Folder of the demo replay cache; empty: "demo/cache" beside the executable.
  std::filesystem::path demo_cache_dir;
  std::optional<std::string> admin_token;
  // Base addresses of outside services, so tests can point them at stand-ins.
  std::string snpedia_api_url;
  // The background fetch of the tag catalogue's SNPedia pages after an import, and the pause
  // before each of its requests but the first.
  bool snpedia_prefetch = true;
  std::int64_t snpedia_prefetch_pause_ms = 0;
  std::string eutils_base_url;
  std::string refgene_url;
  std::string anthropic_base_url;
  std::string openai_base_url;
  std::string gemini_base_url;
  std::string groq_base_url;
  // 64 hexadecimal digits: the key under which users' provider keys are encrypted in the store.
  std::optional<std::string> user_key_encryption_key;

  std::filesystem::path db_path() const { return data_dir / "db.sqlite"; }
  std::filesystem::path cache_dir() const { return data_dir / "cache"; }
  std::filesystem::path logs_dir() const { return data_dir / "logs"; }

  // Hosted database / hosted identity switches; an empty value counts as not set.
  bool hosted_database() const { return is_set(database_url); }
  bool hosted_identity() const { return is_set(supabase_jwt_secret); }
  bool hosted() const { return hosted_database() || hosted_identity(); }

  static bool is_set(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }
};

// Origins of the UI's development server, allowed only with `dev_ui_server`.
inline constexpr const char* DEV_UI_SERVER_ORIGINS[] = {"http://localhost:5173",
                                                        "http://127.0.0.1:5173"};

// Every settings key, in table order (the names `update_settings` accepts).
const std::vector<std::string>& settings_keys();

// Builds a settings object from an explicit environment and working directory, without touching
// the process or the file system beyond reading the two environment files. Throws SettingsError
// for a value that cannot be converted to its key's type.
Settings load_settings(const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& working_dir, const std::filesystem::path& home);

// The process-wide settings: built on first use from the process environment, then the data
// directory tree is created (owner-only). Throws SettingsError when either step fails.
std::shared_ptr<const Settings> get_settings();

// Writes the named changes into the shared settings (in memory only). Names that are no settings
// key, and values whose JSON type does not fit the key, are ignored.
std::shared_ptr<const Settings> update_settings(const nlohmann::json& changes);

// Creates data_dir, data_dir/cache and data_dir/logs (mode 0700) where missing.
void ensure_dirs(const Settings& settings);
void ensure_dirs();

// The demo model that the desktop distribution seeds at start.
inline constexpr const char* DEMO_MODEL_DEFAULT = "claude-haiku-4-5-20251001";

// Start-up hook of the process entry, run before anything reads the settings: sets
// KESTO_DEMO_ENDPOINT_URL, KESTO_DEMO_HMAC_SECRET and KESTO_DEMO_MODEL to the values the
// distribution was built with, each only where the environment does not define it already. An
// empty build value (a build without a demo service) leaves its variable alone.
void seed_demo_environment(const std::string& endpoint_url, const std::string& hmac_secret);

// For tests: forget the process-wide object so the next get_settings() reads the sources again.
void reset_settings_for_tests();

}  // namespace kesto
