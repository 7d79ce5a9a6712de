/*
 * Scores a question against keyword rows and returns the key of the best row. Message and keywords
 * are both decoded to lower-cased code points, so matching is blind to ASCII case and can test the
 * characters on either side of a hit for word boundaries, even in non-ASCII text. A valid override
 * skips the scoring. The same matching serves the separate keyword counter.
 */
#include "agents/router.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include "text.h"

namespace kesto::agents {

const std::vector<std::string> SPECIALISTS = {"nutrition", "exercise", "brain_health", "longevity",
                                              "pharma",    "immunity", "generalist"};

// Row order decides ties, and the keywords are whole words, not stems: "immun" does not match
// "immunity". Moving a row or adding a longer form changes routing.
const std::vector<KeywordRow> PATTERNS = {
    {"nutrition",
     {"diet", "food", "nutrition", "caffeine", "lactose", "alcohol", "lact", "carb", "fat",
      "weight", "obesity", "ALDH2", "MTHFR", "FTO", "MCM6"}},
    {"exercise",
     {"exercise", "training", "sport", "endurance", "muscle", "strength", "power", "running", "ACE",
      "ACTN3", "PPARGC1A"}},
    {"brain_health",
     {"brain", "cognition", "memory", "alzheimer", "dementia", "sleep", "mood", "depress",
      "anxiety", "APOE", "BDNF", "COMT", "MAOA"}},
    {"longevity", {"longevity", "aging", "lifespan", "telomer", "FOXO3", "KLOTHO", "TERT", "SIRT"}},
    {"pharma",
     {"drug", "medication", "pharm", "warfarin", "clopidogrel", "codeine", "ssri", "antidepress",
      "CYP", "VKORC1", "TPMT", "DPYD"}},
    {"immunity",
     {"immun", "infect", "vaccine", "hepatitis", "covid", "inflam", "HLA", "IFNL", "vitamin d",
      "VDR"}},
};

namespace {

// Code points of UTF-8 text, ASCII letters lower-cased; a byte that starts no valid sequence
// becomes U+FFFD.
std::u32string decode_lower(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t len = text::utf8_sequence(s, i, bad);
    if (len == 0) {
      out.push_back(U'\uFFFD');
      // Moves on by at least one byte, so broken input cannot stall the loop.
      i += bad > 0 ? bad : 1;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    if (len == 1)
      cp = b0;
    else if (len == 2)
      cp = b0 & 0x1Fu;
    else if (len == 3)
      cp = b0 & 0x0Fu;
    else
      cp = b0 & 0x07u;
    // Each further byte adds six bits: for é, bytes C3 A9, the lead leaves 3, and (3 << 6) | 0x29
    // = 0xE9.
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    if (cp < 0x80) cp = static_cast<char32_t>(text::to_lower(static_cast<char>(cp)));
    out.push_back(cp);
    i += len;
  }
  return out;
}

locale_t utf8_locale() {
  // Created once and kept for the process; it stays null when neither locale exists, and
  // is_word_char then uses its fixed ranges.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Letters, digits and "_" of any script.
bool is_word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0 || c == U'_';
  if (locale_t loc = utf8_locale(); loc != static_cast<locale_t>(0)) {
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
  }
  // Without a UTF-8 character table: Latin-1 letters, and everything above the punctuation,
  // symbol and space blocks counts as a letter.
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE30 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c == 0xFFFD) return false;
  return true;
}

bool occurs_as_word(const std::u32string& text, const std::u32string& word) {
  if (word.empty()) return false;
  std::size_t pos = text.find(word);
  while (pos != std::u32string::npos) {
    bool before = pos == 0 || !is_word_char(text[pos - 1]);
    std::size_t end = pos + word.size();
    bool after = end == text.size() || !is_word_char(text[end]);
    if (before && after) return true;
    // A hit inside a longer word does not end the search: in "drugs drug" the one at 0 fails on
    // the s, the one at 6 counts.
    pos = text.find(word, pos + 1);
  }
  return false;
}

}  // namespace

int count_keywords(std::string_view message, const std::vector<std::string>& keywords) {
  const std::u32string text = decode_lower(message);
  int n = 0;
  for (const auto& k : keywords)
    if (occurs_as_word(text, decode_lower(k))) ++n;
  return n;
}

std::string route(std::string_view message, const std::optional<std::string>& override_key) {
  if (override_key) {
    // An unlisted override, or one in other case such as "Pharma", falls through to scoring.
    for (const auto& key : SPECIALISTS)
      if (key == *override_key) return key;
  }
  const std::u32string text = decode_lower(message);
  int best = 0;
  std::string chosen = "generalist";
  for (const auto& row : PATTERNS) {
    int n = 0;
    for (const auto& k : row.keywords)
      if (occurs_as_word(text, decode_lower(k))) ++n;
    // Strictly greater, so the earlier row keeps a tie and a score of 0 leaves the generalist.
    if (n > best) {
      best = n;
      chosen = row.specialist;
    }
  }
  return chosen;
}

}  // namespace kesto::agents
