/*
 * Turns store rows into listing entries, each a variant paired with the fields read from its
 * SNPedia payload. In position order the store does the paging and the total is obtained
 * separately. In magnitude order the matching rows are read whole, ranked in memory and cut to the
 * page, because the sort key exists only once a payload has been parsed. Tags take their own path:
 * gathered for the marker, then for its gene, and merged.
 */
#include "api/variant_listing.h"

#include <algorithm>
#include <limits>

#include "api/genome_figures.h"
#include "enrich/snpedia.h"

namespace kesto::api {

std::vector<RankedVariant> rank_by_magnitude(const std::vector<store::VariantWithPayload>& rows) {
  std::vector<RankedVariant> ranked;
  for (const auto& row : rows) {
    if (!row.snpedia_payload) continue;
    auto fields = enrich::snpedia_fields(*row.snpedia_payload, row.variant.genotype);
    if (fields.magnitude) ranked.push_back({row.variant, std::move(fields)});
  }
  // The comparator dereferences both magnitudes unchecked, which holds because the loop above
  // admits only rows that have one. A magnitude of 0 counts as having one.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedVariant& a, const RankedVariant& b) {
                     if (*a.fields.magnitude != *b.fields.magnitude)
                       return *a.fields.magnitude > *b.fields.magnitude;
                     if (a.variant.chrom != b.variant.chrom)
                       return a.variant.chrom < b.variant.chrom;
                     return a.variant.position < b.variant.position;
                   });
  return ranked;
}

VariantPage variant_page(const store::VariantQuery& q, VariantOrder order) {
  VariantPage page;
  if (order == VariantOrder::magnitude) {
    // Only markers whose SNPedia entry the caller looked up can rank: a small part of a
    // genome, read whole.
    store::VariantQuery cached = q;
    cached.snpedia_only = true;
    // The caller's limit and offset are applied after ranking; a page cut by the store would hold
    // the wrong rows. The other filters in q carry over.
    cached.limit = std::numeric_limits<std::int64_t>::max();
    cached.offset = 0;
    auto ranked = rank_by_magnitude(store::list_variants_with_payload(cached));
    page.total = static_cast<std::int64_t>(ranked.size());
    // Both ends are clamped to the ranked size. With 7 ranked, offset 5 and limit 5 give the range
    // 5 to 7; offset 10 gives 7 to 7, an empty page whose total is still 7.
    const auto from = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(q.offset));
    const auto to = std::min<std::size_t>(ranked.size(), from + static_cast<std::size_t>(q.limit));
    page.variants.assign(
        std::make_move_iterator(ranked.begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(ranked.begin() + static_cast<std::ptrdiff_t>(to)));
    return page;
  }
  for (auto& row : store::list_variants_with_payload(q)) {
    auto fields = row.snpedia_payload
                      ? enrich::snpedia_fields(*row.snpedia_payload, row.variant.genotype)
                      : enrich::SnpediaFields{};
    page.variants.push_back({std::move(row.variant), std::move(fields)});
  }
  // Without a gene or marker filter the total is the genome's (or one chromosome's)
  // count, kept per genome; with one, the filter's rows are counted.
  const auto genome =
      q.gene || q.rsid || q.annotated_only ? std::nullopt : store::latest_genome_meta(q.user_id);
  // Empty either because a filter is set or because the user has no genome; both cases count rows.
  if (genome) {
    const auto counts = genome_counts(*genome);
    if (!q.chrom) {
      page.total = counts->total;
    } else if (auto n = counts->by_chrom.find(*q.chrom); n != counts->by_chrom.end()) {
      // A chromosome absent from the counts leaves the total at 0.
      page.total = n->second;
    }
  } else {
    page.total = store::count_variants_matching(q);
  }
  return page;
}

std::vector<store::Tag> marker_tags(const store::Variant& variant) {
  std::vector<store::Tag> tags = store::get_tags_for_variant(variant.rsid);
  if (variant.gene && !variant.gene->empty()) {
    for (auto& t : store::get_tags_for_gene(*variant.gene)) tags.push_back(std::move(t));
  }
  std::vector<store::Tag> unique;
  for (auto& t : tags) {
    bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const auto& u) { return u.slug == t.slug; });
    // The first tag with a slug is kept, so the marker's tag wins over its gene's.
    if (!seen) unique.push_back(std::move(t));
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  return unique;
}

}  // namespace kesto::api
