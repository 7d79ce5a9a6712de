// Readers of the raw-data exports of consumer DNA tests: the 23andMe and the AncestryDNA text
// files. One marker per line; every accepted line becomes a `store::Variant` with a normalised
// genotype and a gene from `gene_for_position` (parser/genes.h).
//
// The parsers never throw on bad input: a line that does not fit is dropped silently, and a text
// with no usable line yields no record (the caller decides what that means). They read straight
// out of the decoded text (UTF-8, invalid bytes already replaced) without copying lines. Lines end
// at a line feed; a carriage return before it goes with it. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/gene_annotator.h"
#include "store/records.h"

namespace kesto::parser {

// Source keys stored with a genome.
inline constexpr std::string_view SOURCE_23ANDME = "23andme";
inline constexpr std::string_view SOURCE_ANCESTRYDNA = "ancestrydna";
inline constexpr std::string_view SOURCE_REFERENCE = "reference";

// "ancestrydna" when the first 4,096 characters (not bytes), lower-cased, contain "ancestrydna",
// or both "allele1" and "allele2"; "23andme" otherwise, whatever the text is.
std::string detect_format(std::string_view text);

// The stored form of a raw genotype field (or of the two AncestryDNA allele fields written one
// after the other): "" for a no-call ("--", "00", nothing valid), else the valid letters
// (A C D G I T, any case) sorted by character code and joined by ";" ("GA" -> "A;G").
std::string normalize_genotype(std::string_view raw);

using VariantSink = std::function<void(store::Variant&&)>;

// One record per accepted line, in file order. The gene comes from `genes` (its index once
// loaded, the fallback list before); the overloads without it use the process-wide index.
void parse_23andme(std::string_view text, const VariantSink& sink);
void parse_23andme(std::string_view text, const enrich::GeneAnnotator& genes,
                   const VariantSink& sink);
void parse_ancestrydna(std::string_view text, const VariantSink& sink);
void parse_ancestrydna(std::string_view text, const enrich::GeneAnnotator& genes,
                       const VariantSink& sink);

struct ParsedGenome {
  std::string source;                    // "23andme" or "ancestrydna"
  std::vector<store::Variant> variants;  // in file order
};

// Detects the format and parses every line. The list is reserved once from the number of lines,
// so a large export is not copied while it grows.
ParsedGenome parse_genome(std::string_view text);
ParsedGenome parse_genome(std::string_view text, const enrich::GeneAnnotator& genes);

}  // namespace kesto::parser
