/*
 * Splits a multipart/form-data body into its parts. A caller first takes the boundary from the
 * Content-Type header with multipart_boundary, then hands it to parse_multipart with the body;
 * both return an empty optional for input they cannot read. One position moves forward through the
 * body, from delimiter to headers to data, and header_param reads the parameters for both
 * functions.
 */
#include "http/multipart.h"

#include <cstring>

#include "text.h"

namespace kesto::http {
namespace {

using text::trim;

// memmem is used because a body may contain zero bytes. The needle is compared with what is left
// after from, a subtraction that cannot wrap since from was checked first.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  // Also keeps memmem from an empty view, whose data() may be null.
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

// Value of `key` in a parameter list like: form-data; name="file"; filename="a.txt"
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  // Walks the list once. A quoted value may contain ";", so filename="a;b.txt" stays whole,
  // whereas an unquoted one ends there.
  std::size_t i = 0;
  const std::size_t n = header.size();
  while (i < n) {
    while (i < n && (header[i] == ' ' || header[i] == '\t' || header[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < n && header[i] != '=' && header[i] != ';') ++i;
    std::string_view name = trim(header.substr(name_start, i - name_start));
    std::string value;
    if (i < n && header[i] == '=') {
      ++i;
      while (i < n && header[i] == ' ') ++i;
      if (i < n && header[i] == '"') {
        ++i;
        while (i < n && header[i] != '"') {
          // A backslash is dropped and the character after it taken as it is, so \" does not end
          // the value.
          if (header[i] == '\\' && i + 1 < n) ++i;
          value.push_back(header[i++]);
        }
        if (i < n) ++i;  // closing quote
        while (i < n && header[i] != ';') ++i;
      } else {
        std::size_t value_start = i;
        while (i < n && header[i] != ';') ++i;
        value = std::string(trim(header.substr(value_start, i - value_start)));
      }
    }
    // The first match wins. A parameter without "=" counts as present with an empty value.
    if (!name.empty() && iequals(name, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  auto b = header_param(content_type.substr(semi + 1), "boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::optional<std::vector<FormPart>> parse_multipart(std::string_view body,
                                                     std::string_view boundary) {
  std::vector<FormPart> parts;
  const std::string delim = "--" + std::string(boundary);
  // The first delimiter may stand anywhere, so text before it is skipped.
  std::size_t pos = find_bytes(body, delim, 0);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += delim.size();
  while (true) {
    // pos is at most the body's size, so at its end substr gives an empty view, neither comparison
    // holds and the body is rejected.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    FormPart part;
    // headers
    while (true) {
      auto eol = find_bytes(body, "\r\n", pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        auto semi = value.find(';');
        std::string_view params = semi == std::string_view::npos ? "" : value.substr(semi + 1);
        // A missing name becomes an empty string, but a missing filename stays an empty optional.
        part.name = header_param(params, "name").value_or("");
        part.filename = header_param(params, "filename");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    // The line break before a delimiter belongs to the delimiter: in "hi\r\n--b" the data is "hi".
    // Without a following delimiter the whole body is rejected, including parts already read.
    const std::string next_delim = "\r\n" + delim;
    auto end = find_bytes(body, next_delim, pos);
    if (end == std::string_view::npos) return std::nullopt;
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + next_delim.size();
  }
}

}  // namespace kesto::http
