#include "parser/chromosome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesto::parser {
namespace {

TEST(Chromosome, OneSpellingForEveryExportAndTheGeneTable) {
  struct Case {
    std::string code;
    std::string canonical;
    int rank;
  };
  const std::vector<Case> cases = {
      {"1", "1", 0},
      {"22", "22", 21},
      {"chr7", "7", 6},
      {"CHR19", "19", 18},
      {"cHrX", "X", 22},
      {" x\t", "X", 22},
      {"y", "Y", 23},
      {"mt", "MT", 24},
      {"M", "MT", 24},
      {"m", "MT", 24},
      {"chrM", "MT", 24},
      {"chrMT", "MT", 24},
      // The numeric codes of AncestryDNA and several CSV layouts.
      {"23", "X", 22},
      {"24", "Y", 23},
      {"25", "X", 22},  // the pseudo-autosomal region
      {"XY", "X", 22},
      {"26", "MT", 24},
      // Alternate contigs of the gene table keep their name.
      {"chr6_apd_hap1", "6_APD_HAP1", -1},
      {"chrUn_gl000220", "UN_GL000220", -1},
      // Only one leading "chr" goes, and only with something after it.
      {"chrchr2", "CHR2", -1},
      {"chr", "CHR", -1},
      {"19chr", "19CHR", -1},
      // What is no chromosome stays what it is.
      {"--", "--", -1},
      {"0", "0", -1},
      {"27", "27", -1},
      {"01", "01", -1},
      {"", "", -1},
      {"   ", "", -1},
  };
  for (const auto& c : cases) {
    const std::string got = canonical_chromosome(c.code);
    EXPECT_EQ(got, c.canonical) << "'" << c.code << "'";
    EXPECT_EQ(chromosome_rank(got), c.rank) << "'" << c.code << "'";
  }
}

TEST(Chromosome, TheBufferFormRefusesWhatDoesNotFit) {
  char buf[4];
  EXPECT_EQ(canonical_chromosome_into("chrM", buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "MT");
  EXPECT_EQ(canonical_chromosome_into("M", buf, 1), 0u) << "MT needs two characters";
  EXPECT_EQ(canonical_chromosome_into("chr6_apd_hap1", buf, sizeof buf), 0u);
  EXPECT_EQ(canonical_chromosome_into("", buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace kesto::parser
