// Readers of the raw-data exports of consumer DNA tests: the 23andMe and the AncestryDNA text
// files, the MyHeritage and FamilyTreeDNA CSV files, the LivingDNA text file and a single-sample
// VCF on GRCh37. One marker per line; every accepted line becomes a `store::Variant` with a
// normalised genotype and a gene from the caller's `GeneLookup` (parser/genes.h).
//
// The parsers never throw on bad input: a line that does not fit is dropped silently, and a text
// with no usable line yields no record (the caller decides what that means). They read straight
// out of the decoded text (UTF-8, invalid bytes already replaced) without copying lines. Lines end
// at a line feed; a carriage return before it goes with it. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/genes.h"
#include "store/records.h"

namespace kesto::parser {

// Source keys stored with a genome.
// At most this many records are read from one file: about four times the largest export of a
// genotyping chip, and it bounds the memory an import can take. A file with more is refused.
inline constexpr std::size_t MAX_RECORDS = 3'000'000;

inline constexpr std::string_view SOURCE_23ANDME = "23andme";
inline constexpr std::string_view SOURCE_ANCESTRYDNA = "ancestrydna";
inline constexpr std::string_view SOURCE_REFERENCE = "reference";
inline constexpr std::string_view SOURCE_MYHERITAGE = "myheritage";
inline constexpr std::string_view SOURCE_FAMILYTREEDNA = "familytreedna";
inline constexpr std::string_view SOURCE_LIVINGDNA = "livingdna";
inline constexpr std::string_view SOURCE_VCF = "vcf";

// The format, from the first 4,096 characters (not bytes), lower-cased, tried in this order:
//   "ancestrydna" when they contain "ancestrydna", or both "allele1" and "allele2";
//   "vcf" when the text starts with "##fileformat=VCF" or holds the "#CHROM POS ID REF ALT" line;
//   "myheritage" or "familytreedna" for the CSV header RSID,CHROMOSOME,POSITION,RESULT (quoted
//   or not), MyHeritage when the text names it;
//   "livingdna" when they contain "living dna" or "livingdna";
//   "23andme" otherwise, whatever the text is.
std::string detect_format(std::string_view text);

// The stored form of a raw genotype field (or of the two AncestryDNA allele fields written one
// after the other): "" for a no-call ("--", "00", nothing valid), else the valid letters
// (A C D G I T, any case) sorted by character code and joined by ";" ("GA" -> "A;G").
std::string normalize_genotype(std::string_view raw);

using VariantSink = std::function<void(store::Variant&&)>;

// One record per accepted line, in file order, each with the gene that `genes` names for it.
void parse_23andme(std::string_view text, const GeneLookup& genes, const VariantSink& sink);
void parse_ancestrydna(std::string_view text, const GeneLookup& genes, const VariantSink& sink);

// The CSV layout of MyHeritage and FamilyTreeDNA (RSID,CHROMOSOME,POSITION,RESULT; fields may
// be quoted) and the LivingDNA layout (rsid, chromosome, position, genotype, separated by tabs or
// blanks). Chromosome codes become "1".."22", "X", "Y", "MT" ("chr" prefix dropped, 23/25/XY to
// X, 24 to Y, 26/M to MT); a doubled call on Y or MT is one allele, as in AncestryDNA exports.
void parse_vendor_csv(std::string_view text, const GeneLookup& genes, const VariantSink& sink);
void parse_livingdna(std::string_view text, const GeneLookup& genes, const VariantSink& sink);

// A single-sample VCF: the genotype from the sample's GT with REF/ALT ("0/1", "1|1", "./." a
// no-call, "1" haploid), indels as D (the shorter allele) and I (the longer); lines without an
// "rs"/"i" identifier in the ID column are skipped. Returns "" when the file can be read, else the
// sentence that says why not: more or fewer than one sample, or a declared assembly other than
// GRCh37 (named). Nothing is passed to the sink then.
std::string parse_vcf(std::string_view text, const GeneLookup& genes, const VariantSink& sink);

struct ParsedGenome {
  std::string source;  // a source key: "23andme", "ancestrydna", "myheritage", ...
  std::vector<store::Variant> variants;  // in file order
  // Non-empty when the file is recognised but cannot be imported (a VCF with several samples or
  // on another assembly): the sentence to show. `variants` is empty then.
  std::string refusal;
};

// Detects the format and parses every line. The list is reserved once from the number of lines,
// so a large export is not copied while it grows.
ParsedGenome parse_genome(std::string_view text, const GeneLookup& genes);

// Whether the start of a file (a few dozen kilobytes) is a genotype export this parser reads: a
// VCF header, or at least one line that the detected format accepts. Used to pick the export out
// of an archive that also holds other files.
bool looks_like_export(std::string_view head);

// For a file from which nothing could be read: a sentence naming what it looks like when it is
// recognisably something else (a PDF, a web page, sequencing reads or alignments, a
// PLINK binary file, a family tree, UTF-16 text), or nothing.
std::optional<std::string> describe_unsupported(std::string_view bytes);

}  // namespace kesto::parser
