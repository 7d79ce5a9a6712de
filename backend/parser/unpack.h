// Compressed uploads: a raw-data export as the testing services deliver it, in a .zip archive or
// gzip-compressed. Recognised by the first bytes, never by the file name.
//
// Decompression runs block by block from the uploaded bytes into one text and stops as soon as a
// bound is passed: more than `max_bytes` of text, or more than `max_ratio` times the compressed
// size once past `ratio_floor` (no text export compresses that well; a decompression bomb does).
// Of a zip archive's members the first that is a genotype export (`looks_like_export` on its
// first kilobytes) is taken; directories, macOS resource forks and other files are passed over.
// Pure functions, safe on any thread; they never throw for bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto::parser {

enum class Packing { none, zip, gzip };

// What the leading bytes say: "PK\3\4" (or the empty-archive "PK\5\6") a zip archive, 1F 8B gzip.
Packing packing_of(std::string_view bytes);

struct UnpackLimits {
  std::size_t max_bytes = 104'857'600;  // decompressed text, as the upload limit
  std::size_t max_ratio = 100;          // decompressed bytes per compressed byte
  std::size_t ratio_floor = 8u << 20;   // the ratio counts only beyond this much text
};

enum class UnpackFailure {
  none,
  too_large,   // more text than `max_bytes`
  bomb,        // expands beyond `max_ratio`
  unreadable,  // damaged, truncated or not really an archive
  no_export,   // a zip archive with no genotype export among its files
};

struct Unpacked {
  std::string text;  // the export's bytes (not yet checked as UTF-8)
  UnpackFailure failure = UnpackFailure::none;
  std::string message;  // for a failure: the sentence to show the user
};

// Unpacks `bytes` packed as `packing` (not `none`).
Unpacked unpack_upload(std::string_view bytes, Packing packing, const UnpackLimits& limits = {});

}  // namespace kesto::parser
