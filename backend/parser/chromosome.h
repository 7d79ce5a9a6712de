// The one spelling of a chromosome code in KESTO, used for every export's chromosome field, for
// the reference gene table and for every gene lookup: "1".."22", "X", "Y" and "MT" for the
// chromosomes, any other contig (an alternate haplotype of the gene table, "6_APD_HAP1") as its
// upper-cased name. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto::parser {

// The canonical form of `code`: blanks around it dropped, upper-cased, one leading "CHR" removed
// when something follows it, then the codes exports use for the sex chromosomes and the
// mitochondrion mapped: "M" and "26" to "MT", "23", "25" (the pseudo-autosomal region) and "XY" to
// "X", "24" to "Y". "chr6_apd_hap1" gives "6_APD_HAP1", "" gives "".
std::string canonical_chromosome(std::string_view code);

// The same into `buf` without allocating: the length written, or 0 when `code` is empty or its
// canonical form is longer than `cap`.
std::size_t canonical_chromosome_into(std::string_view code, char* buf, std::size_t cap);

// Genome order of a canonical code: "1".."22" give 0..21, "X" 22, "Y" 23, "MT" 24; -1 for every
// other code (an alternate contig, or something that is no chromosome at all).
int chromosome_rank(std::string_view canonical);

inline constexpr int CHROMOSOME_COUNT = 25;

}  // namespace kesto::parser
