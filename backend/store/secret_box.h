// Encryption at rest for small secrets kept in the store (users' provider API keys):
// AES-256-GCM under a 32-byte key held outside the database (setting user_key_encryption_key).
// Sealed values carry a version prefix; values without it are legacy clear text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto::store {

inline constexpr std::string_view SEALED_PREFIX = "enc:v1:";

// Throws StoreError unless `key_hex` is 64 hexadecimal digits (the message never holds the key).
void check_sealing_key(std::string_view key_hex);

// `key_hex` is 64 hexadecimal digits. Throws StoreError on a malformed key.
std::string seal(std::string_view plain, std::string_view key_hex);
// Opens a sealed value; returns legacy clear text unchanged. Throws StoreError when a sealed
// value cannot be opened (no key, wrong key, damaged value).
std::string unseal(std::string_view stored, const std::optional<std::string>& key_hex);

}  // namespace kesto::store
