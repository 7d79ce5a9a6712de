// The UI's files, compiled into the executable Brotli-compressed by the embedder (embed/), and
// the rules for serving them: lookup with fallback, content types, decompression. No GTK here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesto::desktop {

struct EmbeddedAsset {
  std::string_view path;                  // absolute, "/index.html"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size;                       // length of the original file
};

// The table generated at build time from ui/build (or the placeholder page), sorted by path.
std::span<const EmbeddedAsset> embedded_ui();

// Finds the file for a request path (already percent-decoded; "" counts as "/"). Tried in this
// order: the path itself, the path + ".html", the path's "index.html" ("/genes" ->
// "/genes/index.html",
// "/genes/" -> "/genes/index.html"), and finally "/index.html", so that the page's own router
// shows the screen for any path. Nothing only when the table has no "/index.html" either.
// `table` must be sorted by path.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The content type for a file name, from its extension (case-insensitive); text types carry
// "; charset=utf-8". Unknown extensions: "application/octet-stream".
std::string_view content_type_for(std::string_view path);

// The original bytes of an asset, or nothing when the compressed data is damaged or does not
// decompress to exactly `size` bytes.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace kesto::desktop
