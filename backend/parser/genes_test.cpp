#include "parser/genes.h"

#include <gtest/gtest.h>

#include <set>

namespace kesto::parser {
namespace {

TEST(FallbackGenes, Lookups) {
  struct Case {
    const char* chrom;
    std::int64_t position;
    const char* gene;  // "" for none
  };
  const std::vector<Case> cases = {
      {"19", 45411941, "APOE"},
      {"19", 45409039, "APOE"},  // first base
      {"19", 45412650, "APOE"},  // last base
      {"19", 45409038, ""},
      {"19", 45412651, ""},
      {"chr19", 45411941, "APOE"},
      {"CHR19", 45411941, "APOE"},
      {"cHr19", 45411941, "APOE"},
      {"19chr", 45411941, ""},  // only a leading "chr" is a prefix
      {" 19 ", 45411941, "APOE"},
      // IFNL4 (39732304..39737194) starts before IFNL3 (39733990..39788264): only the region
      // that starts last at or before the position is examined.
      {"19", 39733000, "IFNL4"},
      {"19", 39733990, "IFNL3"},
      {"19", 39735000, "IFNL3"},
      {"19", 39732303, ""},
      {"x", 43600000, "MAOA"},
      {"X", 43515508, ""},
      {"7", 117200000, "CFTR"},
      {"Y", 100, ""},
      {"MT", 100, ""},
      {"", 100, ""},
      {"1", 0, ""},
      {"1", -5, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fallback_gene(c.chrom, c.position), c.gene) << c.chrom << ":" << c.position;
}

TEST(FallbackGenes, ListHasFortyOneDistinctRegions) {
  std::set<std::string_view> genes;
  for (const auto& r : NOTABLE) {
    genes.insert(r.gene);
    EXPECT_LE(r.start, r.end) << r.gene;
  }
  EXPECT_EQ(genes.size(), 41u);
}

}  // namespace
}  // namespace kesto::parser
