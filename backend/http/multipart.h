// multipart/form-data parsing. Parts point into the body (no copies), so a 100 MB file part costs
// no extra memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace kesto::http {

// The boundary parameter of a multipart/form-data content type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Parses the body; returns nullopt when it is not well-formed multipart.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view body,
                                                     std::string_view boundary);

}  // namespace kesto::http
