// Question routing: picks one of seven specialists by counting keywords that stand as whole words
// in the question (word characters are Unicode letters, digits and "_", read from UTF-8), unless
// the request names a specialist. No model is consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::agents {

// Specialist keys, in table order.
extern const std::vector<std::string> SPECIALISTS;

struct KeywordRow {
  std::string specialist;
  std::vector<std::string> keywords;
};
// The keyword table, in the order ties are broken (the generalist has none).
extern const std::vector<KeywordRow> PATTERNS;

// The specialist key for a question. An override that is exactly one of SPECIALISTS wins; any
// other override is ignored. No keyword at all: "generalist".
std::string route(std::string_view message,
                  const std::optional<std::string>& override_key = std::nullopt);

// How many distinct keywords of `keywords` occur in `message` as whole words (case-insensitive).
int count_keywords(std::string_view message, const std::vector<std::string>& keywords);

}  // namespace kesto::agents
