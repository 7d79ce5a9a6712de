// What an import hands over (counts, gene list) against what the store reads for the same records,
// when it is kept, and the kept counts against a store that fails.
#include <gtest/gtest.h>

#include "api/genome_figures.h"
#include "settings.h"
#include "store/engine.h"
#include "store/repository.h"
#include "tempdir.h"

namespace kesto::api {
namespace {

using kesto::testing::TempDir;

class GenomeFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    reset_settings_for_tests();
    store::init_db(get_settings()->db_path(), std::nullopt, std::nullopt);
  }
  void TearDown() override {
    store::close_db();
    reset_settings_for_tests();
  }

  TempDir home_;
  AnnotationJob job_;
  GeneTableFetch fetch_{job_};
  SnpediaPrefetch snpedia_;
  const GeneWork genes_{job_, fetch_, snpedia_};
};

// Symbols in mixed case, empty and missing genes, one symbol on two chromosomes, and chromosome
// names whose text order is not their number order.
std::vector<store::Variant> tricky_records() {
  return {
      {"rs1", "1", 100, "AA", "apoe"},   {"rs2", "1", 200, "AG", "APOE"},
      {"rs3", "10", 50, "CC", "Tcf7l2"}, {"rs4", "2", 70, "TT", std::nullopt},
      {"rs5", "2", 80, "GG", ""},        {"rs6", "X", 90, "A", "MAOA"},
      {"rs7", "MT", 10, "G", "MT-ND1"},  {"rs8", "10", 60, "CT", "APOE"},
      {"rs9", "2", 75, "AC", "b4galt1"}, {"i10", "2", 76, "--", "ACADM"},
  };
}

TEST_F(GenomeFigures, AnImportsFiguresAreTheOnesTheStoreReads) {
  const auto records = tricky_records();
  const auto handed_over = figures_of(records);
  ASSERT_EQ(store::replace_genome("g.txt", records), static_cast<std::int64_t>(records.size()));
  EXPECT_EQ(handed_over.counts.total, store::count_variants());
  EXPECT_EQ(handed_over.counts.by_chrom, store::count_by_chrom());
  const auto read = store::list_all_genes();
  ASSERT_EQ(handed_over.genes.size(), read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(handed_over.genes[i].gene, read[i].gene) << i;
    EXPECT_EQ(handed_over.genes[i].chrom, read[i].chrom) << i;
    EXPECT_EQ(handed_over.genes[i].variant_count, read[i].variant_count) << i;
  }
}

// Figures handed over are kept only for the genome they describe: the file just stored, with
// every record in it. Figures of other records make the difference visible.
TEST_F(GenomeFigures, AnImportsFiguresAreKeptOnlyForItsOwnGenome) {
  const std::vector<store::Variant> other = {{"rs1", "5", 1, "AA", "ZZZ"},
                                             {"rs2", "5", 2, "AA", "ZZZ"}};
  ASSERT_EQ(store::replace_genome("g.txt", tricky_records()), 10);
  keep_import_figures("local", "another.txt", 2, genes_.state(), figures_of(other), genes_);
  EXPECT_EQ(genome_counts(*store::latest_genome_meta())->total, 10) << "another file's figures";
  EXPECT_EQ(gene_list("local", genes_)->size(), store::list_all_genes().size());

  ASSERT_EQ(store::replace_genome("h.txt", tricky_records()), 10);
  keep_import_figures("local", "h.txt", 10, genes_.state(), figures_of(other), genes_);
  EXPECT_EQ(genome_counts(*store::latest_genome_meta())->total, 10) << "not every record stored";

  ASSERT_EQ(store::replace_genome("i.txt", other), 2);
  auto handed_over = figures_of(other);
  handed_over.genes.at(0).variant_count = 99;  // as if read by the import, not the store
  keep_import_figures("local", "i.txt", 2, genes_.state(), std::move(handed_over), genes_);
  EXPECT_EQ(gene_list("local", genes_)->at(0).variant_count, 99) << "the import's list is served";
}

TEST_F(GenomeFigures, CountsAreTheStoresAndAreKeptPerGenome) {
  ASSERT_EQ(store::replace_genome("g.txt", tricky_records()), 10);
  auto genome = store::latest_genome_meta();
  ASSERT_TRUE(genome);
  auto counts = genome_counts(*genome);
  EXPECT_EQ(counts->total, store::count_variants());
  EXPECT_EQ(counts->by_chrom, store::count_by_chrom(genome->id));
  EXPECT_EQ(genome_counts(*genome), counts) << "read once, then kept";

  // A new import is a new genome, whatever its id: its counts are its own.
  ASSERT_EQ(store::replace_genome("h.txt", {{"rs1", "3", 1, "AA", std::nullopt}}), 1);
  auto next = store::latest_genome_meta();
  ASSERT_TRUE(next);
  EXPECT_EQ(genome_counts(*next)->total, 1);
  EXPECT_EQ(genome_counts(*next)->by_chrom, (std::map<std::string, std::int64_t>{{"3", 1}}));
}

TEST_F(GenomeFigures, AFailedReadIsNotKept) {
  ASSERT_EQ(store::replace_genome("g.txt", tricky_records()), 10);
  auto genome = store::latest_genome_meta();
  ASSERT_TRUE(genome);
  store::close_db();
  EXPECT_ANY_THROW(genome_counts(*genome));
  store::init_db(get_settings()->db_path(), std::nullopt, std::nullopt);
  EXPECT_EQ(genome_counts(*genome)->total, 10) << "the next request reads again";
}

}  // namespace
}  // namespace kesto::api
