// Verification of bearer tokens (JSON Web Tokens) on OpenSSL: HS256 with a shared secret, RS256
// and ES256 with keys from a JSON Web Key Set. Only the algorithm that fits the selected key is
// accepted; the audience must be "authenticated" (text or list); `exp` and `nbf` are checked
// without leeway. Every failure throws JwtError with a short reason.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::security {

struct JwtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* REQUIRED_AUDIENCE = "authenticated";

// A public key from a key set (or a shared secret), with the one algorithm it may verify.
struct VerificationKey {
  std::string kid;
  std::string alg;             // "RS256", "ES256" or "HS256"
  std::shared_ptr<void> pkey;  // EVP_PKEY* for RS256/ES256
  std::string secret;          // HS256
};

// Parses one JWK (RSA "n"/"e", EC P-256 "x"/"y", or "oct" "k"); nullopt for keys it cannot use.
std::optional<VerificationKey> parse_jwk(const nlohmann::json& jwk);

// Verifies the token's signature with `key` and its claims; returns the payload.
nlohmann::json verify_jwt(
    std::string_view token, const VerificationKey& key,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The unverified header of a token (to find its key id); throws JwtError when malformed.
nlohmann::json jwt_header(std::string_view token);

// Key-set client: fetches the set on first use; a token naming an unknown key id makes it fetch
// again, at most once per `min_refresh` after a successful fetch. A failed fetch is tried once more
// after a short pause; after that, the next verification that needs the set may fetch again once
// a back-off has passed (`retry_backoff`, doubling up to `max_backoff`, reset by a success), so an
// outage of the identity service refuses tokens only while it lasts.
//
// Thread-safe. A verification whose key is already known never waits for a fetch; those that need
// a new key wait for the one fetch in flight (a blocking call) instead of starting their own.
class JwksClient {
 public:
  using Fetcher = std::function<std::string(const std::string& url)>;  // returns the body or throws
  JwksClient(std::string url, Fetcher fetcher,
             std::chrono::seconds min_refresh = std::chrono::seconds(60),
             std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(500),
             std::chrono::milliseconds max_backoff = std::chrono::seconds(30));
  // The key for `kid`; throws JwtError when the set lacks it or cannot be fetched.
  VerificationKey key_for(const std::string& kid);
  const std::string& url() const { return url_; }

 private:
  using KeyList = std::vector<VerificationKey>;
  std::shared_ptr<const KeyList> keys() const;
  KeyList fetch_once();  // throws JwtError

  std::string url_;
  Fetcher fetcher_;
  std::chrono::seconds min_refresh_;
  std::chrono::milliseconds first_backoff_;
  std::chrono::milliseconds max_backoff_;

  mutable std::mutex keys_mutex_;  // guards keys_ only; never held during a fetch
  std::shared_ptr<const KeyList> keys_;

  std::mutex fetch_mutex_;  // one fetch at a time; guards the fields below
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;  // last successful fetch
  std::optional<std::chrono::steady_clock::time_point> retry_at_;    // after a failed one
  std::chrono::milliseconds backoff_;
  std::string last_failure_;
};

// base64url without padding (exposed for tests).
std::string base64url_decode(std::string_view in);

}  // namespace kesto::security
