/*
 * Checks the asset rules on small tables built in memory, then the table compiled into the program
 * against the folder on disk. The in-memory tables are compressed with the real Brotli encoder, so
 * decompression is tested on genuine streams that are then mislabelled or cut.
 */
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kesto::desktop {
namespace {

std::string brotli(const std::string& data) {
  // Passed to the encoder as the buffer's capacity and overwritten with the length actually
  // written, to which out is then cut.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table like the generated one: sorted by path, contents named after the file.
class Table {
 public:
  explicit Table(std::vector<std::string> paths) {
    // find_asset searches by bisection, so the rows must be in path order whatever order a test
    // lists them in.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      // The rows keep views into these strings. A deque leaves its elements in place when it grows
      // at the end; a vector could move them and leave the views dangling.
      const std::string& name = names_.emplace_back(p);
      const std::string& packed = packed_.emplace_back(brotli("content of " + p));
      rows_.push_back({name,
                       {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()},
                       ("content of " + p).size()});
    }
  }
  std::span<const EmbeddedAsset> rows() const { return rows_; }
  // Returns the path of the entry chosen, not its content, so a test can see which fallback step
  // answered.
  std::string serve(std::string_view path) const {
    const EmbeddedAsset* a = find_asset(rows_, path);
    return a == nullptr ? "(none)" : std::string(a->path);
  }

 private:
  std::deque<std::string> names_;
  std::deque<std::string> packed_;
  // Points into names_ and packed_, so the rows are valid only as long as this Table; a copy would
  // still view the strings of the original.
  std::vector<EmbeddedAsset> rows_;
};

TEST(Assets, LookupFallsBackInOrder) {
  // Holds competing entries on purpose: /tags beside /tags.html, and /genes.html beside
  // /genes/index.html, so that the order of the steps decides the result.
  const Table table({"/index.html", "/200.html", "/genes.html", "/genes/index.html",
                     "/chat/index.html", "/_app/immutable/entry/app.Znw81osT.js", "/tags",
                     "/tags.html"});
  struct Case {
    std::string request, served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/_app/immutable/entry/app.Znw81osT.js", "/_app/immutable/entry/app.Znw81osT.js"},
      {"/tags", "/tags"},         // the path itself wins over path.html
      {"/genes", "/genes.html"},  // path.html wins over path/index.html
      {"/chat", "/chat/index.html"},
      {"/chat/", "/chat/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/genes/BRCA1", "/index.html"},  // unknown screens go to the page's router
      {"/variants/rs53576", "/index.html"},
      {"/_app/immutable/missing.js", "/index.html"},
      {"/INDEX.HTML", "/index.html"},  // paths are case-sensitive: fallback
  };
  for (const auto& c : cases) EXPECT_EQ(table.serve(c.request), c.served) << c.request;
}

TEST(Assets, NothingWithoutAnEntryPage) {
  const Table table({"/app.js"});
  EXPECT_EQ(table.serve("/app.js"), "/app.js");
  EXPECT_EQ(table.serve("/dashboard"), "(none)");
  // An empty table must give a null pointer, not a read past its end.
  EXPECT_EQ(find_asset({}, "/index.html"), nullptr);
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/entry/app.Znw81osT.js", "text/javascript; charset=utf-8"},
      {"/voice-worklet.js", "text/javascript; charset=utf-8"},
      {"/_app/immutable/assets/0.CSS", "text/css; charset=utf-8"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/_app/version.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/logo.svg", "image/svg+xml"},
      {"/icons/128x128.png", "image/png"},
      {"/fonts/inter-latin-400.woff2", "font/woff2"},
      {"/models/vad.wasm", "application/wasm"},
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/LICENSE", "application/octet-stream"},
      {"/data.bin", "application/octet-stream"},
      {"/.hidden/file", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},  // the extension is the file name's
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Assets, DecompressRefusesDamagedData) {
  const std::string original(5000, 'a');
  const std::string packed = brotli(original);
  // The copies made below share this view of packed, so each case changes one field and leaves the
  // data itself alone.
  EmbeddedAsset asset{"/a.txt",
                      {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()},
                      original.size()};
  EXPECT_EQ(decompress_asset(asset), original);

  EmbeddedAsset too_short = asset;  // recorded size smaller than the data: no overrun, no result
  too_short.size = 100;
  EXPECT_EQ(decompress_asset(too_short), std::nullopt);
  EmbeddedAsset too_long = asset;
  // The stream decodes without error to 5,000 bytes; only the comparison with the recorded 6,000
  // refuses it.
  too_long.size = 6000;
  EXPECT_EQ(decompress_asset(too_long), std::nullopt);
  EmbeddedAsset truncated = asset;
  // With half the stream the decoder runs out of input before the end, so it does not report
  // success.
  truncated.brotli = truncated.brotli.first(packed.size() / 2);
  EXPECT_EQ(decompress_asset(truncated), std::nullopt);
}

// The table compiled into the shell holds exactly the files of the folder it was made from,
// sorted, each decompressing to the file's bytes.
TEST(Assets, EmbeddedTableMatchesItsFolder) {
  namespace fs = std::filesystem;
  // A macro that the build has to define as the folder the embedded table was made from.
  const fs::path root = KESTO_UI_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, and the paths are rewritten with a leading slash and forward
    // slashes to match the form used in the table.
    if (e.is_regular_file())
      on_disk.insert("/" + e.path().lexically_relative(root).generic_string());
  }
  const auto table = embedded_ui();
  ASSERT_FALSE(table.empty());
  // The same byte order that the binary search in find_asset relies on.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  std::set<std::string> embedded;
  for (const EmbeddedAsset& asset : table) {
    embedded.insert(std::string(asset.path));
    // The leading slash is dropped because joining an absolute path to root would discard root.
    std::ifstream in(root / std::string(asset.path.substr(1)), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(decompress_asset(asset), bytes) << asset.path;
  }
  // Comparing whole sets finds both a file missing from the table and an entry with no file behind
  // it.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_NE(find_asset(table, "/index.html"), nullptr);
}

}  // namespace
}  // namespace kesto::desktop
