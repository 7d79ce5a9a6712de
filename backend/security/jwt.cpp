/*
 * Checks signed tokens and obtains the keys for it. verify_jwt splits a token, ties its algorithm
 * to the given key, checks the signature over the encoded text and only then reads the claims.
 * parse_jwk turns key-set entries into such keys, with OpenSSL objects for RSA and EC and raw
 * bytes for shared secrets. JwksClient::key_for looks a key id up in an immutable list shared
 * between threads and, when it is absent, replaces that list by a fetch that back-off and refresh
 * limits may hold off.
 */
#include "security/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <thread>

namespace kesto::security {
namespace {

using Json = nlohmann::json;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Returns exactly three views into the token, so the token's memory must outlive them. "a.b"
// throws at the second round for want of a dot; "a.b.c.d" leaves "c.d" as the third part, which
// the check after the loop refuses. Empty parts pass here and are left to the decoding steps.
std::vector<std::string_view> split_token(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = token.find('.', start);
    if (i < 2 && dot == std::string_view::npos) throw JwtError("malformed token");
    parts.push_back(token.substr(start, i < 2 ? dot - start : std::string_view::npos));
    start = dot + 1;
  }
  if (parts[2].find('.') != std::string_view::npos) throw JwtError("malformed token");
  return parts;
}

Json decode_json(std::string_view b64) {
  // With exceptions turned off, a syntax error gives a discarded value, so bad JSON ends in the
  // same JwtError as JSON that is not an object.
  Json j = Json::parse(base64url_decode(b64), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw JwtError("malformed token");
  return j;
}

// Builds a public key from the collected parameters, or returns null if a step fails. The builder
// stays the caller's to free; the parameters and the context are freed here on both paths.
std::shared_ptr<void> build_key(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // The pointer is held as void, so the deleter must cast it back to reach OpenSSL's own free
  // function.
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Both numbers are big-endian bytes, as BN_bin2bn expects.
std::shared_ptr<void> rsa_key(const std::string& n, const std::string& e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::shared_ptr<void> key;
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
    key = build_key("RSA", bld);
  }
  // The builder refers to the two numbers without copying them until build_key has converted it,
  // so they may be freed only after that call.
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

std::shared_ptr<void> ec_key(const std::string& x, const std::string& y) {
  // P-256 coordinates have a fixed width of 32 bytes; one shortened by dropping leading zeros is
  // refused.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The uncompressed point format is the byte 04 followed by x and y, 1 + 32 + 32 = 65 bytes. The
  // string must live until build_key returns, since the builder only points to it.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::shared_ptr<void> key;
  if (bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1) {
    key = build_key("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// The key's algorithm, not the token's, selects the method: an HMAC for HS256, otherwise an
// OpenSSL public-key check with SHA-256. Failures inside OpenSSL count as a signature that does
// not match.
bool verify_signature(const VerificationKey& key, std::string_view signing_input,
                      const std::string& sig) {
  if (key.alg == "HS256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.secret.data(), static_cast<int>(key.secret.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
             mac, &len) == nullptr) {
      return false;
    }
    // The length is compared first so that the comparison never reads past a short signature;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return sig.size() == len && CRYPTO_memcmp(mac, sig.data(), len) == 0;
  }
  std::string der;
  if (key.alg == "ES256") {
    // JWS carries r||s; OpenSSL verifies DER.
    if (sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
    // separate and are freed one by one; afterwards freeing the ECDSA_SIG frees them too.
    if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
      ECDSA_SIG_free(es);
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(es, &out);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
  } else {
    // An RS256 signature is already in the form OpenSSL expects.
    der = sig;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify can return 0 or a negative value on failure, so only a result of exactly 1
  // counts.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr,
                                 static_cast<EVP_PKEY*>(key.pkey.get())) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// An absent claim gives nullopt, while one that is present with another type throws instead of
// being ignored.
std::optional<double> numeric_claim(const Json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end()) return std::nullopt;
  if (!it->is_number()) throw JwtError(std::string(name) + " claim is not a number");
  return it->get<double>();
}

}  // namespace

std::string base64url_decode(std::string_view in) {
  std::string b64(in);
  for (auto& c : b64) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // The alphabet leaves out '=', so padded input is refused. A length of 4k + 1 is refused because
  // a single leftover character holds only 6 bits, less than a byte.
  if (b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
          std::string::npos ||
      b64.size() % 4 == 1) {
    throw JwtError("malformed token");
  }
  // EVP_DecodeBlock needs whole groups of four and counts padding as decoded zero bytes, which are
  // cut off again below. For 43 characters, pad is 1, the 44 characters decode to 33 bytes and 32
  // remain.
  std::size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) throw JwtError("malformed token");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The algorithm follows from the key type alone; an "alg" member in the entry is not consulted.
// Decoding errors and wrongly typed members both end as nullopt.
std::optional<VerificationKey> parse_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return std::nullopt;
  VerificationKey key;
  try {
    // Inside the try: a member of another type than the set's format says makes this entry
    // unusable, not the whole set.
    key.kid = jwk.value("kid", "");
    const std::string kty = jwk.value("kty", "");
    if (kty == "RSA" && jwk.contains("n") && jwk.contains("e")) {
      key.alg = "RS256";
      key.pkey = rsa_key(base64url_decode(jwk["n"].get<std::string>()),
                         base64url_decode(jwk["e"].get<std::string>()));
    } else if (kty == "EC" && jwk.value("crv", "") == "P-256" && jwk.contains("x") &&
               jwk.contains("y")) {
      key.alg = "ES256";
      key.pkey = ec_key(base64url_decode(jwk["x"].get<std::string>()),
                        base64url_decode(jwk["y"].get<std::string>()));
    } else if (kty == "oct" && jwk.contains("k")) {
      key.alg = "HS256";
      key.secret = base64url_decode(jwk["k"].get<std::string>());
      // A shared secret has no pkey, so it must return before the check for one below.
      return key;
    } else {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The key builders report unusable numbers or points by a null pointer, not by throwing.
  if (!key.pkey) return std::nullopt;
  return key;
}

nlohmann::json jwt_header(std::string_view token) {
  return decode_json(split_token(token)[0]);
}

// The order matters: the algorithm is settled before any cryptography, and the payload is not even
// parsed until the signature holds.
nlohmann::json verify_jwt(std::string_view token, const VerificationKey& key,
                          std::chrono::system_clock::time_point now) {
  auto parts = split_token(token);
  Json header = decode_json(parts[0]);
  // The header may only confirm the key's algorithm, never choose another; otherwise the bytes of
  // one kind of key could be used with the rules of another.
  if (!header.contains("alg") || !header["alg"].is_string() ||
      header["alg"].get<std::string>() != key.alg) {
    throw JwtError("algorithm not allowed for this key");
  }
  std::string signature = base64url_decode(parts[2]);
  // The signature covers the encoded text as received, so it is cut from the token rather than
  // encoded anew. For "aaa.bb.c" the length is 3 + 1 + 2 = 6, giving "aaa.bb".
  std::string_view signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!verify_signature(key, signing_input, signature))
    throw JwtError("signature verification failed");
  Json payload = decode_json(parts[1]);

  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The bounds differ: at second 100 a token with exp 100 has already expired, while one with nbf
  // 100 is already valid.
  if (auto exp = numeric_claim(payload, "exp"); exp && *exp <= t)
    throw JwtError("token has expired");
  if (auto nbf = numeric_claim(payload, "nbf"); nbf && *nbf > t)
    throw JwtError("token is not yet valid");
  auto aud = payload.find("aud");
  bool audience_ok = false;
  if (aud != payload.end()) {
    if (aud->is_string()) audience_ok = aud->get<std::string>() == REQUIRED_AUDIENCE;
    // One matching entry is enough; entries that are not text are passed over. An audience of
    // another type leaves audience_ok false.
    if (aud->is_array()) {
      audience_ok = std::any_of(aud->begin(), aud->end(), [](const Json& a) {
        return a.is_string() && a.get<std::string>() == REQUIRED_AUDIENCE;
      });
    }
  }
  if (!audience_ok)
    throw JwtError(aud == payload.end() ? "token has no audience" : "audience is not allowed");
  return payload;
}

// The key list starts out empty but not null, so key_for can search it before the first fetch.
JwksClient::JwksClient(std::string url, Fetcher fetcher, std::chrono::seconds min_refresh,
                       std::chrono::milliseconds retry_backoff,
                       std::chrono::milliseconds max_backoff)
    : url_(std::move(url)),
      fetcher_(std::move(fetcher)),
      min_refresh_(min_refresh),
      first_backoff_(retry_backoff),
      max_backoff_(max_backoff),
      keys_(std::make_shared<const KeyList>()),
      backoff_(retry_backoff) {}

// Copies the pointer under the lock; the caller then reads its own snapshot, which stays alive
// even if key_for installs a newer list meanwhile.
std::shared_ptr<const JwksClient::KeyList> JwksClient::keys() const {
  std::lock_guard lock(keys_mutex_);
  return keys_;
}

// Turns the fetcher's standard exceptions into JwtError, the type key_for catches for its retry
// and back-off. It leaves the stored keys untouched.
JwksClient::KeyList JwksClient::fetch_once() {
  std::string body;
  try {
    body = fetcher_(url_);
  } catch (const std::exception& e) {
    throw JwtError(std::string("key set unreachable: ") + e.what());
  }
  auto set = nlohmann::json::parse(body, nullptr, false);
  if (set.is_discarded() || !set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
    throw JwtError("key set is malformed");
  }
  KeyList keys;
  // Unusable entries are dropped one by one, so a set without a usable key still counts as a
  // successful fetch with an empty list.
  for (const auto& jwk : set["keys"])
    if (auto k = parse_jwk(jwk)) keys.push_back(std::move(*k));
  return keys;
}

// Searches without the fetch lock first, then again under it, and fetches only if both searches
// fail. An empty id never matches, even a key that has no id itself. The lock order is
// fetch_mutex_ before keys_mutex_.
VerificationKey JwksClient::key_for(const std::string& kid) {
  auto find = [&](const KeyList& keys) -> std::optional<VerificationKey> {
    for (const auto& k : keys)
      if (!kid.empty() && k.kid == kid) return k;
    return std::nullopt;
  };
  if (auto k = find(*keys())) return *k;

  std::lock_guard fetching(fetch_mutex_);
  // The fetch this call waited for may have brought the key.
  if (auto k = find(*keys())) return *k;
  const auto now = std::chrono::steady_clock::now();
  // During the back-off, callers get the stored reason of the last failure without a new request.
  if (retry_at_ && now < *retry_at_) throw JwtError(last_failure_);
  // A key id we have not seen: the identity service may have rotated its keys.
  if (fetched_at_ && now - *fetched_at_ < min_refresh_) {
    throw JwtError(kid.empty() ? "token names no key id" : "unknown key id");
  }
  KeyList fetched;
  // Only a second failure in a row reaches the outer handler and starts the back-off. The pause
  // between the tries is at most 250 ms, because fetch_mutex_ is held throughout and other callers
  // wait on it.
  try {
    try {
      fetched = fetch_once();
    } catch (const JwtError&) {
      // One more try after a short pause covers a blip of the service or the network.
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(first_backoff_, std::chrono::milliseconds(250)));
      fetched = fetch_once();
    }
  } catch (const JwtError& e) {
    last_failure_ = e.what();
    // The current back-off is used before it is doubled: with the defaults the waits are 500 ms, 1
    // s, 2 s and so on up to 30 s.
    retry_at_ = std::chrono::steady_clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, max_backoff_);
    throw;
  }
  fetched_at_ = std::chrono::steady_clock::now();
  retry_at_.reset();
  backoff_ = first_backoff_;
  // The list is built before keys_mutex_ is taken, so readers wait only for a pointer assignment.
  // It replaces the old list whole: a key missing from the new set is no longer found.
  auto shared = std::make_shared<const KeyList>(std::move(fetched));
  {
    std::lock_guard lock(keys_mutex_);
    keys_ = shared;
  }
  if (auto k = find(*shared)) return *k;
  throw JwtError(kid.empty() ? "token names no key id" : "unknown key id");
}

}  // namespace kesto::security
