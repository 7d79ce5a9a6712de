#include "security/jwt.h"

#include <gtest/gtest.h>

namespace kesto::security {
namespace {

// A key-set entry that cannot be used is skipped (nullopt), whatever its members hold; found by
// fuzzing: a number where the set's format has a string threw out of parse_jwk.
TEST(Jwk, UnusableEntriesAreSkippedNotThrown) {
  for (const char* text : {R"({"kty":8888})", R"({"kid":5,"kty":"oct","k":"c2VjcmV0"})",
                           R"({"kty":"EC","crv":7,"x":"AA","y":"AA"})", R"({"kty":"oct","k":12})",
                           R"({"kty":"RSA","n":"!!","e":"AQAB"})", R"([1,2])"}) {
    EXPECT_FALSE(parse_jwk(nlohmann::json::parse(text)).has_value()) << text;
  }
  auto oct = parse_jwk(nlohmann::json::parse(R"({"kid":"k1","kty":"oct","k":"c2VjcmV0"})"));
  ASSERT_TRUE(oct.has_value());
  EXPECT_EQ(oct->kid, "k1");
  EXPECT_EQ(oct->alg, "HS256");
  EXPECT_EQ(oct->secret, "secret");
}

}  // namespace
}  // namespace kesto::security
