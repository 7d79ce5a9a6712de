// The passphrase lock and the settings endpoints against the real sidecar.
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "client.h"
#include "sidecar.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Json passphrase(const std::string& p) {
  return {{"passphrase", p}};
}

TEST(Lock, FromPlainToEncryptedAndBackAcrossRestarts) {
  TempDir home;
  std::string key_hash;
  {
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    EXPECT_EQ(c.get("/auth/lock-status").json(),
              Json::parse(R"({"locked":false,"encryption_enabled":false,"dev_mode":false})"));
    ASSERT_EQ(c.post("/upload/reference", "").status, 200);
    EXPECT_EQ(c.post_json("/auth/unlock", passphrase("anything at all")).json()["status"],
              "unlocked")
        << "unlock on a plain store changes nothing";

    auto seven = c.post_json("/auth/enable-encryption", passphrase("1234567"));
    EXPECT_EQ(seven.status, 400);
    EXPECT_EQ(seven.json()["detail"], "Passphrase must be at least 8 characters.");
    EXPECT_EQ(c.post_json("/auth/enable-encryption", passphrase("äöüß123")).status, 400)
        << "counted in characters: 7 characters in 11 bytes";
    auto enable = c.post_json("/auth/enable-encryption", passphrase("horse battery"));
    ASSERT_EQ(enable.status, 200) << enable.body;
    EXPECT_EQ(enable.json(), Json::parse(R"({"status":"encryption_enabled"})"));
    EXPECT_EQ(c.post_json("/auth/enable-encryption", passphrase("horse battery")).status, 409);
    EXPECT_EQ(c.post_json("/auth/enable-encryption", passphrase("horse battery")).json()["detail"],
              "encryption already enabled");
    EXPECT_EQ(c.get("/auth/lock-status").json(),
              Json::parse(R"({"locked":false,"encryption_enabled":true,"dev_mode":false})"));
    EXPECT_EQ(c.get("/summary").json()["variant_count"], 108)
        << "the genome survived the conversion";

    auto secret_path = s.data_dir() / "local_config.json";
    auto secret = Json::parse(read_file(secret_path));
    ASSERT_TRUE(secret.contains("db_salt"));
    EXPECT_EQ(secret["db_salt"].get<std::string>().size(), 32u);
    key_hash = secret["passphrase_hash"].get<std::string>();
    EXPECT_EQ(key_hash.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u);
    EXPECT_EQ(std::filesystem::status(secret_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(s.data_dir() / "local_config.tmp"));
    std::string head = read_file(s.data_dir() / "db.sqlite").substr(0, 16);
    EXPECT_NE(head, std::string("SQLite format 3\0", 16));
    EXPECT_EQ(read_file(s.data_dir() / "db.sqlite").find("rs429358"), std::string::npos)
        << "no marker in clear text";

    // A stop with the encrypted store open is as clean as any other.
    s.signal(SIGTERM);
    auto status = s.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.stderr_text();
  }
  {
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
    EXPECT_EQ(c.get("/health").status, 200);
    auto probe = c.get("/health/db");
    EXPECT_EQ(probe.status, 503);
    EXPECT_EQ(
        probe.json(),
        Json::parse(
            R"({"ok":false,"db":"error","detail":"Your genome is locked. Unlock KESTO with your passphrase to see it."})"));
    // Every data route answers the locked store with a sentence, never a bare 500.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/summary"},
                                                          {"GET", "/variants?limit=5"},
                                                          {"GET", "/variants/rs429358"},
                                                          {"GET", "/genes"},
                                                          {"GET", "/tags"},
                                                          {"POST", "/upload/reference?sex=male"}}) {
      auto locked = c.request(method, path, "", {});
      EXPECT_EQ(locked.status, 423) << method << " " << path << ": " << locked.body;
      EXPECT_EQ(locked.json()["detail"],
                "Your genome is locked. Unlock KESTO with your passphrase to see it.")
          << path;
    }
    EXPECT_EQ(s.stderr_text().find("http.unhandled_error"), std::string::npos) << s.stderr_text();

    auto wrong = c.post_json("/auth/unlock", passphrase("horse batterY"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json()["detail"], "wrong passphrase");
    EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
    EXPECT_EQ(c.post_json("/auth/unlock", Json::object()).status, 422);

    auto right = c.post_json("/auth/unlock", passphrase("horse battery"));
    ASSERT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(right.json()["status"], "unlocked");
    EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], false);
    EXPECT_EQ(c.get("/summary").json()["variant_count"], 108);
    EXPECT_EQ(c.get("/tags").json().size(), 25u);

    EXPECT_EQ(c.post("/auth/lock", "").json()["status"], "locked");
    EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
    EXPECT_EQ(c.get("/health/db").status, 503);
    EXPECT_EQ(c.post_json("/auth/unlock", passphrase("horse battery")).status, 200);
    EXPECT_EQ(c.post_json("/auth/unlock", passphrase("horse battery")).status, 200)
        << "unlocking twice reopens";
    EXPECT_EQ(c.get("/health/db").status, 200);
  }
}

TEST(Lock, CorruptSecretFileCountsAsEmpty) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".kesto");
  std::ofstream(home.path() / ".kesto" / "local_config.json") << "{not json";
  Sidecar s({.home = home.path()});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/auth/lock-status").json()["encryption_enabled"], false);
  EXPECT_EQ(c.get("/health/db").status, 200);
  ASSERT_EQ(c.post_json("/auth/enable-encryption", passphrase("a long passphrase")).status, 200);
  auto secret = Json::parse(read_file(s.data_dir() / "local_config.json"));
  EXPECT_EQ(secret.size(), 2u) << "the first write replaced the broken file";
}

TEST(Lock, FailedEnableKeepsThePlainStoreWorking) {
  TempDir home;
  Sidecar s({.home = home.path()});
  Client c(s.base_url());
  ASSERT_EQ(c.post("/upload/reference", "").status, 200);
  // A folder where the encrypted copy would go makes the conversion fail.
  std::filesystem::create_directories(s.data_dir() / "db.sqlite.enc.tmp" / "blocker");
  auto enable = c.post_json("/auth/enable-encryption", passphrase("horse battery"));
  EXPECT_EQ(enable.status, 500);
  EXPECT_EQ(c.get("/auth/lock-status").json()["encryption_enabled"], false);
  // The pending lock entries written before the conversion are gone again: no salt, no hash.
  const auto secret_file = s.data_dir() / "local_config.json";
  if (std::filesystem::exists(secret_file)) {
    EXPECT_EQ(Json::parse(read_file(secret_file)), Json::object()) << "no salt, no hash";
  }
  EXPECT_EQ(c.get("/health/db").status, 200) << "the plain store is open again";
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 108);
}

TEST(Lock, HostedModeAndDevelopmentSwitch) {
  {
    Sidecar s({.env = {{"SUPABASE_JWT_SECRET", "x"}}});
    Client c(s.base_url());
    EXPECT_EQ(c.get("/auth/lock-status").json(),
              Json::parse(R"({"locked":false,"encryption_enabled":false,"dev_mode":true})"));
    auto enable = c.post_json("/auth/enable-encryption", passphrase("horse battery"));
    EXPECT_EQ(enable.status, 400);
    EXPECT_EQ(enable.json()["detail"], "not applicable in hosted mode");
    // Nothing of the local file's lock applies to a hosted service: refused like enable.
    for (const char* path : {"/auth/unlock", "/auth/lock"}) {
      auto r = c.post_json(path, passphrase("whatever!"));
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.json()["detail"], "not applicable in hosted mode") << path;
    }
  }
  {
    TempDir home;
    {
      Sidecar s({.home = home.path()});
      ASSERT_EQ(Client(s.base_url())
                    .post_json("/auth/enable-encryption", passphrase("horse battery"))
                    .status,
                200);
    }
    // With the development switch the store is opened without a key at start, which an encrypted
    // file refuses: the service serves no data and says why instead of reading a store it cannot.
    Sidecar s({.env = {{"KESTO_DEV_NO_ENCRYPTION", "1"}}, .home = home.path()});
    auto summary = Client(s.base_url()).get("/summary");
    EXPECT_EQ(summary.status, 503) << summary.body;
    EXPECT_NE(summary.body.find("KESTO could not open your genome store: "), std::string::npos)
        << summary.body;
  }
  {
    Sidecar s({.env = {{"KESTO_DEV_NO_ENCRYPTION", "true"}}});
    Client c(s.base_url());
    ASSERT_EQ(c.post_json("/auth/enable-encryption", passphrase("12345678")).status, 200)
        << "exactly 8 is enough";
    EXPECT_EQ(c.get("/auth/lock-status").json(),
              Json::parse(R"({"locked":false,"encryption_enabled":true,"dev_mode":true})"));
    c.post("/auth/lock", "");
    EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], false);
    EXPECT_EQ(c.get("/health/db").status, 200) << "lock leaves the store open";
  }
}

TEST(Settings, ProviderValidationAndWriteOnlyKeys) {
  Sidecar s;
  Client c(s.base_url());
  auto initial = c.get("/settings").json();
  EXPECT_EQ(initial["provider"], "local");
  EXPECT_EQ(initial["model"], "claude-opus-4-7");
  EXPECT_EQ(initial["local_base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(initial["local_model"], "qwen2.5:7b");
  EXPECT_EQ(initial["has_saved_key"], false);

  auto other = c.post_json("/settings", {{"provider", "Other"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json()["detail"],
            "Unsupported provider 'other'. Choose: anthropic, gemini, groq, local, openai");
  EXPECT_EQ(c.post_json("/settings", Json::object()).status, 422);
  EXPECT_EQ(c.post_json("/settings", {{"provider", 5}}).status, 422);

  const std::string key = "sk-test-SECRET-0123456789";
  auto saved =
      c.post_json("/settings", {{"provider", "OpenAI"}, {"api_key", key}, {"model", "gpt-4o"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["provider"], "openai");
  EXPECT_EQ(saved.json()["provider_available"], true)
      << "the key works although no credential store is there";
  EXPECT_EQ(saved.body.find(key), std::string::npos);
  auto after = c.get("/settings");
  EXPECT_EQ(after.json()["provider"], "openai");
  EXPECT_EQ(after.json()["model"], "gpt-4o");
  EXPECT_EQ(after.json()["has_saved_key"], false) << "local mode never reports a saved key";
  EXPECT_EQ(after.body.find(key), std::string::npos);
  auto summary = c.get("/summary");
  EXPECT_EQ(summary.json()["provider"], "openai");
  EXPECT_EQ(summary.json()["model"], "gpt-4o");
  EXPECT_EQ(summary.json()["provider_available"], true);
  EXPECT_EQ(summary.body.find(key), std::string::npos);

  auto local =
      c.post_json("/settings",
                  {{"provider", "local"}, {"api_key", "sk-not-stored"}, {"local_model", "llama3"}});
  EXPECT_EQ(local.json()["provider"], "local");
  auto providers = local.json()["providers"];
  EXPECT_EQ(providers[0], Json::parse(R"({"name":"anthropic","available":false})"))
      << "the local key went nowhere";
  EXPECT_EQ(c.get("/settings").json()["local_model"], "llama3");
  s.stop();
  EXPECT_EQ(s.stderr_text().find(key), std::string::npos) << "no key in the log";
}

}  // namespace
}  // namespace kesto::testing
