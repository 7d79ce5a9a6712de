/*
 * Turns a request's Authorization header into a LocalUser or an HTTP error. Without hosted
 * identity the caller is the fixed "local" user; with it, the bearer token is verified against the
 * published key set or, when no Supabase URL is set, the shared secret. current_user() does this
 * as a route dependency and leaves the result in req.locals, so it has to run before a handler
 * calls user_of(). The admin gate reads the same header but compares it with the configured admin
 * token.
 */
#include "api/identity.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>

#include "net/shared_client.h"
#include "security/jwt.h"
#include "settings.h"

namespace kesto::api {
namespace {

std::mutex g_jwks_mutex;
std::shared_ptr<security::JwksClient> g_jwks;

// The caller gets its own shared_ptr, so key lookups and their fetches run outside this mutex, and
// a reset does not destroy a client in use.
std::shared_ptr<security::JwksClient> jwks_client(const std::string& supabase_url) {
  std::lock_guard lock(g_jwks_mutex);
  if (!g_jwks) {
    std::string base = supabase_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A fetch and its second try stay within about ten seconds, as one request may wait.
    g_jwks = std::make_shared<security::JwksClient>(
        base + "/auth/v1/.well-known/jwks.json", [](const std::string& url) {
          auto res = net::client_or_new()->request({.url = url,
                                                    .headers = {{"Accept", "application/json"}},
                                                    .timeout = std::chrono::seconds(5)});
          // An error status throws here, so an error page is not taken for a key set.
          net::raise_for_status(res);
          return res.body;
        });
  }
  return g_jwks;
}

// The scheme matches in any case and extra spaces after it are dropped: "bearer   abc" gives
// "abc". A missing header, another scheme and an empty token all give nullopt.
std::optional<std::string> bearer(const http::Request& req) {
  auto header = req.header("Authorization");
  if (!header) return std::nullopt;
  auto space = header->find(' ');
  if (space == std::string::npos || !http::iequals(header->substr(0, space), "bearer"))
    return std::nullopt;
  std::string token = header->substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.erase(0, 1);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

LocalUser verify_token(const std::string& token) {
  auto settings = get_settings();
  try {
    security::VerificationKey key;
    // The URL takes precedence: once it is set, the shared secret verifies nothing, even if both
    // are configured.
    if (Settings::is_set(settings->supabase_url)) {
      auto header = security::jwt_header(token);
      std::string kid = header.contains("kid") && header["kid"].is_string()
                            ? header["kid"].get<std::string>()
                            : "";
      key = jwks_client(*settings->supabase_url)->key_for(kid);
    } else {
      // The algorithm is fixed here rather than taken from the token's header. The secret must be
      // set, as it is under hosted identity.
      key.alg = "HS256";
      key.secret = *settings->supabase_jwt_secret;
    }
    auto payload = security::verify_jwt(token, key);
    // The subject is the user id that scopes every record: a token without one (or with one
    // that is not text) names nobody, rather than one account shared by all such tokens.
    if (!payload.contains("sub") || !payload["sub"].is_string() ||
        payload["sub"].get<std::string>().empty()) {
      throw http::HttpError(401, "Invalid token: no subject");
    }
    LocalUser user;
    user.id = payload["sub"].get<std::string>();
    user.display_name = payload.contains("email") && payload["email"].is_string()
                            ? payload["email"].get<std::string>()
                            : "user";
    return user;
  } catch (const security::JwtError& e) {
    throw http::HttpError(401, std::string("Invalid token: ") + e.what());
  } catch (const nlohmann::json::exception&) {
    throw http::HttpError(401, "Invalid token: malformed token");
  }
}

LocalUser get_current_user(const http::Request& req) {
  if (!get_settings()->hosted_identity()) return {"local", "Local User"};
  auto token = bearer(req);
  if (!token) throw http::HttpError(401, "Authorization header required");
  return verify_token(*token);
}

void require_admin(const http::Request& req) {
  auto settings = get_settings();
  if (!settings->hosted_identity()) return;
  if (!Settings::is_set(settings->admin_token)) throw http::HttpError(503, "admin_not_configured");
  // A missing token becomes an empty string and takes the same path as a wrong one.
  std::string given = bearer(req).value_or("");
  // Equal-length digests, so the comparison leaks neither content nor length.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(settings->admin_token->data()),
         settings->admin_token->size(), b);
  if (CRYPTO_memcmp(a, b, sizeof(a)) != 0) throw http::HttpError(401, "Admin token required");
}

http::Dependency current_user() {
  return [](http::Request& req) { req.locals["user"] = get_current_user(req); };
}

const LocalUser& user_of(const http::Request& req) {
  // Throws if current_user() did not run for this request. The reference points into req.locals
  // and must not outlive the request.
  return std::any_cast<const LocalUser&>(req.locals.at("user"));
}

void reset_identity_for_tests() {
  std::lock_guard lock(g_jwks_mutex);
  g_jwks.reset();
}

}  // namespace kesto::api
