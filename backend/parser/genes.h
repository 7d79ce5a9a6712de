// Gene lookup for the parsers: the reference gene index once it is loaded, and until then a
// built-in list of 41 notable gene regions (GRCh37). Parsing never loads the index itself.
//
// Thread-safe and lock-free: the fallback list is constant, and the index is read through its
// own lock-free lookups (enrich/gene_annotator.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enrich/gene_annotator.h"

namespace kesto::parser {

// One region of the fallback list: first and last base, one-based inclusive.
struct GeneRegion {
  std::string_view chrom;
  std::int64_t start;
  std::int64_t end;
  std::string_view gene;
};

// The 41 regions, in the order they are listed (not sorted).
extern const GeneRegion NOTABLE[41];

// The gene of a position from the fallback list alone: the chromosome is upper-cased with every
// "CHR" removed, then only the last region (by start) that starts at or before the position is
// examined. Empty view for none. Views point into constant data.
std::string_view fallback_gene(std::string_view chrom, std::int64_t position);

// The parsers' lookup against an explicit index: `annotator.annotate` once it is loaded, the
// fallback list before. Empty view for none; a view into the index or constant data.
std::string_view gene_view(const enrich::GeneAnnotator& annotator, std::string_view chrom,
                           std::int64_t position);

// The same against the process-wide index (`enrich::get_annotator()`).
std::optional<std::string> gene_for_position(std::string_view chrom, std::int64_t position);

}  // namespace kesto::parser
