// The backend announces its port with one line on standard output: "KESTO_PORT=<port>".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesto::desktop {

inline constexpr std::string_view ANNOUNCEMENT_PREFIX = "KESTO_PORT=";

// Reads one line of the backend's standard output (raw bytes, with or without its line end).
// The bytes are decoded as UTF-8 (each invalid sequence counts as U+FFFD) and trimmed of Unicode
// white space; the result must be the prefix, exactly and at the very start, followed by an
// optional single '+' and one or more ASCII digits with a value of at most 65535, nothing else.
// Returns the port, or nothing for every other line. Port 0 is accepted: the value is not judged.
std::optional<std::uint16_t> parse_announcement(std::string_view line);

}  // namespace kesto::desktop
