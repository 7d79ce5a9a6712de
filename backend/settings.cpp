/*
 * Builds the process configuration and hands it out as shared immutable snapshots. One table ties
 * each key name to a Settings member, and that member's type selects the conversion, both for text
 * from the environment and for JSON changes at run time. Loading overlays defaults with two
 * environment files and then the process environment. An update copies the current object, edits
 * the copy and swaps the shared pointer, so snapshots already handed out keep their values.
 */
#include "settings.h"

#include "files.h"
#include "text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <variant>
#include <vector>

// POSIX leaves the declaration of this variable to the program; get_settings walks it to read the
// whole environment.
extern char** environ;

namespace kesto {
namespace {

// The user's home: $HOME, else the account's entry in the password database, else the working
// directory.
std::filesystem::path home_directory() {
  // An empty HOME counts as unset. Otherwise data_dir would become the relative path ".kesto"
  // without the password database being asked.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry exists and then leaves found null, so both are
  // checked. The strings in entry point into buffer, so pw_dir must be copied into the returned
  // path before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return ".";
}

using Member =
    std::variant<std::string Settings::*, std::optional<std::string> Settings::*, bool Settings::*,
                 std::int64_t Settings::*, std::vector<std::string> Settings::*,
                 std::filesystem::path Settings::*>;

// One row of the settings table. The alternative held in member decides how a value is parsed. A
// new alternative needs a branch in both assign and update_settings, because a type without a
// branch compiles and is silently skipped.
struct Key {
  const char* name;
  Member member;
  const char* fixed_env;  // read under this name only; nullptr: "KESTO_" + upper-case name
};

// A setting missing from this table keeps its default and cannot be set from the environment or by
// update_settings. The row order is also the order of settings_keys().
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      {"data_dir", &Settings::data_dir, nullptr},
      {"cors_origins", &Settings::cors_origins, nullptr},
      {"cors_extra_origins", &Settings::cors_extra_origins, nullptr},
      {"dev_no_encryption", &Settings::dev_no_encryption, nullptr},
      {"dev_ui_server", &Settings::dev_ui_server, nullptr},
      {"provider", &Settings::provider, nullptr},
      {"model", &Settings::model, nullptr},
      {"anthropic_api_key", &Settings::anthropic_api_key, "ANTHROPIC_API_KEY"},
      {"openai_api_key", &Settings::openai_api_key, "OPENAI_API_KEY"},
      {"gemini_api_key", &Settings::gemini_api_key, "GEMINI_API_KEY"},
      {"groq_api_key", &Settings::groq_api_key, "GROQ_API_KEY"},
      {"ncbi_api_key", &Settings::ncbi_api_key, "NCBI_API_KEY"},
      {"ncbi_contact_email", &Settings::ncbi_contact_email, nullptr},
      {"local_base_url", &Settings::local_base_url, nullptr},
      {"local_model", &Settings::local_model, nullptr},
      {"stt_base_url", &Settings::stt_base_url, nullptr},
      {"tts_base_url", &Settings::tts_base_url, nullptr},
      {"tts_voice", &Settings::tts_voice, nullptr},
      {"tts_enabled", &Settings::tts_enabled, nullptr},
      {"stt_window_seconds", &Settings::stt_window_seconds, nullptr},
      {"stt_commit_cadence_ms", &Settings::stt_commit_cadence_ms, nullptr},
      {"stt_vad_silence_ms", &Settings::stt_vad_silence_ms, nullptr},
      {"stt_short_utterance_ms", &Settings::stt_short_utterance_ms, nullptr},
      {"database_url", &Settings::database_url, "DATABASE_URL"},
      {"supabase_url", &Settings::supabase_url, "SUPABASE_URL"},
      {"supabase_jwt_secret", &Settings::supabase_jwt_secret, "SUPABASE_JWT_SECRET"},
      {"demo_endpoint_url", &Settings::demo_endpoint_url, nullptr},
      {"demo_hmac_secret", &Settings::demo_hmac_secret, nullptr},
      {"demo_model", &Settings::demo_model, nullptr},
      {"demo_cache_dir", &Settings::demo_cache_dir, nullptr},
      {"admin_token", &Settings::admin_token, nullptr},
      {"snpedia_api_url", &Settings::snpedia_api_url, nullptr},
      {"snpedia_prefetch", &Settings::snpedia_prefetch, nullptr},
      {"snpedia_prefetch_pause_ms", &Settings::snpedia_prefetch_pause_ms, nullptr},
      {"eutils_base_url", &Settings::eutils_base_url, nullptr},
      {"refgene_url", &Settings::refgene_url, nullptr},
      {"anthropic_base_url", &Settings::anthropic_base_url, nullptr},
      {"openai_base_url", &Settings::openai_base_url, nullptr},
      {"gemini_base_url", &Settings::gemini_base_url, nullptr},
      {"groq_base_url", &Settings::groq_base_url, nullptr},
      {"user_key_encryption_key", &Settings::user_key_encryption_key,
       "KESTO_USER_KEY_ENCRYPTION_KEY"},
  };
  return table;
}

using text::lower;
using text::upper;

// For example, "tts_voice" is read from KESTO_TTS_VOICE, while "groq_api_key" is read from
// GROQ_API_KEY alone and its prefixed form is ignored. The result is in upper case, matching the
// names in the merged map.
std::string env_name(const Key& key) {
  return key.fixed_env != nullptr ? std::string(key.fixed_env) : "KESTO_" + upper(key.name);
}

// Members not set here keep their initialisers from the struct: flags are off, and optional values
// and lists are empty. Only data_dir depends on the home folder.
Settings defaults(const std::filesystem::path& home) {
  Settings s;
  s.data_dir = home / ".kesto";
  // The desktop webview's custom-scheme origin and its https form (the UI's development server
  // is added by the `dev_ui_server` setting).
  s.cors_origins = {"kesto://localhost", "https://kesto.localhost"};
  s.provider = "local";
  s.model = "claude-opus-4-7";
  s.ncbi_contact_email = "support@kesto.app";
  s.local_base_url = "http://127.0.0.1:11434/v1";
  s.local_model = "qwen2.5:7b";
  s.stt_base_url = "http://127.0.0.1:9000";
  s.tts_base_url = "http://127.0.0.1:8880";
  s.tts_voice = "af_sky";
  s.tts_enabled = true;
  s.stt_window_seconds = 8;
  s.stt_commit_cadence_ms = 700;
  s.stt_vad_silence_ms = 1000;
  s.stt_short_utterance_ms = 2500;
  s.demo_model = DEMO_MODEL_DEFAULT;
  s.snpedia_api_url = "https://bots.snpedia.com/api.php";
  s.snpedia_prefetch = true;
  s.snpedia_prefetch_pause_ms = 1000;
  s.eutils_base_url = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils";
  s.refgene_url = "https://hgdownload.soe.ucsc.edu/goldenPath/hg19/database/refGene.txt.gz";
  s.anthropic_base_url = "https://api.anthropic.com";
  s.openai_base_url = "https://api.openai.com/v1";
  s.gemini_base_url = "https://generativelanguage.googleapis.com";
  s.groq_base_url = "https://api.groq.com/openai/v1";
  return s;
}

// Returns whether the text was recognised; the value itself goes to out, which stays untouched on
// failure. Case and surrounding blanks do not matter, so " Yes " gives true, while "maybe" and
// empty text are rejected.
bool parse_bool(const std::string& raw, bool& out) {
  std::string v = lower(text::trim(raw));
  if (v == "1" || v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") {
    out = true;
    return true;
  }
  if (v == "0" || v == "false" || v == "f" || v == "no" || v == "n" || v == "off") {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(const std::string& raw, std::int64_t& out) {
  std::string v(text::trim(raw));
  // from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!v.empty() && v[0] == '+') v.erase(0, 1);
  if (v.empty()) return false;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed: "1.5" stops at the dot and fails, as does a number beyond 64
  // bits. out may already hold the 1 by then, so callers must ignore it when the result is false.
  return ec == std::errc() && ptr == v.data() + v.size();
}

// Converts one text value and stores it in the member the key names. Text and paths are taken as
// they are, untrimmed. A failed conversion throws before the member is assigned, with both the key
// and its environment name in the message.
void assign(Settings& s, const Key& key, const std::string& raw) {
  auto fail = [&](const char* what) {
    throw SettingsError(std::string("setting ") + key.name + " (" + env_name(key) + "): " + what +
                        ", got '" + raw + "'");
  };
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          s.*member = raw;
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // Empty text is stored as a present but empty value, not as nullopt; Settings::is_set is
          // what treats the two alike.
          s.*member = raw;
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
          s.*member = std::filesystem::path(raw);
        } else if constexpr (std::is_same_v<T, bool>) {
          bool b = false;
          if (!parse_bool(raw, b)) fail("not a boolean");
          s.*member = b;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          std::int64_t n = 0;
          if (!parse_int(raw, n)) fail("not a whole number");
          s.*member = n;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // With exceptions off, malformed text yields a discarded value, so bad JSON and a wrong
          // JSON type end in the same SettingsError.
          auto parsed = nlohmann::json::parse(raw, nullptr, false);
          if (parsed.is_discarded() || !parsed.is_array()) fail("not a JSON array of strings");
          std::vector<std::string> items;
          for (const auto& item : parsed) {
            // One item that is not text rejects the whole list: [1, 2] throws and does not become
            // an empty list.
            if (!item.is_string()) fail("not a JSON array of strings");
            items.push_back(item.get<std::string>());
          }
          s.*member = std::move(items);
        }
      },
      key.member);
}

// Parses NAME=VALUE lines; "#" starts a comment, an optional "export " prefix is accepted, and
// values may be quoted. Returns upper-cased names.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as empty, which makes both environment files optional.
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    std::string t(text::trim(line));
    if (t.empty() || t[0] == '#') continue;
    // The seven characters of "export " are dropped, so "export A=1" reads like "A=1".
    if (t.rfind("export ", 0) == 0) t = text::trim(t.substr(7));
    // The first equals sign splits the line, so a value may contain more of them: "A=b=c" gives A
    // the value "b=c". Lines without one are skipped.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name(text::trim(t.substr(0, eq)));
    std::string value(text::trim(t.substr(eq + 1)));
    // Matching outer quotes are removed and the inside is kept as it is, including blanks at the
    // ends and any " #".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      auto hash = value.find(" #");
      if (hash != std::string::npos) value = text::trim(value.substr(0, hash));
    }
    // If a name is repeated, the last line in the file wins.
    if (!name.empty()) out[upper(name)] = value;
  }
  return out;
}

// Lets one thread at a time build the settings. It is taken before g_mutex, and g_mutex is held
// only briefly, so readers do not wait for file access during the build.
std::mutex g_init_mutex;
std::shared_mutex g_mutex;
// Null until the first successful build and again after a test reset. Guarded by g_mutex; the
// object it points to is replaced, not edited.
std::shared_ptr<const Settings> g_settings;

}  // namespace

const std::vector<std::string>& settings_keys() {
  // The static is initialised once, even with several threads calling, so the returned reference
  // stays valid for the whole run.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& k : keys()) v.emplace_back(k.name);
    return v;
  }();
  return names;
}

Settings load_settings(const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& working_dir,
                       const std::filesystem::path& home) {
  // Weakest first: .env, then .env.local, then the process environment.
  std::map<std::string, std::string> merged = read_env_file(working_dir / ".env");
  for (auto& [k, v] : read_env_file(working_dir / ".env.local")) merged[k] = v;
  // Names are folded to upper case, so "kesto_provider" counts as KESTO_PROVIDER. If both
  // spellings exist, the lower-case one wins, as it sorts later in the map and is applied last.
  for (const auto& [k, v] : environment) merged[upper(k)] = v;

  Settings s = defaults(home);
  for (const auto& key : keys()) {
    auto it = merged.find(env_name(key));
    if (it != merged.end()) {
      assign(s, key, it->second);
      // Set even when the given text equals the default, since what counts is that a source named
      // the model.
      if (std::string_view(key.name) == "model") s.model_explicit = true;
    }
  }
  return s;
}

void ensure_dirs(const Settings& settings) {
  // data_dir comes first because the other two folders lie inside it.
  for (const auto& dir : {settings.data_dir, settings.cache_dir(), settings.logs_dir()}) {
    try {
      files::create_owner_only_folder(dir);
    } catch (const std::runtime_error& e) {
      // Rethrown as SettingsError so that get_settings reports bad values and folder failures
      // under one type.
      throw SettingsError(e.what());
    }
  }
}

void ensure_dirs() {
  ensure_dirs(*get_settings());
}

void seed_demo_environment(const std::string& endpoint_url, const std::string& hmac_secret) {
  const std::pair<const char*, const std::string*> seeds[] = {
      {"KESTO_DEMO_ENDPOINT_URL", &endpoint_url}, {"KESTO_DEMO_HMAC_SECRET", &hmac_secret}};
  for (const auto& [name, value] : seeds) {
    // overwrite = 0: a variable the environment defines, even as empty text, keeps its value.
    if (!value->empty()) ::setenv(name, value->c_str(), 0);
  }
  ::setenv("KESTO_DEMO_MODEL", DEMO_MODEL_DEFAULT, 0);
}

// Returns the current snapshot and builds it on the first call. The usual path takes only a shared
// lock, so readers do not block each other.
std::shared_ptr<const Settings> get_settings() {
  {
    std::shared_lock lock(g_mutex);
    if (g_settings) return g_settings;
  }
  std::lock_guard init_lock(g_init_mutex);
  {
    std::shared_lock lock(g_mutex);
    // Checked again because another thread may have finished the build while this one waited for
    // g_init_mutex.
    if (g_settings) return g_settings;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so values keep any later ones. Entries without one are
    // skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  std::error_code ec;
  // The error_code form does not throw when the working directory no longer exists; "." is used
  // then.
  auto cwd = std::filesystem::current_path(ec);
  auto settings = std::make_shared<Settings>(
      load_settings(env, ec ? std::filesystem::path(".") : cwd, home_directory()));
  // Runs before the object is published. If a folder cannot be made, g_settings stays null and the
  // next call starts over.
  ensure_dirs(*settings);
  std::unique_lock lock(g_mutex);
  g_settings = std::move(settings);
  return g_settings;
}

// Merges JSON changes into a copy of the current settings and publishes it. Unlike assign, it
// skips a value of the wrong type without an error, so the remaining changes still apply. Input
// that is not an object changes no value.
std::shared_ptr<const Settings> update_settings(const nlohmann::json& changes) {
  // Makes sure g_settings exists before it is dereferenced below. It must come before the lock,
  // because get_settings locks g_mutex itself and the mutex is not recursive.
  auto current = get_settings();
  std::unique_lock lock(g_mutex);
  // Copied under the exclusive lock, so two updates running at once build on each other and
  // neither loses its changes.
  auto next = std::make_shared<Settings>(*g_settings);
  if (changes.is_object()) {
    for (const auto& key : keys()) {
      auto it = changes.find(key.name);
      if (it == changes.end()) continue;
      const auto& value = *it;
      if (std::string_view(key.name) == "model" && value.is_string()) next->model_explicit = true;
      std::visit(
          [&](auto member) {
            using T = std::remove_reference_t<decltype((*next).*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
              if (value.is_string()) (*next).*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
              if (value.is_string()) (*next).*member = value.get<std::string>();
              // Null clears an optional value; for members of the other types it is ignored.
              if (value.is_null()) (*next).*member = std::nullopt;
            } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
              if (value.is_string()) (*next).*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
              if (value.is_boolean()) (*next).*member = value.get<bool>();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              // Only JSON integers count, so 8 is taken while 8.0 and "8" are ignored.
              if (value.is_number_integer()) (*next).*member = value.get<std::int64_t>();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              // Items that are not text are dropped and the rest kept: ["a", 1] gives a list with
              // just "a". The same list in an environment variable would be rejected.
              if (value.is_array()) {
                std::vector<std::string> items;
                for (const auto& v : value)
                  if (v.is_string()) items.push_back(v.get<std::string>());
                (*next).*member = std::move(items);
              }
            }
          },
          key.member);
    }
  }
  g_settings = std::move(next);
  return g_settings;
}

// Snapshots still held elsewhere stay valid, since each holder shares ownership of its object.
void reset_settings_for_tests() {
  std::unique_lock lock(g_mutex);
  g_settings.reset();
}

}  // namespace kesto
