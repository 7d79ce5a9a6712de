/*
 * Encrypts text with AES-256-GCM under a key of 64 hexadecimal digits and stores it as prefixed
 * base64. The sealed bytes are IV, ciphertext and tag, in that order, and unsealing cuts them
 * apart by the same fixed lengths. The prefix alone tells sealed values from plain ones, which
 * pass through unchanged. Failures surface as StoreError, and no state is kept between calls.
 */
#include "store/secret_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "store/engine.h"

namespace kesto::store {
namespace {

// 12 bytes is OpenSSL's default IV length for GCM, so no call sets it. Changing either length
// makes values already stored unreadable.
constexpr int IV_LEN = 12;
constexpr int TAG_LEN = 16;

std::vector<unsigned char> key_bytes(std::string_view hex) {
  if (hex.size() != 64) throw StoreError("user_key_encryption_key must be 64 hexadecimal digits");
  std::vector<unsigned char> out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw StoreError("user_key_encryption_key must be 64 hexadecimal digits");
    };
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string b64(const std::vector<unsigned char>& data) {
  // Base64 turns every started group of 3 bytes into 4 characters, and the encoder adds a
  // terminating NUL: 28 bytes need 40 + 1. The resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<unsigned char> unb64(std::string_view text) {
  std::vector<unsigned char> out(3 * (text.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) throw StoreError("sealed value is damaged");
  // The decoder counts padding as zero bytes: 40 characters ending in two '=' give 30, of which 28
  // are data.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

void check_sealing_key(std::string_view key_hex) {
  key_bytes(key_hex);
}

std::string seal(std::string_view plain, std::string_view key_hex) {
  auto key = key_bytes(key_hex);
  std::vector<unsigned char> buf(IV_LEN + plain.size() + TAG_LEN);
  // Each call needs a fresh IV, since reusing one under the same key breaks GCM. Equal texts
  // therefore seal differently.
  if (RAND_bytes(buf.data(), IV_LEN) != 1) throw StoreError("no random bytes for sealing");
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the tag exists only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + IV_LEN, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + IV_LEN + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN,
                          buf.data() + IV_LEN + plain.size()) != 1) {
    throw StoreError("sealing failed");
  }
  return std::string(SEALED_PREFIX) + b64(buf);
}

std::string unseal(std::string_view stored, const std::optional<std::string>& key_hex) {
  if (stored.substr(0, SEALED_PREFIX.size()) != SEALED_PREFIX) return std::string(stored);
  if (!key_hex || key_hex->empty()) {
    throw StoreError("a stored API key is encrypted but user_key_encryption_key is not set");
  }
  auto key = key_bytes(*key_hex);
  auto data = unb64(stored.substr(SEALED_PREFIX.size()));
  // Keeps the unsigned subtraction below from wrapping. Exactly 28 bytes is valid and means an
  // empty text.
  if (data.size() < IV_LEN + TAG_LEN) throw StoreError("sealed value is damaged");
  const std::size_t ct_len = data.size() - IV_LEN - TAG_LEN;
  std::string plain(ct_len, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
  // The final step checks the tag, so it must be set before. `plain` is already filled by then but
  // is returned only if the check succeeds.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), data.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        data.data() + IV_LEN, static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN,
                          data.data() + IV_LEN + ct_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
          1) {
    throw StoreError("a stored API key cannot be decrypted (wrong user_key_encryption_key?)");
  }
  return plain;
}

}  // namespace kesto::store
