// The import operation without HTTP: what it stores and answers for plain, compressed and damaged
// exports, when it gives the uploaded bytes back, and the refusals it words.
#include "api/genome_import.h"

#include <gtest/gtest.h>

#include "archive_gen.h"
#include "genome_gen.h"
#include "settings.h"
#include "store/engine.h"
#include "store/repository.h"
#include "tempdir.h"

namespace kesto::api {
namespace {

using kesto::testing::TempDir;

// Each test gets its own home directory and its own database in it. Uploads go through import(),
// whose release callback only counts, so a test can check both what was stored and when the bytes
// were given back.
class GenomeImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // HOME must already point at the temporary directory here, because the settings, and with them
    // the database path, are loaded anew after this reset.
    reset_settings_for_tests();
    // The annotation job an import may ask for finds no table here, and reaches nothing outside;
    // nor does the SNPedia fetch that follows an import, which stays off.
    update_settings({{"refgene_url", "http://127.0.0.1:9/refGene.txt.gz"},
                     {"snpedia_api_url", "http://127.0.0.1:9/api.php"},
                     {"snpedia_prefetch", false}});
    store::init_db(get_settings()->db_path(), std::nullopt, std::nullopt);
  }
  void TearDown() override {
    // An import may have asked for background work, so that work is stopped before the database
    // and the settings it may use go away.
    genes_.stop(std::chrono::seconds(10));
    store::close_db();
    reset_settings_for_tests();
  }

  // Imports `data` as `filename`, counting how often the bytes were given back.
  ImportResult import(const std::string& data, std::optional<std::string> filename) {
    // The upload only views `data`, so the caller's string must live until the call returns; the
    // callback frees nothing.
    return import_genome({.user = "local",
                          .filename = std::move(filename),
                          .data = data,
                          .release = [this] { ++released_; }},
                         genes_);
  }

  TempDir home_;
  // The order of these members matters: fetch_ is built from job_, and genes_ from all three, and
  // destruction runs in reverse, so genes_ goes first.
  AnnotationJob job_;
  GeneTableFetch fetch_{job_};
  SnpediaPrefetch snpedia_;
  const GeneWork genes_{job_, fetch_, snpedia_};
  int released_ = 0;
};

TEST_F(GenomeImport, PlainAndCompressedExportsReplaceTheGenome) {
  const std::string plain = testing::generate_export({.markers = 300, .seed = 7});
  struct Case {
    const char* name;
    std::string data;
    const char* filename;
  } cases[] = {
      {"plain", plain, "genome.txt"},
      {"gzip", testing::gzip_text(plain), "genome.txt.gz"},
      {"zip", testing::zip_archive({{.name = "genome.txt", .data = plain}}), "export.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    released_ = 0;
    const ImportResult r = import(c.data, c.filename);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.source, "23andme");
    EXPECT_EQ(r.filename, c.filename);
    EXPECT_EQ(r.inserted, store::count_variants());
    // Without a floor, the comparison with the store above would also pass for an import that kept
    // next to nothing.
    EXPECT_GT(r.inserted, 250);
    // A packed file is released after unpacking and a plain one after parsing. The packed cases
    // reach the second release point as well, where the import's own flag keeps the count at 1.
    EXPECT_EQ(released_, 1) << "the bytes are given back once";
    auto genome = store::latest_genome_meta("local");
    ASSERT_TRUE(genome);
    EXPECT_EQ(genome->filename, c.filename);
  }
}

TEST_F(GenomeImport, InvalidTextIsRepairedAndAMissingNameIsStoredAsUnknown) {
  std::string data = testing::generate_export({.markers = 50, .seed = 3});
  // 0xFF and 0xFE never occur in UTF-8, and 0xC3 opens a two-byte sequence that the newline after
  // it cuts short, so both impossible and truncated bytes are repaired.
  data.insert(data.find('\n'), "\xff\xfe caf\xc3");  // in the header's first comment line
  const ImportResult r = import(data, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.filename, "unknown.txt");
  EXPECT_EQ(store::latest_genome_meta("local")->filename, "unknown.txt");
}

TEST_F(GenomeImport, RefusalsSayWhyAndLeaveTheStoredGenome) {
  ASSERT_TRUE(import(testing::generate_export({.markers = 40, .seed = 1}), "first.txt").ok());
  const std::int64_t stored = store::count_variants();
  // The first two end after parsing, for want of variants. The last expands to 64 << 20 =
  // 67,108,864 zero bytes and is stopped while unpacking, before any text is parsed.
  struct Case {
    const char* name;
    std::string data;
    ImportOutcome outcome;
    const char* message_part;
  } cases[] = {
      {"not an export", "hello\nworld\n", ImportOutcome::unreadable, "no valid variants found"},
      {"empty", "", ImportOutcome::unreadable, "no valid variants found"},
      {"bomb", testing::gzip_zeros(std::size_t{64} << 20), ImportOutcome::too_large, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportResult r = import(c.data, "second.txt");
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_FALSE(r.message.empty());
    // An empty message_part is found at position 0 of any string, so for the bomb only the check
    // above says something about the message.
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    EXPECT_EQ(store::count_variants(), stored);
    EXPECT_EQ(store::latest_genome_meta("local")->filename, "first.txt");
  }
}

TEST_F(GenomeImport, TheReferenceGenomeIsStoredUnderItsOwnName) {
  const ImportResult r = load_reference_genome("local", "female", genes_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.filename, "reference_genome_female.txt");
  EXPECT_EQ(r.inserted, store::count_variants());
  EXPECT_EQ(store::latest_genome_meta("local")->source, "reference");
}

}  // namespace
}  // namespace kesto::api
