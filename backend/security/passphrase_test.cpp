#include "security/passphrase.h"

#include <gtest/gtest.h>

namespace kesto::security {
namespace {

TEST(Passphrase, HashVerifyAndKeyDerivation) {
  std::string a = hash_passphrase("correct horse");
  std::string b = hash_passphrase("correct horse");
  EXPECT_EQ(a.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << a;
  EXPECT_NE(a, b) << "a fresh salt per hash";
  EXPECT_TRUE(verify_passphrase(a, "correct horse"));
  EXPECT_TRUE(verify_passphrase(b, "correct horse"));
  EXPECT_FALSE(verify_passphrase(a, "correct horsE"));
  EXPECT_THROW(verify_passphrase("not-a-hash", "x"), PassphraseError);
  EXPECT_THROW(verify_passphrase("$argon2id$v=19$m=65536,t=3,p=4$garbage", "x"), PassphraseError);

  std::string salt = random_salt_hex();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_NE(salt, random_salt_hex());
  std::string k1 = derive_key("pässphrase", salt);
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(derive_key("pässphrase", salt), k1) << "same passphrase and salt, same key";
  EXPECT_NE(derive_key("pässphrase", random_salt_hex()), k1);
  EXPECT_NE(derive_key("passphrase", salt), k1);
  // A known answer from the reference argon2 command-line tool (-id -t 3 -m 16 -p 4 -l 32), so a
  // change of any parameter cannot slip through: salt "somesalt12345678".
  EXPECT_EQ(derive_key("password", "736f6d6573616c743132333435363738"),
            "64d388aeb007b664336c2357dfdd47c496340c12d8ee87dd33f05ae923aa5718");
}

}  // namespace
}  // namespace kesto::security
