/*
 * Turns a chromosome code into its canonical spelling inside the caller's buffer, then ranks such
 * spellings by exact match. The string version wraps the buffer version, and ranking does no
 * clean-up, so raw codes must be canonicalised first.
 */
#include "parser/chromosome.h"

#include <cstring>

#include "text.h"

namespace kesto::parser {
namespace {

// The mapped spelling of the numeric and short codes exports use, or nullptr.
const char* mapped(std::string_view upper) {
  if (upper == "M" || upper == "26") return "MT";
  if (upper == "23" || upper == "25" || upper == "XY") return "X";
  if (upper == "24") return "Y";
  return nullptr;
}

}  // namespace

std::size_t canonical_chromosome_into(std::string_view code, char* buf, std::size_t cap) {
  code = text::trim(code);
  if (code.size() > 3 && text::to_upper(code[0]) == 'C' && text::to_upper(code[1]) == 'H' &&
      text::to_upper(code[2]) == 'R')
    code.remove_prefix(3);
  if (code.empty() || code.size() > cap) return 0;
  for (std::size_t i = 0; i < code.size(); ++i) buf[i] = text::to_upper(code[i]);
  // The lookup needs the upper-cased copy, so buf is already overwritten when a mapped name turns
  // out not to fit: "M" with cap 1 returns 0.
  if (const char* m = mapped(std::string_view(buf, code.size()))) {
    const std::size_t n = std::strlen(m);
    if (n > cap) return 0;
    std::memcpy(buf, m, n);
    return n;
  }
  return code.size();
}

std::string canonical_chromosome(std::string_view code) {
  // The canonical form is never longer than the code itself, or than "MT".
  std::string out(code.size() + 2, '\0');
  // Only a blank code gives 0 here, which leaves an empty string.
  out.resize(canonical_chromosome_into(code, out.data(), out.size()));
  return out;
}

int chromosome_rank(std::string_view code) {
  if (code.size() == 1) {
    const char c = code[0];
    if (c >= '1' && c <= '9') return c - '1';
    if (c == 'X') return 22;
    if (c == 'Y') return 23;
    return -1;
  }
  if (code.size() == 2) {
    if (code == "MT") return 24;
    if (code[0] >= '1' && code[0] <= '2' && code[1] >= '0' && code[1] <= '9') {
      // "22" gives 21; "23" to "29" fall out below, and "01" already failed on its first digit.
      const int v = (code[0] - '0') * 10 + (code[1] - '0');
      return v <= 22 ? v - 1 : -1;
    }
  }
  return -1;
}

}  // namespace kesto::parser
