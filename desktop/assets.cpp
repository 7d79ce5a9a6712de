/*
 * Resolves a request path to an entry of a sorted asset table, names its content type and unpacks
 * its bytes. The three steps are independent: the lookup returns a pointer into the caller's
 * table, the type depends on the file name alone, and the data is decompressed anew on each call.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kesto::desktop {
namespace {

// Exact match by binary search, which is why the table must be sorted by path in byte order. The
// result points into the table, so path may be a temporary.
const EmbeddedAsset* lookup(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

// Keys are lower case because the extension is lowered before the comparison. The count must equal
// the number of rows: a spare slot would hold an empty key and match a name ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> CONTENT_TYPES{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
}};

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Never empty from here on, which p.back() below relies on.
  std::string p(path.empty() ? "/" : path);
  if (const EmbeddedAsset* a = lookup(table, p)) return a;
  if (const EmbeddedAsset* a = lookup(table, p + ".html")) return a;
  if (const EmbeddedAsset* a =
          lookup(table, p.back() == '/' ? p + "index.html" : p + "/index.html"))
    return a;
  return lookup(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  // The directories are cut off first, so a dot in a folder name is not taken for the start of an
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : CONTENT_TYPES) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = asset.size;
  // The decoder refuses output that would exceed the buffer, so a table entry whose data is
  // longer than recorded fails here instead of overrunning.
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The second test catches data that decodes properly but is shorter than recorded.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

}  // namespace kesto::desktop
