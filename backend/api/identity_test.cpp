#include "api/identity.h"
#include "security/jwt.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "settings.h"
#include "standin.h"
#include "tempdir.h"
#include "tokens.h"

namespace kesto::api {
namespace {

using standins::StandinResponse;
using standins::StandinServer;

http::Request with_auth(const std::string& value) {
  http::Request r;
  r.headers.add("Authorization", value);
  return r;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // The environment belongs to the whole process: a variable left by the shell or an earlier
    // test would switch a local-mode test to hosted identity. TearDown clears the same names for
    // the tests that follow.
    for (const char* k : {"SUPABASE_JWT_SECRET", "SUPABASE_URL", "KESTO_ADMIN_TOKEN"})
      ::unsetenv(k);
    reset();
  }
  void TearDown() override {
    for (const char* k : {"SUPABASE_JWT_SECRET", "SUPABASE_URL", "KESTO_ADMIN_TOKEN"})
      ::unsetenv(k);
    reset();
  }
  // Needed after each change of the environment: settings already loaded would hide the new
  // values, and an existing key-set client would keep its old address.
  void reset() {
    reset_settings_for_tests();
    reset_identity_for_tests();
  }
  // Runs `fn`, expects a 401 and returns its detail.
  template <class Fn>
  std::string refusal(Fn&& fn, int status = 401) {
    try {
      fn();
    } catch (const http::HttpError& e) {
      // Only HttpError is caught, so another exception type escapes and fails the test instead of
      // passing as a refusal.
      EXPECT_EQ(e.status, status);
      return e.detail.get<std::string>();
    }
    // Reached only when `fn` returned normally. The empty result then fails the caller's
    // comparison too.
    ADD_FAILURE() << "no refusal";
    return {};
  }
  kesto::testing::TempDir home_;
};

TEST_F(Identity, LocalModeIgnoresCredentials) {
  auto user = get_current_user(with_auth("Bearer total-garbage"));
  EXPECT_EQ(user.id, "local");
  EXPECT_EQ(user.display_name, "Local User");
  // A request without any header passes the admin gate in local mode.
  EXPECT_NO_THROW(require_admin(http::Request{}));
}

TEST_F(Identity, SharedSecretTokens) {
  ::setenv("SUPABASE_JWT_SECRET", "shared-secret", 1);
  reset();
  // The times are offsets in seconds: exp_in -5 has already expired, nbf_in 600 becomes valid in
  // ten minutes. The braces around two plain strings make a JSON array, so aud_list carries a list
  // of audiences.
  auto made = kesto::testing::make_tokens(
      {{"tokens",
        {{"ok",
          {{"alg", "HS256"},
           {"secret", "shared-secret"},
           {"exp_in", 600},
           {"claims", {{"sub", "user-1"}, {"email", "a@b.test"}, {"aud", "authenticated"}}}}},
         {"aud_list",
          {{"alg", "HS256"},
           {"secret", "shared-secret"},
           {"claims", {{"sub", "user-2"}, {"aud", {"other", "authenticated"}}}}}},
         {"wrong_aud",
          {{"alg", "HS256"},
           {"secret", "shared-secret"},
           {"claims", {{"sub", "u"}, {"aud", "anon"}}}}},
         {"no_aud", {{"alg", "HS256"}, {"secret", "shared-secret"}, {"claims", {{"sub", "u"}}}}},
         {"expired",
          {{"alg", "HS256"},
           {"secret", "shared-secret"},
           {"exp_in", -5},
           {"claims", {{"sub", "u"}, {"aud", "authenticated"}}}}},
         {"early",
          {{"alg", "HS256"},
           {"secret", "shared-secret"},
           {"nbf_in", 600},
           {"claims", {{"sub", "u"}, {"aud", "authenticated"}}}}},
         {"other_secret",
          {{"alg", "HS256"},
           {"secret", "not-the-secret"},
           {"claims", {{"sub", "u"}, {"aud", "authenticated"}}}}},
         {"rsa",
          {{"alg", "RS256"},
           {"kid", "rsa-1"},
           {"claims", {{"sub", "u"}, {"aud", "authenticated"}}}}}}}});
  const auto& t = made["tokens"];

  // The lower-case scheme is deliberate: it must be accepted like "Bearer" in the next request.
  auto user = get_current_user(with_auth("bearer " + t["ok"].get<std::string>()));
  EXPECT_EQ(user.id, "user-1");
  EXPECT_EQ(user.display_name, "a@b.test");
  auto listed = get_current_user(with_auth("Bearer " + t["aud_list"].get<std::string>()));
  EXPECT_EQ(listed.id, "user-2");
  EXPECT_EQ(listed.display_name, "user") << "no email claim";

  // Each of these breaks one condition: audience, time window, signing secret or algorithm. The
  // reason after the prefix is the verifier's own wording, so only the prefix is checked; rfind
  // from position 0 matches nowhere but at the start.
  for (const char* bad : {"wrong_aud", "no_aud", "expired", "early", "other_secret", "rsa"}) {
    auto detail =
        refusal([&] { get_current_user(with_auth("Bearer " + t[bad].get<std::string>())); });
    EXPECT_EQ(detail.rfind("Invalid token: ", 0), 0u) << bad << ": " << detail;
  }
  EXPECT_EQ(
      refusal([&] { get_current_user(with_auth("Bearer not.a.jwt")); }).rfind("Invalid token: ", 0),
      0u);
  // Another scheme counts as no token at all, hence the same answer as for a request without the
  // header, and not "Invalid token".
  EXPECT_EQ(refusal([&] { get_current_user(with_auth("Basic dXNlcjpwYXNz")); }),
            "Authorization header required");
  EXPECT_EQ(refusal([&] { get_current_user(http::Request{}); }), "Authorization header required");
}

TEST_F(Identity, KeySetTokensAndKeyRotation) {
  auto made = kesto::testing::make_tokens(
      {{"tokens",
        {{"rsa",
          {{"alg", "RS256"},
           {"kid", "rsa-1"},
           {"claims", {{"sub", "r"}, {"aud", "authenticated"}}}}},
         {"ec",
          {{"alg", "ES256"},
           {"kid", "ec-1"},
           {"claims", {{"sub", "e"}, {"email", "e@x.test"}, {"aud", "authenticated"}}}}},
         {"hs_no_kid",
          {{"alg", "HS256"},
           {"secret", "shared"},
           {"claims", {{"sub", "h"}, {"aud", "authenticated"}}}}},
         {"confused",
          {{"alg", "HS256"},
           {"header_alg", "HS256"},
           {"kid", "rsa-1"},
           {"secret", "anything"},
           {"claims", {{"sub", "evil"}, {"aud", "authenticated"}}}}},
         {"unknown_kid",
          {{"alg", "RS256"},
           {"kid", "rsa-9"},
           {"claims", {{"sub", "r"}, {"aud", "authenticated"}}}}}}}});
  // The server must be running before SUPABASE_URL is set, since its address is known only then.
  StandinServer idp;
  idp.on("GET", "/auth/v1/.well-known/jwks.json",
         [&](const auto&) { return StandinResponse::json(made["jwks"]); });
  ::setenv("SUPABASE_JWT_SECRET", "shared", 1);
  ::setenv("SUPABASE_URL", idp.base_url().c_str(), 1);
  reset();
  const auto& t = made["tokens"];
  EXPECT_EQ(get_current_user(with_auth("Bearer " + t["rsa"].get<std::string>())).id, "r");
  auto ec = get_current_user(with_auth("Bearer " + t["ec"].get<std::string>()));
  EXPECT_EQ(ec.id, "e");
  EXPECT_EQ(ec.display_name, "e@x.test");
  // The two tokens name different keys, yet one fetch serves both, because a fetch brings in the
  // whole set.
  EXPECT_EQ(idp.count("/auth/v1/.well-known/jwks.json"), 1u) << "the key set is fetched once";

  // The first is signed with the configured shared secret, which no longer counts once the URL is
  // set. The second names the RSA key but claims HS256, so it shows that a token's header cannot
  // choose how a published key is used.
  for (const char* bad : {"hs_no_kid", "confused"}) {
    auto detail =
        refusal([&] { get_current_user(with_auth("Bearer " + t[bad].get<std::string>())); });
    EXPECT_EQ(detail.rfind("Invalid token: ", 0), 0u) << bad;
  }
  // An unknown key id: no new fetch within a minute of the last one.
  refusal([&] { get_current_user(with_auth("Bearer " + t["unknown_kid"].get<std::string>())); });
  EXPECT_EQ(idp.count("/auth/v1/.well-known/jwks.json"), 1u);
}

TEST(JwksClient, UnknownKeyIdRefetchesAtMostOncePerInterval) {
  int fetches = 0;
  nlohmann::json set = {
      {"keys", nlohmann::json::array({{{"kty", "oct"}, {"kid", "a"}, {"k", "c2VjcmV0"}}})}};
  // With a refresh interval of zero, an unknown key id may fetch again at once, so the test need
  // not wait.
  kesto::security::JwksClient client(
      "http://idp/jwks",
      [&](const std::string&) {
        ++fetches;
        return set.dump();
      },
      std::chrono::seconds(0));
  EXPECT_EQ(client.key_for("a").secret, "secret");
  // The fetch function reads `set` by reference, so this change shows up in the next fetch, as a
  // key rotation at the provider would.
  set["keys"].push_back({{"kty", "oct"}, {"kid", "b"}, {"k", "YmJi"}});
  EXPECT_EQ(client.key_for("b").secret, "bbb") << "a rotated key is picked up";
  // One fetch for "a" and one for "b".
  EXPECT_EQ(fetches, 2);
  // The id is still missing after a new fetch, so the lookup ends in an error.
  EXPECT_THROW(client.key_for("zzz"), kesto::security::JwtError);

  kesto::security::JwksClient down("http://idp/jwks", [](const std::string&) -> std::string {
    throw std::runtime_error("refused");
  });
  // The fetch function's own exception must come out as a JwtError, the type verify_token turns
  // into a 401.
  try {
    down.key_for("a");
    FAIL();
  } catch (const kesto::security::JwtError& e) {
    EXPECT_NE(std::string(e.what()).find("unreachable"), std::string::npos);
  }
}

TEST(JwksClient, KnownKeysNeverWaitForAFetch) {
  nlohmann::json set = {
      {"keys", nlohmann::json::array({{{"kty", "oct"}, {"kid", "a"}, {"k", "c2VjcmV0"}}})}};
  // The mutex guards `calls`, `release` and `released_by_watchdog`, which the fetch, the watchdog
  // and the test thread share; the condition variable announces changes to the first two.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  bool released_by_watchdog = false;
  kesto::security::JwksClient client(
      "http://idp/jwks",
      [&](const std::string&) {
        std::unique_lock lock(m);
        // The first call loads the set with "a" alone. The second, caused by the lookup of "b",
        // reports its arrival and then blocks; waiting gives the mutex up, so the other threads
        // can go on.
        if (++calls == 2) {
          cv.notify_all();
          // The second fetch hangs until the test lets it go (or the watchdog, if the test is
          // stuck).
          cv.wait(lock, [&] { return release; });
          auto more = set;
          more["keys"].push_back({{"kty", "oct"}, {"kid", "b"}, {"k", "YmJi"}});
          return more.dump();
        }
        return set.dump();
      },
      std::chrono::seconds(0));
  ASSERT_EQ(client.key_for("a").secret, "secret");

  std::string b_secret;
  std::thread needs_new_key([&] { b_secret = client.key_for("b").secret; });
  {
    std::unique_lock lock(m);
    // Without this wait, the lookup of "a" below could run before the second fetch had begun and
    // would prove nothing.
    cv.wait(lock, [&] { return calls == 2; });
  }
  // If the lookup of "a" does block, nobody else would set `release`. After ten seconds the
  // watchdog does, so the test fails instead of hanging.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; })) {
      released_by_watchdog = true;
      release = true;
      cv.notify_all();
    }
  });
  // While the fetch for "b" hangs, a token signed with the known key is verified at once.
  EXPECT_EQ(client.key_for("a").secret, "secret");
  {
    std::lock_guard lock(m);
    // This must be read before `release` is set below. The flag is still false only if the lookup
    // came back before the watchdog stepped in.
    EXPECT_FALSE(released_by_watchdog) << "the known key waited for the fetch";
    release = true;
  }
  cv.notify_all();
  // Both threads are joined before `b_secret` and `calls` are read, which needs no lock from then
  // on.
  needs_new_key.join();
  watchdog.join();
  EXPECT_EQ(b_secret, "bbb");
  EXPECT_EQ(calls, 2);
}

TEST(JwksClient, FailedFetchIsRetriedAfterABackOff) {
  const std::string set = R"j({"keys":[{"kty":"oct","kid":"a","k":"c2VjcmV0"}]})j";
  // The returned function keeps a reference to the counter but its own copy of the body, so each
  // counter is declared before the client that uses it.
  auto failing_twice = [](int& calls, const std::string& body) {
    return [&calls, body](const std::string&) -> std::string {
      if (++calls <= 2) throw std::runtime_error("503 Service Unavailable");
      return body;
    };
  };
  // A fetch and its quick second try fail: refused, and within the back-off no new fetch.
  int slow_calls = 0;
  kesto::security::JwksClient slow("http://idp/jwks", failing_twice(slow_calls, set),
                                   std::chrono::seconds(60), std::chrono::hours(1));
  EXPECT_THROW(slow.key_for("a"), kesto::security::JwtError);
  EXPECT_EQ(slow_calls, 2);
  try {
    slow.key_for("a");
    ADD_FAILURE();
  } catch (const kesto::security::JwtError& e) {
    // The refusal inside the back-off still gives the failed fetch as its reason, although nothing
    // was fetched this time.
    EXPECT_NE(std::string(e.what()).find("unreachable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slow_calls, 2);

  // Once the back-off has passed (none here), the next verification fetches and goes through,
  // although the failure was less than a refresh interval ago.
  int calls = 0;
  kesto::security::JwksClient quick("http://idp/jwks", failing_twice(calls, set),
                                    std::chrono::seconds(60), std::chrono::milliseconds(0));
  EXPECT_THROW(quick.key_for("a"), kesto::security::JwtError);
  EXPECT_EQ(quick.key_for("a").secret, "secret");
  // Calls 1 and 2 failed within the first lookup; call 3, made by the second lookup, succeeded.
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(quick.key_for("zzz"), kesto::security::JwtError);
  EXPECT_EQ(calls, 3) << "a success restores the refresh interval for unknown key ids";
}

TEST_F(Identity, AdminGate) {
  ::setenv("SUPABASE_JWT_SECRET", "s", 1);
  reset();
  // Without a configured admin token the gate answers 503 before it looks at the credentials, so
  // this token's value plays no part.
  EXPECT_EQ(refusal([&] { require_admin(with_auth("Bearer whatever")); }, 503),
            "admin_not_configured");
  ::setenv("KESTO_ADMIN_TOKEN", "letmein", 1);
  reset();
  EXPECT_NO_THROW(require_admin(with_auth("Bearer letmein")));
  // One character longer than the right token, so a comparison that stopped at the shorter length
  // would let it through.
  EXPECT_EQ(refusal([&] { require_admin(with_auth("Bearer letmein2")); }), "Admin token required");
  EXPECT_EQ(refusal([&] { require_admin(http::Request{}); }), "Admin token required");
}

}  // namespace
}  // namespace kesto::api
