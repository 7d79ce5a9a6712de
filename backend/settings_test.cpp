/*
 * Checks how settings are read, converted, updated and seeded. Most tests call load_settings with
 * an explicit environment and temporary folders, so the machine's own variables and files play no
 * part. The update and seeding tests work on the real process environment and shared state
 * instead, and clear what they touched there so that it does not leak into later tests.
 */
#include "settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tempdir.h"

namespace kesto {
namespace {

using testing::TempDir;

void write(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_settings reads it.
  std::ofstream(p) << text;
}

TEST(Settings, DefaultsWithoutAnySource) {
  TempDir home, cwd;
  // Both folders are fresh, so there is no environment file to find and only the defaults can
  // show.
  Settings s = load_settings({}, cwd.path(), home.path());
  EXPECT_EQ(s.provider, "local");
  EXPECT_EQ(s.model, "claude-opus-4-7");
  EXPECT_EQ(s.local_model, "qwen2.5:7b");
  EXPECT_EQ(s.local_base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(s.stt_window_seconds, 8);
  EXPECT_TRUE(s.tts_enabled);
  EXPECT_FALSE(s.dev_no_encryption);
  EXPECT_EQ(s.data_dir, home.path() / ".kesto");
  EXPECT_EQ(s.db_path(), home.path() / ".kesto" / "db.sqlite");
  EXPECT_EQ(s.cors_origins,
            (std::vector<std::string>{"kesto://localhost", "https://kesto.localhost"}));
  EXPECT_FALSE(s.dev_ui_server);
  EXPECT_FALSE(s.hosted());
  EXPECT_FALSE(s.anthropic_api_key.has_value());
}

// Each source sets some names that another also sets, so the expected values reveal which one won.
// KESTO_MODEL is in both files and the later file wins; KESTO_LOCAL_MODEL is also in the
// environment, which beats the file.
TEST(Settings, EnvironmentNamesAndPrecedence) {
  TempDir home, cwd;
  // The comment, the unknown key and the line without an equals sign must be passed over without
  // an error.
  write(cwd / ".env",
        "KESTO_MODEL=from-env-file\nKESTO_LOCAL_MODEL=env-file\n# "
        "comment\nKESTO_NOT_A_KEY=x\nJUNK\n");
  // The lower-case name checks that file names are folded to upper case too, and the quotes must
  // not reach the value.
  write(cwd / ".env.local", "KESTO_MODEL=from-env-local\nkesto_tts_voice='quoted voice'\n");
  Settings s = load_settings(
      {
          {"kesto_provider", "openai"},           // lower-case name still counts
          {"ANTHROPIC_API_KEY", "sk-fixed"},      // fixed name
          {"KESTO_OPENAI_API_KEY", "ignored"},    // prefixed form of a fixed name: ignored
          {"KESTO_LOCAL_MODEL", "from-process"},  // environment beats both files
          {"KESTO_CORS_EXTRA_ORIGINS", R"(["http://a.test","http://b.test"])"},
          {"KESTO_DEV_NO_ENCRYPTION", "Yes"},
      },
      cwd.path(), home.path());
  EXPECT_EQ(s.provider, "openai");
  EXPECT_EQ(s.anthropic_api_key, "sk-fixed");
  EXPECT_FALSE(s.openai_api_key.has_value());
  EXPECT_EQ(s.model, "from-env-local");
  EXPECT_EQ(s.local_model, "from-process");
  EXPECT_EQ(s.tts_voice, "quoted voice");
  EXPECT_EQ(s.cors_extra_origins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
  EXPECT_TRUE(s.dev_no_encryption);
}

// Covers a variable that is defined but empty: the member then holds empty text, yet the hosted
// switches must stay off.
TEST(Settings, EmptyOptionalTextCountsAsNotSet) {
  TempDir home, cwd;
  Settings s = load_settings({{"SUPABASE_JWT_SECRET", ""}}, cwd.path(), home.path());
  EXPECT_FALSE(s.hosted_identity());
  s = load_settings({{"SUPABASE_JWT_SECRET", "secret"}}, cwd.path(), home.path());
  EXPECT_TRUE(s.hosted_identity());
  EXPECT_TRUE(s.hosted());
}

TEST(Settings, ConversionFailuresStopConstruction) {
  TempDir home, cwd;
  // One bad value per kind of conversion: text and a fraction for whole numbers, an unknown word
  // for a flag, text that is no JSON, and a JSON array with items of the wrong type.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"KESTO_STT_WINDOW_SECONDS", "abc"}, {"KESTO_STT_VAD_SILENCE_MS", "1.5"},
      {"KESTO_TTS_ENABLED", "maybe"},      {"KESTO_CORS_EXTRA_ORIGINS", "http://not-json"},
      {"KESTO_CORS_ORIGINS", "[1, 2]"},
  };
  for (const auto& [name, value] : bad) {
    EXPECT_THROW(load_settings({{name, value}}, cwd.path(), home.path()), SettingsError) << name;
  }
  // The counterpart to the failures: blanks around a number and upper case in a flag are accepted.
  Settings s = load_settings({{"KESTO_STT_WINDOW_SECONDS", " 12 "}, {"KESTO_TTS_ENABLED", "OFF"}},
                             cwd.path(), home.path());
  EXPECT_EQ(s.stt_window_seconds, 12);
  EXPECT_FALSE(s.tts_enabled);
}

TEST(Settings, EnsureDirsCreatesOwnerOnlyTree) {
  TempDir home;
  Settings s = load_settings({}, home.path(), home.path());
  ensure_dirs(s);
  for (const auto& dir : {s.data_dir, s.cache_dir(), s.logs_dir()}) {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    auto perms = std::filesystem::status(dir).permissions();
    // Masking with perms::all leaves the nine read, write and execute bits, so a set-group-ID bit
    // inherited from the parent folder does not fail the comparison.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << dir;
  }
  // A second call leaves the tree as it is: what is inside stays, and a mode the user chose for an
  // existing folder is kept.
  std::ofstream(s.cache_dir() / "kept.txt") << "kept";
  // Mode 0500 differs from the 0700 given to new folders, so a second call that reset the mode
  // would be noticed.
  std::filesystem::permissions(
      s.logs_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ensure_dirs(s);
  EXPECT_TRUE(std::filesystem::exists(s.cache_dir() / "kept.txt"));
  EXPECT_EQ(std::filesystem::status(s.logs_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::permissions(s.logs_dir(), std::filesystem::perms::owner_all);
}

TEST(Settings, UpdateChangesOnlyKnownKeysWithFittingTypes) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // Drops any object built by an earlier test, so that get_settings reads HOME again and places
  // data_dir in the temporary folder.
  reset_settings_for_tests();
  auto before = get_settings();
  // Mixes one valid change with an unknown key and a value of the wrong type; the valid one must
  // apply although the other two are ignored.
  auto after = update_settings(
      {{"provider", "gemini"}, {"no_such_key", "x"}, {"tts_enabled", "not-a-bool"}});
  EXPECT_EQ(after->provider, "gemini");
  EXPECT_TRUE(after->tts_enabled);
  EXPECT_EQ(before->provider, "local");  // earlier snapshots stay as they were
  EXPECT_EQ(get_settings()->provider, "gemini");
  // Without this, later tests in the same process would see the "gemini" provider.
  reset_settings_for_tests();
}

TEST(Settings, DemoSeedFillsOnlyWhatTheEnvironmentLacks) {
  const char* names[] = {"KESTO_DEMO_ENDPOINT_URL", "KESTO_DEMO_HMAC_SECRET", "KESTO_DEMO_MODEL"};
  auto value = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Keeps an unset variable (nullopt) apart from one set to empty text, a difference the checks
    // below depend on.
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  };
  const std::string secret(64, 'a');

  // Clears the names first, since values from the shell running the tests would otherwise be kept
  // by the seeding.
  for (const char* n : names) ::unsetenv(n);
  ::setenv("KESTO_DEMO_ENDPOINT_URL", "https://own.example", 1);
  ::setenv("KESTO_DEMO_MODEL", "", 1);  // defined, though empty: kept
  // Of the three variables only the secret is undefined here, so it is the only one the call may
  // fill.
  seed_demo_environment("https://built.example", secret);
  EXPECT_EQ(value("KESTO_DEMO_ENDPOINT_URL"), "https://own.example");
  EXPECT_EQ(value("KESTO_DEMO_HMAC_SECRET"), secret);
  EXPECT_EQ(value("KESTO_DEMO_MODEL"), "");

  // A build without a demo service seeds only the model.
  for (const char* n : names) ::unsetenv(n);
  // Empty build values must leave their variables undefined rather than define them as empty text.
  seed_demo_environment("", "");
  EXPECT_EQ(value("KESTO_DEMO_ENDPOINT_URL"), std::nullopt);
  EXPECT_EQ(value("KESTO_DEMO_HMAC_SECRET"), std::nullopt);
  EXPECT_EQ(value("KESTO_DEMO_MODEL"), "claude-haiku-4-5-20251001");
  for (const char* n : names) ::unsetenv(n);
}

}  // namespace
}  // namespace kesto
