// The response cache on real SQLite / SQLCipher files: entries and expiry, and privacy — the file
// follows the store's encryption, closes while the store is locked and never keeps a plain copy
// beside an encrypted store.
#include "enrich/response_cache.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "store/engine.h"
#include "tempdir.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;
using kesto::testing::TempDir;

const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Cache : public ::testing::Test {
 protected:
  // The cache asks this for its access before every use, as it asks the store in the service.
  CacheAccess access_;
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "cache" / "responses.sqlite";
  ResponseCache cache_{file_, [this] { return access_; }};
};

TEST_F(Cache, EntriesAbsencesAndExpiry) {
  double clock = 1'000'000;
  cache_.set_clock_for_tests([&] { return clock; });
  cache_.set("snpedia:rs1", Json{{"rsid", "rs1"}}, std::chrono::seconds(60));
  cache_.set("snpedia:rs2", nullptr, std::chrono::seconds(60));
  EXPECT_EQ(cache_.get("snpedia:rs1"), (Json{{"rsid", "rs1"}}));
  auto absence = cache_.get("snpedia:rs2");
  ASSERT_TRUE(absence.has_value()) << "a known absence is a hit";
  EXPECT_TRUE(absence->is_null());
  EXPECT_FALSE(cache_.get("snpedia:rs3").has_value());
  cache_.set("snpedia:rs1", Json{{"rsid", "rs1"}, {"v", 2}}, std::chrono::seconds(60));
  EXPECT_EQ((*cache_.get("snpedia:rs1"))["v"], 2) << "a second write replaces the first";
  clock += 61;
  EXPECT_FALSE(cache_.get("snpedia:rs1").has_value());
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Cache, EncryptedWithTheStoreAndClosedWhileLocked) {
  // A plain cache from before encryption was enabled.
  cache_.set("snpedia:rs429358", Json{{"rsid", "rs429358"}}, std::chrono::hours(1));
  ASSERT_TRUE(store::is_plaintext_sqlite(file_));

  // The store is encrypted: the plain copy is gone, never left beside it.
  access_ = {.available = true, .key_hex = KEY_A};
  EXPECT_FALSE(cache_.get("snpedia:rs429358").has_value())
      << "plain entries were carried into the clear";
  cache_.set("clinvar:rs80357906", Json{{"rsid", "rs80357906"}}, std::chrono::hours(1));
  EXPECT_TRUE(cache_.get("clinvar:rs80357906").has_value());
  cache_.close();
  EXPECT_FALSE(store::is_plaintext_sqlite(file_));
  for (const char* suffix : {"", "-wal"}) {
    const std::string content = bytes_of(file_.string() + suffix);
    EXPECT_EQ(content.find("rs80357906"), std::string::npos)
        << "a looked-up marker is readable in " << suffix;
    EXPECT_EQ(content.find("rs429358"), std::string::npos) << suffix;
  }

  // Locked: nothing is read or written.
  access_ = {.available = false};
  EXPECT_FALSE(cache_.get("clinvar:rs80357906").has_value());
  cache_.set("clinvar:rs1", Json::array(), std::chrono::hours(1));

  // Unlocked with the same key: the entries are back; what was "written" while locked is not.
  access_ = {.available = true, .key_hex = KEY_A};
  EXPECT_TRUE(cache_.get("clinvar:rs80357906").has_value());
  EXPECT_FALSE(cache_.get("clinvar:rs1").has_value());

  // A new passphrase gives a new key: the old file cannot be read and is started anew.
  access_ = {.available = true, .key_hex = KEY_B};
  EXPECT_FALSE(cache_.get("clinvar:rs80357906").has_value());
  cache_.set("clinvar:rs2", Json::array(), std::chrono::hours(1));
  EXPECT_TRUE(cache_.get("clinvar:rs2").has_value());

  // Back to a plain store (all data deleted, then used again without a passphrase).
  access_ = {};
  EXPECT_FALSE(cache_.get("clinvar:rs2").has_value());
  cache_.set("clinvar:rs3", Json::array(), std::chrono::hours(1));
  EXPECT_TRUE(cache_.get("clinvar:rs3").has_value());
}

TEST_F(Cache, ClearRemovesTheFile) {
  cache_.set("pubmed:APOE", Json::array({Json{{"pmid", "1"}}}), std::chrono::hours(1));
  cache_.clear();
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  EXPECT_FALSE(cache_.get("pubmed:APOE").has_value());
}

}  // namespace
}  // namespace kesto::enrich
