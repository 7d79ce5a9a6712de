// Compressed test files written independently of the product: zip archives (deflated or stored
// members, folders, the "encrypted" flag) and gzip streams, straight on zlib. Members made of
// zero bytes are compressed as they are generated, so a decompression bomb of any size costs
// only its compressed bytes in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kesto::testing {

struct ZipMember {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  std::size_t zeros = 0;        // this many zero bytes after `data`
  bool deflate = true;          // false: stored
  bool encrypted_flag = false;  // marks the member as password-protected (the data stays plain)
};

// A complete zip archive: local headers, data, central directory.
std::string zip_archive(const std::vector<ZipMember>& members);

// gzip (one member) of `zeros` zero bytes.
std::string gzip_zeros(std::size_t zeros);

}  // namespace kesto::testing
