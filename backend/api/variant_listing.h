// What the variant screens read, below their handlers: one page of the user's variants with the
// total it is a page of, and the tags of one marker.
#pragma once

#include <cstdint>
#include <vector>

#include "api/variant_rank.h"
#include "store/knowledge.h"
#include "store/repository.h"

namespace kesto::api {

enum class VariantOrder { position, magnitude };

struct VariantPage {
  std::vector<RankedVariant> variants;  // with the fields of their SNPedia entry, when cached
  std::int64_t total = 0;
};

// The page `q.offset`, `q.limit` of the listing. By position: the store's order; without a gene
// or marker filter the total is the genome's (or one chromosome's) count, kept per genome, and
// with one the filter's rows are counted. By magnitude: only the markers whose SNPedia entry the
// caller looked up can rank (rank_by_magnitude), and the total counts those that rank.
VariantPage variant_page(const store::VariantQuery& q, VariantOrder order);

// The tags of the marker and of its gene, each slug once (the marker's own first), ordered by
// label.
std::vector<store::Tag> marker_tags(const store::Variant& variant);

}  // namespace kesto::api
