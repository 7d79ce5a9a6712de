#include "api/gene_lookup.h"

#include <gtest/gtest.h>

#include "genome_gen.h"
#include "parser/genome_parser.h"
#include "tempdir.h"

namespace kesto::api {
namespace {

TEST(ImportGeneLookup, TheBuiltInListUntilTheIndexIsLoadedThenTheIndexAlone) {
  const std::string text =
      "rs429358\t19\t45411941\tCT\n"
      "rs1\tchr19\t39733000\tAA\n"
      "rs3\t5\t100\tAA\n";
  enrich::GeneAnnotator index;
  const parser::GeneLookup genes = import_gene_lookup(index);
  auto before = parser::parse_genome(text, genes);
  ASSERT_EQ(before.variants.size(), 3u);
  EXPECT_EQ(before.variants[0].gene, "APOE");
  EXPECT_EQ(before.variants[1].gene, "IFNL4");
  EXPECT_EQ(before.variants[2].gene, std::nullopt);

  // Once the index is loaded it answers alone (the list is not consulted), through the same lookup.
  testing::TempDir dir;
  testing::write_file(
      dir / "t.gz",
      testing::gzip_text(testing::refgene_line({"NM_1", "chr5", '+', 50, 150, "FIVE", 1})));
  index.load_file(dir / "t.gz");
  auto after = parser::parse_genome(text, genes);
  EXPECT_EQ(after.variants[0].gene, std::nullopt);
  EXPECT_EQ(after.variants[1].gene, std::nullopt);
  EXPECT_EQ(after.variants[2].gene, "FIVE");
}

TEST(ImportGeneLookup, TheProcessWideIndexByDefault) {
  // This test program never loads the process-wide index.
  ASSERT_FALSE(enrich::get_annotator().loaded());
  const parser::GeneLookup genes = import_gene_lookup();
  EXPECT_EQ(genes("19", 45411941), "APOE");
  EXPECT_EQ(genes("19", 1), "");
}

}  // namespace
}  // namespace kesto::api
