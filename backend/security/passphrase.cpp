/*
 * Turns passphrases into Argon2id hashes and database keys, with salts and keys crossing the
 * interface as hex text. Hashing draws random bytes for a salt and packs salt, costs and hash into
 * one string, which verification later reads back. Key derivation takes its salt from the caller
 * instead, so the same inputs give the same key again. Failures surface as PassphraseError.
 */
#include "security/passphrase.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace kesto::security {
namespace {

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so byte 0xA7 becomes "a7"; from_hex reads digits in the same
    // order.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::vector<unsigned char> from_hex(std::string_view hex) {
  // An odd count would leave half a byte. Empty text passes here, but Argon2 then refuses a salt
  // under 8 bytes and derive_key throws.
  if (hex.size() % 2 != 0) throw PassphraseError("salt must be hexadecimal");
  std::vector<unsigned char> out(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw PassphraseError("salt must be hexadecimal");
  };
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  return out;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // RAND_bytes reports success only as 1; on any other result the buffer must not be used as a
  // salt.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw PassphraseError("no secure random source");
  return out;
}

}  // namespace

std::string hash_passphrase(std::string_view passphrase) {
  auto salt = random_bytes(SALT_BYTES);
  std::size_t len = argon2_encodedlen(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_LANES, SALT_BYTES,
                                      KEY_BYTES, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_LANES,
                                 passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                 KEY_BYTES, encoded.data(), encoded.size());
  if (rc != ARGON2_OK)
    throw PassphraseError(std::string("hashing failed: ") + argon2_error_message(rc));
  // argon2_encodedlen counts the terminating zero, so the string is cut there; otherwise the zero
  // would be stored as part of the hash.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_passphrase(std::string_view stored_hash, std::string_view passphrase) {
  // The copy supplies the zero terminator that argon2id_verify needs and a string_view does not
  // promise. Costs and salt are read from this text, so hashes made under other cost constants
  // still verify.
  std::string encoded(stored_hash);
  int rc = argon2id_verify(encoded.c_str(), passphrase.data(), passphrase.size());
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  throw PassphraseError(std::string("stored passphrase hash is not valid: ") +
                        argon2_error_message(rc));
}

// Changing any Argon2 constant changes the key for an existing passphrase and salt, so a database
// keyed with the old one would no longer open.
std::string derive_key(std::string_view passphrase, std::string_view salt_hex) {
  auto salt = from_hex(salt_hex);
  unsigned char key[KEY_BYTES];
  int rc = argon2id_hash_raw(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_LANES, passphrase.data(),
                             passphrase.size(), salt.data(), salt.size(), key, KEY_BYTES);
  if (rc != ARGON2_OK)
    throw PassphraseError(std::string("key derivation failed: ") + argon2_error_message(rc));
  std::string hex = to_hex(key, KEY_BYTES);
  // A plain memset on an array about to go out of scope may be optimised away; this call is not.
  OPENSSL_cleanse(key, sizeof(key));
  return hex;
}

std::string random_salt_hex() {
  auto salt = random_bytes(SALT_BYTES);
  return to_hex(salt.data(), salt.size());
}

}  // namespace kesto::security
