/*
 * Checks the generated rows from outside, through `generate_reference_rows` alone. The first test
 * covers what depends on the sex: row totals, the order of the chromosome blocks, and which rows
 * carry a gene. The second looks up single markers by rsid to confirm that table values arrive
 * unchanged. Totals and indices are written as plain numbers, so adding or moving a marker means
 * updating them here.
 */
#include "parser/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kesto::parser {
namespace {

// The pointer leads into the caller's vector and holds only while that vector lives unchanged; an
// absent rsid gives `nullptr`.
const store::Variant* find(const std::vector<store::Variant>& rows, std::string_view rsid) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.rsid == rsid; });
  return it == rows.end() ? nullptr : &*it;
}

// `count_if` returns a signed count; the cast lets it be compared with unsigned literals such as
// `6u`.
std::size_t count_chrom(const std::vector<store::Variant>& rows, std::string_view chrom) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.chrom == chrom; }));
}

TEST(ReferenceGenome, MaleAndFemaleRows) {
  const auto male = generate_reference_rows("male");
  const auto female = generate_reference_rows("female");
  // The sizes are asserted, not just expected, because the fixed indices below would run past the
  // end of a shorter list.
  ASSERT_EQ(male.size(), 108u);
  ASSERT_EQ(female.size(), 102u);
  // Whole lists are compared, so every field and the order must agree, not only the size.
  EXPECT_EQ(generate_reference_rows("MALE"), male);
  EXPECT_EQ(generate_reference_rows("other"), female);
  EXPECT_EQ(generate_reference_rows(""), female);

  // Order: autosomes in table order, X, Y (male only), MT last.
  EXPECT_EQ(male.front(), (store::Variant{"rs429358", "19", 45411941, "CT", "APOE"}));
  EXPECT_EQ(male[90], (store::Variant{"rs9786154", "6", 26250918, "CC", "C6orf10"}));
  // Index 91 is the first X row, straight after autosomal rows 0 to 90, and shows one letter for a
  // male against two for a female.
  EXPECT_EQ(male[91], (store::Variant{"rs6323", "X", 43505202, "G", "MAOA"}));
  EXPECT_EQ(female[91], (store::Variant{"rs6323", "X", 43505202, "GG", "MAOA"}));
  EXPECT_EQ(male[99], (store::Variant{"rs9786522", "Y", 2655180, "A", std::nullopt}));
  EXPECT_EQ(count_chrom(male, "Y"), 6u);
  EXPECT_EQ(count_chrom(female, "Y"), 0u);
  EXPECT_EQ(count_chrom(male, "X"), 8u);
  for (const auto* rows : {&male, &female}) {
    // Guards the `end() - 3` below, which needs at least three rows.
    ASSERT_GE(rows->size(), 3u);
    const auto tail = std::vector<store::Variant>(rows->end() - 3, rows->end());
    EXPECT_EQ(tail[0], (store::Variant{"rs28357980", "MT", 7028, "C", std::nullopt}));
    EXPECT_EQ(tail[1], (store::Variant{"rs2853826", "MT", 16519, "C", std::nullopt}));
    EXPECT_EQ(tail[2], (store::Variant{"rs28358280", "MT", 11719, "G", std::nullopt}));
  }
  // Every autosomal and X row has its gene; Y and MT rows have none.
  for (const auto& r : male)
    EXPECT_EQ(r.gene.has_value(), r.chrom != "Y" && r.chrom != "MT") << r.rsid;
  // A set drops duplicates, so equal sizes prove that no rsid occurs twice. The male list is used
  // because it draws on all four tables.
  std::set<std::string> ids;
  for (const auto& r : male) ids.insert(r.rsid);
  EXPECT_EQ(ids.size(), male.size());
}

TEST(ReferenceGenome, GenotypesAndGenesAsWritten) {
  const auto rows = generate_reference_rows("female");
  EXPECT_EQ(find(rows, "rs1799752")->genotype, "DD");
  EXPECT_EQ(find(rows, "rs4795541")->genotype, "LL");
  EXPECT_EQ(find(rows, "rs429358")->genotype, "CT");  // not "C;T"
  EXPECT_EQ(find(rows, "rs1800497")->gene, "ANKK1");
  EXPECT_EQ(find(rows, "rs9786154")->gene, "C6orf10");
  // Two markers at the same position are both kept.
  EXPECT_EQ(find(rows, "rs4244285")->position, 96521657);
  EXPECT_EQ(find(rows, "rs12248560")->position, 96521657);
  EXPECT_EQ(find(rows, "rs4244285")->chrom, "10");
}

}  // namespace
}  // namespace kesto::parser
