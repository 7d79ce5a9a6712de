/*
 * Turns one raw output line into a port number in two stages. The bytes are first decoded to code
 * points, so that multi-byte white space can be trimmed from both ends like a plain blank. The
 * remaining range is then consumed from the left: prefix, optional sign, digits.
 */
#include "announcement.h"

#include <vector>

#include "text.h"

namespace kesto::desktop {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes UTF-8 as the backend's text helpers read it: every maximal invalid subpart becomes one
// U+FFFD (text::utf8_sequence).
std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = text::utf8_sequence(bytes, i, bad);
    // Here bad holds the length of the invalid part; it must be at least 1 or the loop would not
    // advance.
    if (n == 0) {
      out.push_back(REPLACEMENT);
      i += bad;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // The mask strips the length bits of the lead byte: for C2 A0, n is 2, C2 & 1F gives 2, and (2
    // << 6) | 20 gives U+00A0.
    char32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::uint16_t> parse_announcement(std::string_view line) {
  const std::vector<char32_t> text = decode_utf8(line);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;

  // Makes the unchecked indexing in the prefix loop stay within the text.
  if (end - begin < ANNOUNCEMENT_PREFIX.size()) return std::nullopt;
  for (char c : ANNOUNCEMENT_PREFIX) {
    if (text[begin++] != static_cast<char32_t>(c)) return std::nullopt;
  }
  if (begin < end && text[begin] == U'+') ++begin;
  if (begin == end) return std::nullopt;
  std::uint32_t value = 0;
  for (; begin < end; ++begin) {
    const char32_t c = text[begin];
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - U'0');
    // Checked after each digit, so value is at most 65,535 before the next step and cannot exceed
    // 655,359 after it: no digit run can overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace kesto::desktop
