// Attacks on the sidecar as a client on loopback could make them, each bounded in count and time,
// in local mode and on the test PostgreSQL: hostile bodies, slow clients, the database-only
// deployment, and what one signed-in user can learn of another's look-ups. Each test checks the
// answer the attack now gets and that the service is still whole afterwards.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "pg_admin.h"
#include "postgres.h"
#include "raw_connection.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using namespace std::chrono_literals;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

const bool g_failures_reported = [] {
  Sidecar::failure_reporter() = [](const std::string& what) { ADD_FAILURE() << what; };
  return true;
}();

const char* JWT_SECRET = "hardening-test-signing-secret";

// HS256 tokens of the test key: users "user-a" and "user-b", and a token of each broken subject.
const Json& tokens() {
  static const Json made = [] {
    auto token = [](Json claims) {
      claims["aud"] = "authenticated";
      return Json{{"alg", "HS256"}, {"secret", JWT_SECRET}, {"exp_in", 7200}, {"claims", claims}};
    };
    Json spec = {{"tokens",
                  {{"a", token({{"sub", "user-a"}})},
                   {"b", token({{"sub", "user-b"}})},
                   {"no_sub", token({{"email", "x@example.test"}})},
                   // Signed by hand (PyJWT may refuse to write a subject that is not text).
                   {"number_sub",
                    [&] {
                      Json t = token({{"sub", 42}});
                      t["header_alg"] = "HS256";
                      return t;
                    }()},
                   {"empty_sub", token({{"sub", ""}})}}}};
    return Json(make_tokens(spec)["tokens"]);
  }();
  return made;
}

HeaderList as(const std::string& who) {
  return {{"Authorization", "Bearer " + tokens()[who].get<std::string>()}};
}

std::map<std::string, std::string> hosted_env(const PgSchema& db) {
  return {{"DATABASE_URL", db.url()}, {"SUPABASE_JWT_SECRET", JWT_SECRET}};
}

// {"x":[[[…]]]} nested `levels` deep.
std::string nested_body(std::size_t levels) {
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// ---------------------------------------------------------------------------------------------
// Hostile bodies

// A body nested 100,000 levels deep used to end the process; now it is refused as invalid JSON
// (422) on every route that reads JSON, without its text in the answer.
TEST(Hardening, DeeplyNestedBodiesAreRefusedInLocalMode) {
  Sidecar s;
  Client c(s.base_url());
  const std::string deep = nested_body(100000);
  for (const char* path : {"/auth/unlock", "/auth/enable-encryption", "/settings", "/chat"}) {
    auto r = c.post(path, deep, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << path;
    EXPECT_NE(r.body.find("json_invalid"), std::string::npos) << path << ": " << r.body;
    EXPECT_LT(r.body.size(), 1000u) << path << ": the body is not repeated";
  }
  // A shallow body with a wrong field still names the field, and does not repeat the rest.
  auto wrong = c.post_json(
      "/auth/unlock", {{"passphrase", Json::parse(std::string(200, '[') + std::string(200, ']'))}});
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body.find("[[["), std::string::npos) << wrong.body;
  EXPECT_EQ(c.get("/health").status, 200);
}

// The same in a signed-in service without a token, on the routes whose bodies are read before
// (or without) the caller: refused, and the service stays up.
TEST(Hardening, DeeplyNestedBodiesAreRefusedInHostedModeWithoutAToken) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Sidecar s({.env = hosted_env(db)});
  Client c(s.base_url());
  const std::string deep = nested_body(100000);
  for (const char* path : {"/auth/unlock", "/auth/delete-all-data", "/demo/chat", "/demo/stream"}) {
    auto r = c.post(path, deep, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r.status == 422 || r.status == 401) << path << ": " << r.status;
    EXPECT_LT(r.body.size(), 1000u) << path;
  }
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_EQ(c.get("/summary", as("a")).status, 200);
}

// A JSON body declared as text/plain (which a page may send anywhere without asking first) or as
// a form is refused with 415 and changes nothing.
TEST(Hardening, JsonBodiesOfAnotherDeclaredTypeAreRefused) {
  Sidecar s;
  Client c(s.base_url());
  for (const char* type :
       {"text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
        "multipart/form-data; boundary=z"}) {
    auto r = c.post("/auth/enable-encryption", R"({"passphrase":"horse battery"})",
                    {{"Content-Type", type}});
    EXPECT_EQ(r.status, 415) << type << ": " << r.body;
  }
  EXPECT_EQ(c.get("/auth/lock-status").json()["encryption_enabled"], false);
  auto ok = c.post_json("/auth/enable-encryption", {{"passphrase", "horse battery"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// ---------------------------------------------------------------------------------------------
// Slow clients

// 64 connections that send a header one byte at a time (from another client address, and from
// the desktop's own) no longer keep /health from answering, and each one ends with 408 once its
// header's time is up.
TEST(Hardening, SlowHeadersDoNotStallTheService) {
  Sidecar s;
  Client c(s.base_url());
  c.timeout = 5s;  // a stalled service fails here rather than hanging the suite
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port(), "127.0.0.2"));
    slow.back()->send("G");
  }
  EXPECT_EQ(c.get("/health").status, 200) << "another client's slow headers stalled /health";
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port()));
    slow.back()->send("G");
  }
  EXPECT_EQ(c.get("/health").status, 200) << "slow headers of the same address stalled /health";
  // One more byte a second: the header's deadline still ends it.
  RawConnection trickle(s.port());
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto status = std::optional<long>();
  for (char ch : request) {
    if (!trickle.send(std::string(1, ch))) break;
    if ((status = trickle.status(1s))) break;
  }
  EXPECT_EQ(status, 408) << trickle.received();
}

// One client address holds at most 32 connections: beyond that its oldest idle one makes room.
TEST(Hardening, OneAddressHoldsABoundedNumberOfConnections) {
  Sidecar s;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i)
    held.push_back(std::make_unique<RawConnection>(s.port(), "127.0.0.3"));
  // Accepted in order: once this answers, the server has taken all 40.
  Client c(s.base_url());
  c.timeout = 5s;
  EXPECT_EQ(c.get("/health").status, 200);
  int closed = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const bool gone = held[i]->wait_closed(i < 8 ? 2000ms : 50ms);
    closed += gone ? 1 : 0;
    if (i < 8) {
      EXPECT_TRUE(gone) << "connection " << i << " was one of the 8 oldest";
    }
  }
  EXPECT_EQ(closed, 8) << "the 8 oldest of 40 idle connections make room for the newest";
}

// A header larger than the limit is answered 431, not a dropped connection.
TEST(Hardening, OversizedHeadersAnswer431) {
  Sidecar s;
  const std::string big(70 * 1024, 'a');
  EXPECT_EQ(raw_status(s.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(s.port()) + "\r\nX-Big: " + big + "\r\n\r\n"),
            431);
  Client c(s.base_url());
  EXPECT_EQ(c.get("/health").status, 200);
}

// A body that stops arriving ends with 408 once it falls below the minimum rate, and the import
// slot it held is free for the next import.
TEST(Hardening, AStalledUploadGivesUpTheImportSlot) {
  Sidecar s;
  RawConnection stalled(s.port());
  // "100 Continue" comes once the server has taken the import slot for this upload.
  ASSERT_TRUE(
      stalled.send("POST /upload/genome HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                   "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: 52428800\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(stalled.status(5s), 100) << stalled.received();
  stalled.forget();
  ASSERT_TRUE(stalled.send("--b\r\n" + std::string(1024, 'x')));
  Client c(s.base_url());
  c.timeout = 40s;
  auto reference = c.post("/upload/reference?sex=female", "");
  EXPECT_EQ(reference.status, 200) << reference.body;
  EXPECT_EQ(stalled.status(5s), 408) << stalled.received();
}

// In a signed-in service a caller without a token is refused from the header: 16 unfinished
// 32 MB uploads get 401 before their bodies are read, and an anonymous half-sent import takes
// no slot from a signed-in user's.
TEST(Hardening, AnonymousBodiesAreRefusedBeforeTheyAreRead) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Sidecar s({.env = hosted_env(db)});
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (const char* path : {"/voice/transcribe", "/upload/genome"}) {
    for (int i = 0; i < 8; ++i) {
      uploads.push_back(std::make_unique<RawConnection>(s.port()));
      auto& up = *uploads.back();
      ASSERT_TRUE(up.send(std::string("POST ") + path +
                          " HTTP/1.1\r\nHost: example.test\r\nContent-Type: multipart/form-data; "
                          "boundary=b\r\nContent-Length: 33554432\r\n\r\n" +
                          std::string(64 * 1024, 'x')));
      EXPECT_EQ(up.status(5s), 401) << path << ": " << up.received();
    }
  }
  Client c(s.base_url());
  c.timeout = 30s;
  auto reference = c.post("/upload/reference?sex=male", "", as("a"));
  EXPECT_EQ(reference.status, 200) << reference.body;
  // A signed-in service takes no raw-data imports; that too is said before the body is read.
  RawConnection signed_in(s.port());
  ASSERT_TRUE(
      signed_in.send("POST /upload/genome HTTP/1.1\r\nHost: example.test\r\n"
                     "Authorization: Bearer " +
                     tokens()["a"].get<std::string>() +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                     "Content-Length: 104857600\r\n\r\n"));
  EXPECT_EQ(signed_in.status(5s), 403) << signed_in.received();
}

// ---------------------------------------------------------------------------------------------
// The database-only deployment

// A hosted database without signed-in users serves one unchecked user, as the desktop does, and
// keeps the desktop's guard: foreign pages and names are refused, nothing is opened to "*".
TEST(Hardening, DatabaseOnlyServiceKeepsTheLoopbackGuard) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Sidecar s({.env = {{"DATABASE_URL", db.url()}}});
  Client c(s.base_url());
  ASSERT_EQ(c.post("/upload/reference?sex=male", "").status, 200);
  const auto before = c.get("/summary").body;

  const HeaderList foreign = {{"Origin", "https://evil.example"}};
  auto read = c.get("/variants", foreign);
  EXPECT_EQ(read.status, 403);
  EXPECT_FALSE(read.header("Access-Control-Allow-Origin").has_value());
  EXPECT_EQ(c.post("/upload/reference?sex=female", "", foreign).status, 403);
  EXPECT_EQ(c.get("/admin/annotation-status", foreign).status, 403);
  EXPECT_EQ(c.get("/summary", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(c.get("/summary").body, before) << "a refused upload changed the genome";

  auto own = c.get("/summary", {{"Origin", "kesto://localhost"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), "kesto://localhost");
}

// An identity service's address without the token secret would check no token: the service
// does not start, and says why.
TEST(Hardening, KeySetAddressWithoutTheSecretPreventsTheStart) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  Sidecar s({.env = {{"DATABASE_URL", db.url()}, {"SUPABASE_URL", "http://127.0.0.1:9"}},
             .wait_for_health = false});
  auto status = s.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the service started without a way to check tokens";
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(s.stderr_text().find("SUPABASE_JWT_SECRET is not set"), std::string::npos)
      << s.stderr_text();
}

// ---------------------------------------------------------------------------------------------
// What one signed-in user can learn of another's look-ups

// User a opens two markers; user b, with the same genome, sees none of them ranked or marked
// until b opens one, and then only that one. The SNPedia page itself is fetched once for both.
TEST(Hardening, LookedUpMarkersAreEachUsersOwn) {
  KESTO_NEED_POSTGRES();
  PgSchema db(test_cluster_url());
  StandinServer wiki;
  wiki.on("GET", "/w/api.php", [](const RecordedRequest& r) {
    const std::string title = r.query_param("titles").value_or("");
    Json rev = {
        {"slots",
         {{"main", {{"*", "{{Rsnum|rsid=" + title.substr(2) + "|Magnitude=2}}\nA marker."}}}}}};
    return StandinResponse::json(
        {{"query", {{"pages", {{"1", {{"title", title}, {"revisions", Json::array({rev})}}}}}}}});
  });
  auto env = hosted_env(db);
  env["KESTO_SNPEDIA_API_URL"] = wiki.base_url() + "/w/api.php";
  Sidecar s({.env = env});
  Client c(s.base_url());
  for (const char* who : {"a", "b"})
    ASSERT_EQ(c.post("/upload/reference?sex=male", "", as(who)).status, 200);
  const Json listed = c.get("/variants?limit=2", as("a")).json();
  ASSERT_EQ(listed["variants"].size(), 2u);
  const std::string first = listed["variants"][0]["rsid"], second = listed["variants"][1]["rsid"];

  auto ranked = [&](const std::string& who) {
    std::vector<std::string> out;
    const Json page = c.get("/variants?sort=magnitude", as(who)).json();
    for (const auto& v : page["variants"]) out.push_back(v["rsid"]);
    return out;
  };
  for (const auto& rsid : {first, second})
    ASSERT_EQ(c.get("/variants/" + rsid, as("a")).status, 200);
  EXPECT_EQ(ranked("a").size(), 2u);
  EXPECT_TRUE(ranked("b").empty()) << "b's ranking shows a's look-ups";
  const std::string b_page = c.get("/variants?limit=2", as("b")).body;
  EXPECT_EQ(b_page.find("\"magnitude\":2"), std::string::npos) << b_page;

  ASSERT_EQ(c.get("/variants/" + second, as("b")).status, 200);
  EXPECT_EQ(ranked("b"), std::vector<std::string>{second});
  EXPECT_EQ(ranked("a").size(), 2u);
  EXPECT_EQ(wiki.requests().size(), 2u) << "the public page is shared: fetched once";
}

// ---------------------------------------------------------------------------------------------
// Smaller holes

// A token whose subject is missing, not text or empty names nobody: 401, not a shared account.
TEST(Hardening, TokensWithoutATextSubjectAreRefused) {
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", JWT_SECRET}}});
  Client c(s.base_url());
  for (const char* who : {"no_sub", "number_sub", "empty_sub"}) {
    auto r = c.get("/summary", as(who));
    EXPECT_EQ(r.status, 401) << who << ": " << r.body;
    EXPECT_NE(r.body.find("Invalid token"), std::string::npos) << r.body;
  }
  EXPECT_EQ(c.get("/summary", as("a")).status, 200);
}

// The local model's address is fetched by the service: only http and https are taken.
TEST(Hardening, LocalModelAddressMustBeAWebAddress) {
  Sidecar s;
  Client c(s.base_url());
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1:70/", "ftp://127.0.0.1/",
                          "127.0.0.1:11434/v1", "http://"}) {
    auto r = c.post_json("/settings", {{"provider", "local"}, {"local_base_url", url}});
    EXPECT_EQ(r.status, 400) << url << ": " << r.body;
  }
  EXPECT_EQ(c.get("/settings").json()["local_base_url"], "http://127.0.0.1:11434/v1");
  auto ok = c.post_json("/settings",
                        {{"provider", "local"}, {"local_base_url", "HTTP://127.0.0.1:9/v1"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Wrong passphrases in a row slow unlocking down: after five, the next try must wait (429 with
// Retry-After, even with the right passphrase); once the pause is over the right one opens.
TEST(Hardening, RepeatedWrongPassphrasesSlowUnlockingDown) {
  Sidecar s;
  Client c(s.base_url());
  const std::string right = "horse battery staple";
  ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", right}}).status, 200);
  ASSERT_EQ(c.post("/auth/lock", "").status, 200);
  for (int i = 0; i < 5; ++i) {
    auto wrong = c.post_json("/auth/unlock", {{"passphrase", "wrong guess " + std::to_string(i)}});
    EXPECT_EQ(wrong.status, 401) << i << ": " << wrong.body;
  }
  auto paused = c.post_json("/auth/unlock", {{"passphrase", right}});
  EXPECT_EQ(paused.status, 429) << paused.body;
  ASSERT_TRUE(paused.header("Retry-After").has_value());
  const int wait = std::stoi(*paused.header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  auto opened = c.post_json("/auth/unlock", {{"passphrase", right}});
  EXPECT_EQ(opened.status, 200) << opened.body;
}

// Annotation coverage counts both of its figures over the same genome.
TEST(Hardening, AnnotationStatusFiguresAgree) {
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", JWT_SECRET}, {"KESTO_ADMIN_TOKEN", "admin-token-1"}}});
  Client c(s.base_url());
  for (const char* who : {"a", "b"})
    ASSERT_EQ(c.post("/upload/reference?sex=male", "", as(who)).status, 200);
  auto status = c.get("/admin/annotation-status", {{"Authorization", "Bearer admin-token-1"}});
  ASSERT_EQ(status.status, 200) << status.body;
  const Json j = status.json();
  EXPECT_GE(j["intergenic"].get<std::int64_t>(), 0) << j.dump();
  EXPECT_EQ(j["total_variants"].get<std::int64_t>(),
            j["annotated"].get<std::int64_t>() + j["intergenic"].get<std::int64_t>());
}

// Two Host or two Origin headers are refused in every mode.
TEST(Hardening, DuplicateHostOrOriginHeadersAreRefused) {
  Sidecar local;
  Sidecar hosted({.env = {{"SUPABASE_JWT_SECRET", JWT_SECRET}}});
  for (const Sidecar* s : {&local, &hosted}) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s->port()) + "\r\n";
    EXPECT_EQ(raw_status(s->port(), "GET /health HTTP/1.1\r\n" + host + host + "\r\n"), 400);
    EXPECT_EQ(raw_status(s->port(),
                         "GET /health HTTP/1.1\r\n" + host +
                             "Origin: kesto://localhost\r\nOrigin: https://evil.example\r\n\r\n"),
              400);
    EXPECT_EQ(raw_status(s->port(), "GET /health HTTP/1.1\r\n" + host + "\r\n"), 200);
  }
}

}  // namespace
}  // namespace kesto::testing
