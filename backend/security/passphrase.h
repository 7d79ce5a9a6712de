// Passphrase hashing and database-key derivation with Argon2id (libargon2): time cost 3,
// 64 MiB, 4 lanes, version 19, 32-byte output. The stored hash and the database key use different
// salts, so one reveals nothing about the other.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kesto::security {

struct PassphraseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr unsigned ARGON2_TIME_COST = 3;
inline constexpr unsigned ARGON2_MEMORY_KIB = 65536;
inline constexpr unsigned ARGON2_LANES = 4;

// Encoded Argon2id hash ("$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>") with a fresh 16-byte salt.
std::string hash_passphrase(std::string_view passphrase);
// true on a match, false on a mismatch; a stored text that is no valid encoded hash throws.
bool verify_passphrase(std::string_view stored_hash, std::string_view passphrase);
// The 32-byte database key for `salt_hex` (32 hex digits), as 64 lower-case hex digits.
std::string derive_key(std::string_view passphrase, std::string_view salt_hex);
// 16 bytes from a cryptographically secure source, as 32 lower-case hex digits.
std::string random_salt_hex();

}  // namespace kesto::security
