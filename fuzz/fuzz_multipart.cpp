// multipart/form-data bodies. The first line of the input is the Content-Type header's value, the
// rest the body.
#include <cstdint>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto eol = in.find('\n');
  std::string_view content_type = in.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  auto boundary = kesto::http::multipart_boundary(content_type);
  if (!boundary) return 0;
  auto parts = kesto::http::parse_multipart(body, *boundary);
  if (!parts) return 0;
  for (const auto& part : *parts) {
    // Every part lies inside the body it was read from.
    if (!part.data.empty() && (part.data.data() < body.data() ||
                               part.data.data() + part.data.size() > body.data() + body.size()))
      __builtin_trap();
  }
  return 0;
}
