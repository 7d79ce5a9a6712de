// The user's alleles in a knowledge source's orientation. Genotypes are stored as the export gives
// them (plus strand of GRCh37, letters sorted); every comparison with a source goes through one
// of these functions, which says whether it turned the letters. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::enrich {

// The alleles of a stored genotype, in stored order: "A;G" gives A and G, the reference genome's
// two letters without a separator ("AG") the same, a single call (X, Y or MT of a man) one
// letter, a no-call ("") none. Letters are upper-cased.
std::vector<char> genotype_alleles(std::string_view genotype);

// The base on the other strand: A and T, C and G swap; D, I, "-" and any other letter stay.
char complement(char allele);

// A source's notation of a genotype as sorted alleles joined by ";": "(c;t)", "T;C", "T/C" and
// "CT" all give "C;T", "(A)" gives "A", "(D;I)" gives "D;I". Empty for a text that is no genotype
// (a letter outside A, C, G, T, D, I and "-", or nothing at all).
std::string allele_key(std::string_view notation);

// The user's genotype as SNPedia writes a marker.
struct OrientedGenotype {
  std::string alleles;   // sorted, joined by ";" ("C;T"); one letter for a single call
  bool flipped = false;  // the letters were complemented (a minus marker with a base among them)
};

// Complements the alleles when the marker's stabilized orientation is "minus" (any case, blanks
// around ignored); any other orientation, none included, leaves them as they are. Insertions and
// deletions (D, I) are never complemented. Sorted afterwards. nullopt for a no-call.
std::optional<OrientedGenotype> snpedia_orientation(std::string_view genotype,
                                                    std::string_view stabilized_orientation);

// How many copies of `alt` the user carries (ClinVar: plus strand on both sides): 0 to 2, 0 or 1
// for a single call. nullopt for a no-call, for an empty `ref` or `alt`, or when one of the
// user's alleles is neither `ref` nor `alt` (another allele, or letters that cannot be compared,
// such as D and I).
std::optional<int> alt_copies(std::string_view genotype, std::string_view ref,
                              std::string_view alt);

}  // namespace kesto::enrich
