/*
 * Checks the ranking on hand-built rows whose payloads cover a number, a number written as text,
 * other text, no JSON and no payload at all.
 */
#include "api/variant_rank.h"

#include <gtest/gtest.h>

namespace kesto::api {
namespace {

// The genotype is the same in each row, so only payload, chromosome and position can affect the
// order.
store::VariantWithPayload row(const char* rsid, const char* chrom, std::int64_t position,
                              std::optional<std::string> payload) {
  return {store::Variant{rsid, chrom, position, "A;G", std::nullopt}, std::move(payload)};
}

TEST(RankByMagnitude, LargestFirstThenChromosomeAsTextAndPositionOnlyEntriesWithANumber) {
  std::vector<store::VariantWithPayload> rows = {
      row("rs10", "10", 500, R"({"magnitude": 2.5})"),
      row("rsx", "X", 10, R"({"magnitude": "3"})"),
      row("rs1a", "1", 50, R"({"magnitude": 2.5})"),
      row("rs1b", "1", 900, R"({"magnitude": "high"})"),  // no number: does not rank
      row("rs2", "2", 100, std::nullopt),                 // no entry
      row("rs9", "9", 100, "not json"),
      row("rs0", "1", 10, R"({"magnitude": 0})"),
  };
  // "3" given as text leads, the 2.5 tie puts chromosome "1" before "10", and 0 still ranks, last.
  std::vector<std::string> order;
  for (const auto& r : rank_by_magnitude(rows)) order.push_back(r.variant.rsid);
  EXPECT_EQ(order, (std::vector<std::string>{"rsx", "rs1a", "rs10", "rs0"}));
  EXPECT_EQ(rank_by_magnitude(rows).front().fields.magnitude, 3.0);
  EXPECT_TRUE(rank_by_magnitude({}).empty());
}

}  // namespace
}  // namespace kesto::api
