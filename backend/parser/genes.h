// Gene lookup for the parsers. The parsers name a record's gene through a `GeneLookup` that the
// caller supplies (the reference index once it is loaded, for instance); the built-in list of 41
// notable gene regions (GRCh37) is the lookup that needs nothing else. Parsing never loads an
// index itself. The list is constant, so its lookup is safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kesto::parser {

// The gene at a one-based position of a chromosome (its code in the one spelling of
// parser/chromosome.h), or an empty view for none. The view must stay valid until the parse that
// asked has returned.
using GeneLookup = std::function<std::string_view(std::string_view chrom, std::int64_t position)>;

// One region of the fallback list: first and last base, one-based inclusive.
struct GeneRegion {
  std::string_view chrom;
  std::int64_t start;
  std::int64_t end;
  std::string_view gene;
};

// The 41 regions, in the order they are listed (not sorted).
extern const GeneRegion NOTABLE[41];

// The gene of a position from the fallback list alone: the chromosome is read as
// `canonical_chromosome` reads it, then only the last region (by start) that starts at or before
// the position is examined. Empty view for none. Views point into constant data.
std::string_view fallback_gene(std::string_view chrom, std::int64_t position);

}  // namespace kesto::parser
