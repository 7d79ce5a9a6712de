/*
 * Checks the replacement of files on a real temporary folder: content, mode and leftovers after
 * success, and an untouched target after failure. Leftovers are found by counting the folder's
 * entries.
 */
#include "files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tempdir.h"

namespace kesto::files {
namespace {

using testing::TempDir;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts the names directly in the folder, hidden ones included, so a forgotten ".name.XXXXXX"
// file would show up.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(ReplaceFile, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "local_config.json";
  replace_file(target, "first");
  EXPECT_EQ(read(target), "first");
  std::ofstream(target, std::ios::app) << " and more";  // a longer old content is fully replaced
  // The length 5 is given because the data contains a zero byte; without it the string would end
  // after "new".
  replace_file(target, std::string("new\0x", 5));
  EXPECT_EQ(read(target), std::string("new\0x", 5));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
  // Empty data is valid and leaves an empty file.
  replace_file(target, "");
  EXPECT_EQ(read(target), "");
}

TEST(ReplaceFile, FailureNamesThePathAndLeavesTargetAndFolderAsTheyWere) {
  TempDir dir;
  // A folder stands where the file should go: the rename fails.
  const auto target = dir / "refGene.txt.gz";
  std::filesystem::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  // Caught by hand, since the message has to be examined: it must name the target, not the
  // temporary file.
  try {
    replace_file(target, "table");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind

  // The folder does not exist.
  EXPECT_THROW(replace_file(dir / "missing" / "x.json", "x"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace kesto::files
