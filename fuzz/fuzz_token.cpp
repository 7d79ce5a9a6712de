// Bearer tokens: the unverified header, verification against a shared secret (HS256), and key-set
// entries (JWK) as a key-set endpoint serves them.
#include <cstdint>
#include <string_view>

#include <openssl/evp.h>

#include <string>

#include <nlohmann/json.hpp>

#include "security/jwt.h"

namespace {

// Feeds one input to the token code as a complete token, as the payload of a token signed here, as
// base64url text and as JSON keys. The signed form is needed because random bytes practically
// never carry a valid HMAC and would stop at the signature check. Signing and verification share
// SECRET, and each throwing call has its own try block, so one rejection does not hide the next
// call.
const char* const SECRET = "fuzzing secret of thirty-two bytes!";

std::string base64url(std::string_view in) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (i + 1 == in.size()) {
    // One byte left over gives two characters and no padding: "f" (0x66) makes v 0x660000, whose
    // top six bits are 25, "Z", and the next six 32, "g".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63]};
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
  }
  return out;
}

// A correctly signed token whose payload is `payload`, so that the claim checks see the input.
std::string signed_token(std::string_view payload) {
  std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // If the HMAC cannot be computed, the token goes out with an empty signature part and is still a
  // usable input.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, SECRET,
                std::char_traits<char>::length(SECRET),
                reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
                sizeof(mac), &len) == nullptr)
    return input + ".";
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const kesto::security::VerificationKey hs256{
      .kid = "", .alg = "HS256", .pkey = nullptr, .secret = SECRET};
  try {
    (void)kesto::security::jwt_header(in);
  } catch (const kesto::security::JwtError&) {
  }
  try {
    (void)kesto::security::verify_jwt(in, hs256);
  } catch (const kesto::security::JwtError&) {
  }
  try {
    (void)kesto::security::verify_jwt(signed_token(in), hs256);
  } catch (const kesto::security::JwtError&) {
  }
  try {
    (void)kesto::security::base64url_decode(in);
  } catch (const kesto::security::JwtError&) {
    // Not base64url: documented.
  }
  auto jwk = nlohmann::json::parse(in, nullptr, false);
  if (!jwk.is_discarded()) {
    if (jwk.is_object()) (void)kesto::security::parse_jwk(jwk);
    // The object test comes first because a key lookup with [] throws on other JSON types, and
    // nothing here would catch it.
    if (jwk.is_object() && jwk.contains("keys") && jwk["keys"].is_array())
      for (const auto& k : jwk["keys"]) (void)kesto::security::parse_jwk(k);
  }
  return 0;
}
