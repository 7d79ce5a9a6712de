// Files compiled into the binary at build time (see cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace kesto {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder the files were taken from
  std::string_view data;
};

}  // namespace kesto
