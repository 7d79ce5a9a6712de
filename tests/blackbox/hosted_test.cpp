// The hosted service: sidecars on the real PostgreSQL of the test script (a schema of their own
// per test), callers signed in with tokens of a test key. Two callers never see each other's
// records through any endpoint; two instances on one database serve one user as one; connections
// the server drops are replaced; the passphrase lock stays out of a hosted service; a signed-in
// service without a usable key for users' saved API keys does not start; an outage of the
// identity service's key set ends when the service is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat_model.h"
#include "client.h"
#include "genome_gen.h"
#include "pg_admin.h"
#include "postgres.h"
#include "providers.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using standins::AnthropicStandin;
using standins::ChatModelStandin;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

const char* JWT_SECRET = "hosted-test-signing-secret";
const std::string SEALING_KEY(64, 'c');
const std::string KEY_A = "sk-user-a-SECRET-0123456789";
const std::string KEY_B = "sk-user-b-SECRET-9876543210";

// HS256 tokens of the test key for users "user-a", "user-b" and "user-c".
const Json& user_tokens() {
  static const Json tokens = [] {
    Json spec = {{"tokens", Json::object()}};
    for (const char* who : {"a", "b", "c"}) {
      spec["tokens"][who] = {{"alg", "HS256"},
                             {"secret", JWT_SECRET},
                             {"exp_in", 7200},
                             {"claims",
                              {{"sub", std::string("user-") + who},
                               {"email", std::string(who) + "@example.test"},
                               {"aud", "authenticated"}}}};
    }
    return Json(make_tokens(spec)["tokens"]);
  }();
  return tokens;
}

HeaderList as(const std::string& who) {
  return {{"Authorization", "Bearer " + user_tokens()[who].get<std::string>()}};
}

HeaderList with_json(HeaderList h) {
  h.emplace_back("Content-Type", "application/json");
  return h;
}

EventStream ask(const Client& c, const std::string& question, const HeaderList& headers) {
  EventStream s;
  auto reply = c.stream("POST", "/chat", Json{{"message", question}}.dump(), with_json(headers),
                        [&](const std::string& chunk) {
                          s.raw += chunk;
                          return true;
                        });
  s.status = reply.status;
  if (s.status == 200) s.events = parse_sse_events(s.raw);
  return s;
}

std::string system_prompt_of(const nlohmann::json& openai_body) {
  for (const auto& m : openai_body["messages"])
    if (m["role"] == "system") return m["content"].get<std::string>();
  return {};
}

// A hosted deployment's environment: the database schema, the identity key, and stand-ins for
// the local model server (the default provider), two hosted providers and the gene table's host.
struct Deployment {
  ChatModelStandin local_model;
  ChatModelStandin openai;
  AnthropicStandin anthropic;
  StandinServer ucsc;

  Deployment() {
    ucsc.on("GET", "/refGene.txt.gz", [](const RecordedRequest&) {
      StandinResponse r;
      r.headers = {{"Content-Type", "application/gzip"}};
      r.body =
          gzip_text(refgene_line({"NM_005915", "chr2", '-', 136597195, 136634047, "MCM6", 17}) +
                    refgene_line({"NM_000041", "chr19", '+', 45409038, 45412650, "APOE", 4}));
      return r;
    });
  }

  std::map<std::string, std::string> env(const PgSchema& db, bool identity = true) const {
    std::map<std::string, std::string> e = {
        {"DATABASE_URL", db.url()},
        {"KESTO_LOCAL_BASE_URL", local_model.base_url()},
        {"KESTO_OPENAI_BASE_URL", openai.base_url()},
        {"KESTO_ANTHROPIC_BASE_URL", anthropic.base_url()},
        {"KESTO_REFGENE_URL", ucsc.base_url() + "/refGene.txt.gz"}};
    if (identity) {
      e["SUPABASE_JWT_SECRET"] = JWT_SECRET;
      e["KESTO_USER_KEY_ENCRYPTION_KEY"] = SEALING_KEY;
    }
    return e;
  }
};

void expect_no_secrets(const Sidecar& s) {
  const std::string err = s.stderr_text();
  for (const std::string& secret : {KEY_A, KEY_B, SEALING_KEY, std::string(JWT_SECRET)}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << "a secret in the log";
  }
  for (const char* who : {"a", "b", "c"}) {
    EXPECT_EQ(err.find(user_tokens()[who].get<std::string>()), std::string::npos)
        << "a token in the log";
  }
}

TEST(Hosted, TwoUsersNeverSeeEachOthersRecords) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Deployment d;
  Sidecar s({.env = d.env(db)});
  Client c(s.base_url());

  // User a: a genome, a provider with a saved key and a model. Users b and c: nothing yet.
  ASSERT_EQ(c.post("/upload/reference?sex=male", "", as("a")).status, 200);
  ASSERT_EQ(
      c.post_json("/settings",
                  {{"provider", "openai"}, {"api_key", KEY_A}, {"model", "gpt-user-a"}}, as("a"))
          .status,
      200);

  // Whatever user b is shown must be exactly what a user without records (c) is shown, while
  // user a's answer differs from it (so the row does show a's records).
  const std::vector<std::string> reads = {
      "/summary", "/variants",   "/variants?chrom=Y&limit=5000", "/variants/rs4988235",
      "/genes",   "/genes/MCM6", "/tags/lactase-persistence",    "/settings"};
  for (const auto& path : reads) {
    SCOPED_TRACE(path);
    auto a = c.get(path, as("a"));
    auto b = c.get(path, as("b"));
    auto blank = c.get(path, as("c"));
    EXPECT_EQ(b.status, blank.status);
    EXPECT_EQ(b.body, blank.body);
    EXPECT_TRUE(a.status != blank.status || a.body != blank.body)
        << "user a's records do not show here: " << a.body;
    EXPECT_EQ(a.body.find(KEY_A), std::string::npos) << "a saved key is never shown";
  }
  EXPECT_EQ(c.get("/settings", as("a")).json()["has_saved_key"], true);
  EXPECT_EQ(c.get("/settings", as("b")).json()["has_saved_key"], false);
  const Json a_summary = c.get("/summary", as("a")).json();
  const auto a_count = a_summary["variant_count"].get<std::int64_t>();
  ASSERT_GT(a_count, 0);

  // The assistant's grounding: b's chat runs on the deployment's default model and reads b's
  // (empty) genome through its tools; a's runs on a's provider with a's key and reads a's genome.
  d.local_model.call_tools({{"c1", "get_user_variants", {{"gene", "MCM6"}}}});
  d.local_model.say({"Nothing stored yet."});
  auto b_chat = ask(c, "What does my MCM6 say?", as("b"));
  ASSERT_EQ(b_chat.status, 200) << b_chat.raw;
  EXPECT_EQ(b_chat.types().back(), "done");
  EXPECT_TRUE(d.openai.bodies().empty()) << "user a's provider was not used for b";
  auto b_bodies = d.local_model.bodies();
  ASSERT_EQ(b_bodies.size(), 2u);
  EXPECT_NE(system_prompt_of(b_bodies[0]).find("User genome: 0 variants loaded."),
            std::string::npos);
  const std::string b_tool_result = b_bodies[1].dump();
  EXPECT_EQ(b_tool_result.find("rs4988235"), std::string::npos) << "a's markers reached b's model";
  for (const auto& r : d.local_model.server().requests()) {
    EXPECT_EQ(r.header("Authorization").value_or("").find(KEY_A), std::string::npos);
  }
  EXPECT_EQ(b_chat.raw.find(KEY_A), std::string::npos);

  d.openai.call_tools({{"c2", "get_user_variants", {{"gene", "MCM6"}}}});
  d.openai.say({"Your MCM6 markers are listed."});
  auto a_chat = ask(c, "What does my MCM6 say?", as("a"));
  ASSERT_EQ(a_chat.status, 200) << a_chat.raw;
  auto a_bodies = d.openai.bodies();
  ASSERT_EQ(a_bodies.size(), 2u);
  EXPECT_EQ(a_bodies[0]["model"], "gpt-user-a");
  EXPECT_NE(system_prompt_of(a_bodies[0])
                .find("User genome: " + std::to_string(a_count) + " variants loaded ("),
            std::string::npos);
  EXPECT_NE(a_bodies[1].dump().find("rs4988235"), std::string::npos)
      << "a's own markers reach a's model";
  EXPECT_EQ(d.openai.server().requests()[0].header("Authorization"), "Bearer " + KEY_A);

  // b's own import and provider change leave a's untouched.
  ASSERT_EQ(c.post("/upload/reference?sex=female", "", as("b")).status, 200);
  ASSERT_EQ(
      c.post_json("/settings", {{"provider", "anthropic"}, {"api_key", KEY_B}}, as("b")).status,
      200);
  EXPECT_EQ(c.get("/summary", as("a")).json(), a_summary);
  EXPECT_EQ(c.get("/settings", as("a")).json()["provider"], "openai");
  EXPECT_FALSE(c.get("/variants?chrom=Y", as("a")).json()["variants"].empty());
  EXPECT_TRUE(c.get("/variants?chrom=Y", as("b")).json()["variants"].empty())
      << "b's genome is b's own";
  EXPECT_NE(c.get("/summary", as("b")).json()["genome"]["filename"],
            a_summary["genome"]["filename"]);

  // No route takes a user or genome from the client: a query naming another user changes nothing.
  EXPECT_EQ(c.get("/summary?user_id=user-a&genome_id=1", as("c")).json()["variant_count"], 0);
  expect_no_secrets(s);
}

TEST(Hosted, TwoInstancesOnOneDatabaseServeOneUserAsOne) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Deployment d;
  // Both start at once on the empty schema: one brings it up, the other waits for it.
  std::unique_ptr<Sidecar> one, two;
  {
    std::thread t([&] { two = std::make_unique<Sidecar>(SidecarOptions{.env = d.env(db)}); });
    one = std::make_unique<Sidecar>(SidecarOptions{.env = d.env(db)});
    t.join();
  }
  ASSERT_TRUE(one && two);
  Client c1(one->base_url()), c2(two->base_url());

  ASSERT_EQ(c1.post("/upload/reference", "", as("a")).status, 200);
  auto summary = c1.get("/summary", as("a"));
  EXPECT_EQ(c2.get("/summary", as("a")).body, summary.body)
      << "served by the other instance at once";
  EXPECT_EQ(c2.get("/variants?limit=20&offset=10", as("a")).body,
            c1.get("/variants?limit=20&offset=10", as("a")).body);
  EXPECT_EQ(c2.get("/variants/rs4988235", as("a")).status, 200);

  // A provider switch through one instance holds for the next chat through the other.
  ASSERT_EQ(
      c1.post_json("/settings", {{"provider", "openai"}, {"api_key", KEY_A}, {"model", "gpt-one"}},
                   as("a"))
          .status,
      200);
  EXPECT_EQ(c2.get("/settings", as("a")).json()["provider"], "openai");
  EXPECT_EQ(c2.get("/settings", as("a")).json()["has_saved_key"], true);
  d.openai.say({"From OpenAI."});
  auto first = ask(c2, "hello", as("a"));
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.text(), "From OpenAI.");
  ASSERT_EQ(d.openai.server().requests().size(), 1u);
  EXPECT_EQ(d.openai.server().requests()[0].header("Authorization"), "Bearer " + KEY_A);
  EXPECT_EQ(d.openai.bodies()[0]["model"], "gpt-one");

  ASSERT_EQ(c2.post_json("/settings",
                         {{"provider", "anthropic"}, {"api_key", KEY_B}, {"model", "claude-two"}},
                         as("a"))
                .status,
            200);
  d.anthropic.say({"From Anthropic."});
  auto second = ask(c1, "hello again", as("a"));
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.text(), "From Anthropic.");
  ASSERT_EQ(d.anthropic.server().requests().size(), 1u);
  EXPECT_EQ(d.anthropic.server().requests()[0].header("x-api-key"), KEY_B);
  EXPECT_EQ(d.anthropic.bodies()[0]["model"], "claude-two");
  EXPECT_EQ(d.openai.server().requests().size(), 1u) << "no stale client for the old provider";

  // A new import through the second instance replaces the genome for both.
  ASSERT_EQ(c2.post("/upload/reference?sex=female", "", as("a")).status, 200);
  EXPECT_EQ(c1.get("/summary", as("a")).body, c2.get("/summary", as("a")).body);
  EXPECT_TRUE(c1.get("/variants?chrom=Y", as("a")).json()["variants"].empty());
  expect_no_secrets(*one);
  expect_no_secrets(*two);
}

TEST(Hosted, ProviderChoiceOnTheHostedDatabaseAloneIsSharedByTheInstances) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Deployment d;
  auto env = d.env(db, /*identity=*/false);
  env["KESTO_USER_KEY_ENCRYPTION_KEY"] = SEALING_KEY;
  Sidecar one({.env = env});
  Sidecar two({.env = env});
  Client c1(one.base_url()), c2(two.base_url());
  ASSERT_EQ(c1.post_json("/settings",
                         {{"provider", "openai"}, {"api_key", KEY_A}, {"model", "gpt-shared"}})
                .status,
            200);
  auto shown = c2.get("/settings").json();
  EXPECT_EQ(shown["provider"], "openai");
  EXPECT_EQ(shown["model"], "gpt-shared");
  EXPECT_EQ(shown["has_saved_key"], true);
  d.openai.say({"Shared."});
  auto answer = ask(c2, "hello", {});
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.text(), "Shared.");
  ASSERT_EQ(d.openai.server().requests().size(), 1u);
  EXPECT_EQ(d.openai.server().requests()[0].header("Authorization"), "Bearer " + KEY_A);
  expect_no_secrets(one);

  // Without a key to seal it with, a saved API key is refused in words, and nothing is stored.
  PgSchema other(test_cluster_url());
  Sidecar bare({.env = d.env(other, /*identity=*/false)});
  Client c(bare.base_url());
  auto refused = c.post_json("/settings", {{"provider", "openai"}, {"api_key", KEY_B}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["detail"],
            "This service cannot keep API keys: no key to encrypt them with is configured.");
  EXPECT_EQ(c.get("/settings").json()["has_saved_key"], false);
  EXPECT_EQ(c.post_json("/settings", {{"provider", "openai"}}).status, 200)
      << "a switch without a key is fine";
  EXPECT_EQ(bare.stderr_text().find(KEY_B), std::string::npos);
}

TEST(Hosted, ConnectionsTheServerDroppedAreReplaced) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Deployment d;
  Sidecar s({.env = d.env(db)});
  Client c(s.base_url());
  ASSERT_EQ(c.post("/upload/reference", "", as("a")).status, 200);
  const std::string summary = c.get("/summary", as("a")).body;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = db.service_backends();
    ASSERT_FALSE(before.empty()) << "the service keeps pooled connections";
    EXPECT_EQ(db.terminate_service_connections(), before.size());
    // The very next requests, reads and a write, succeed on new connections.
    auto again = c.get("/summary", as("a"));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, summary);
    EXPECT_EQ(c.post_json("/settings", {{"provider", "local"}}, as("a")).status, 200);
    EXPECT_EQ(c.get("/health/db").status, 200);
    for (const auto& pid : db.service_backends()) {
      EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end())
          << "a dropped connection was reused";
    }
  }
}

TEST(Hosted, PassphraseLockStaysOutOfTheHostedDatabase) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  TempDir home;
  const Json passphrase = {{"passphrase", "a long passphrase"}};
  {
    // An encrypted local store left in the same home, as on a machine that once ran the desktop.
    Sidecar local({.home = home.path()});
    ASSERT_EQ(Client(local.base_url()).post_json("/auth/enable-encryption", passphrase).status,
              200);
  }
  const auto local_file = home.path() / ".kesto" / "db.sqlite";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string local_bytes = read(local_file);

  // Only the hosted database switch: no bearer tokens, one user.
  Sidecar s({.env = {{"DATABASE_URL", db.url()}}, .home = home.path()});
  Client c(s.base_url());
  ASSERT_EQ(c.post("/upload/reference", "").status, 200);
  const std::string summary = c.get("/summary").body;

  const std::vector<std::pair<std::string, Json>> lock_routes = {
      {"/auth/enable-encryption", passphrase},
      {"/auth/unlock", passphrase},
      {"/auth/lock", Json::object()},
      {"/auth/change-passphrase",
       {{"passphrase", "a long passphrase"}, {"new_passphrase", "another long one"}}},
      {"/auth/delete-all-data", {{"confirm", "delete all my data"}}}};
  for (const auto& [path, body] : lock_routes) {
    SCOPED_TRACE(path);
    auto r = c.post_json(path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "not applicable in hosted mode");
    // Still on PostgreSQL, with the records there.
    EXPECT_EQ(c.get("/health/db").status, 200);
    EXPECT_EQ(c.get("/summary").body, summary);
  }
  EXPECT_EQ(c.get("/auth/lock-status").json(),
            Json::parse(R"({"locked":false,"encryption_enabled":false,"dev_mode":true})"));
  EXPECT_EQ(read(local_file), local_bytes) << "the local file was left alone";
}

TEST(Hosted, SignedInServiceNeedsAUsableKeyForSavedApiKeys) {
  // Empty (not set), too short, not hexadecimal: the start fails and says what is missing.
  for (const std::string& value : {std::string(), std::string("0123abcd"), std::string(64, 'z')}) {
    SCOPED_TRACE(value.size());
    Sidecar s(
        {.env = {{"SUPABASE_JWT_SECRET", JWT_SECRET}, {"KESTO_USER_KEY_ENCRYPTION_KEY", value}},
         .wait_for_health = false});
    auto status = s.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the service started without a usable key";
    EXPECT_NE(WEXITSTATUS(*status), 0);
    const std::string err = s.stderr_text();
    EXPECT_NE(err.find("STARTUP ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find(value.empty() ? "KESTO_USER_KEY_ENCRYPTION_KEY" : "64 hexadecimal digits"),
              std::string::npos)
        << err;
    if (!value.empty()) {
      EXPECT_EQ(err.find(value), std::string::npos) << "the key's value is not repeated";
    }
    EXPECT_EQ(err.find(JWT_SECRET), std::string::npos);
  }
}

TEST(Hosted, KeySetOutageEndsWhenTheIdentityServiceIsBack) {
  auto made = make_tokens({{"tokens",
                            {{"rsa",
                              {{"alg", "RS256"},
                               {"kid", "rsa-1"},
                               {"exp_in", 600},
                               {"claims", {{"sub", "user-r"}, {"aud", "authenticated"}}}}},
                             {"ec",
                              {{"alg", "ES256"},
                               {"kid", "ec-1"},
                               {"exp_in", 600},
                               {"claims", {{"sub", "user-e"}, {"aud", "authenticated"}}}}}}}});
  StandinServer idp;
  std::atomic<int> fetches{0};
  // Down for the first two fetches (one verification and its quick second try), then back.
  idp.on("GET", "/auth/v1/.well-known/jwks.json", [&](const RecordedRequest&) {
    if (++fetches <= 2) return StandinResponse::json({{"message", "unavailable"}}, 503);
    return StandinResponse::json(made["jwks"]);
  });
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", JWT_SECRET}, {"SUPABASE_URL", idp.base_url()}}});
  Client c(s.base_url());
  const std::string rsa = made["tokens"]["rsa"].get<std::string>();
  const std::string ec = made["tokens"]["ec"].get<std::string>();

  auto refused = c.get("/settings", {{"Authorization", "Bearer " + rsa}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(
      refused.json()["detail"].get<std::string>().rfind("Invalid token: key set unreachable", 0),
      0u)
      << refused.body;
  EXPECT_EQ(fetches.load(), 2);

  // Within seconds, not a minute, the next verification fetches again and goes through.
  long status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = c.get("/settings", {{"Authorization", "Bearer " + rsa}}).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(fetches.load(), 3) << "one fetch after the back-off, none in between";
  EXPECT_EQ(c.get("/settings", {{"Authorization", "Bearer " + ec}}).status, 200);
  EXPECT_EQ(fetches.load(), 3) << "the fetched set serves every key it holds";
  const std::string err = s.stderr_text();
  EXPECT_EQ(err.find(rsa), std::string::npos);
  EXPECT_EQ(err.find(ec), std::string::npos);
}

}  // namespace
}  // namespace kesto::testing
