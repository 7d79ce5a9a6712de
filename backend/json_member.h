// The JSON member reader every layer uses: "this member as text, or nothing".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kesto {

// The member `name` of `value` when `value` is an object and that member is a string; nullopt
// otherwise (no such member, null, a number, an object...). Works for ordered and plain JSON.
template <class Json>
std::optional<std::string> text_member(const Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace kesto
