// Synthetic genomic test data: raw-data exports in the 23andMe and AncestryDNA layouts, and
// refGene tables in the UCSC column layout. Everything is made up from a seed (same seed, same
// bytes on every machine); no personal genome data is involved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::testing {

enum class ExportLayout { twenty_three_and_me, ancestry_dna };

struct ExportOptions {
  ExportLayout layout = ExportLayout::twenty_three_and_me;
  std::size_t markers = 600'000;  // data lines, excluding header lines
  std::uint64_t seed = 1;
  bool male = true;
  std::string line_ending = "\n";  // "\r\n" for a file saved on Windows
};

// A raw-data export as the testing company writes it: comment header lines, then one marker per
// line in chromosome order 1..22, X, Y, MT with ascending positions (GRCh37 lengths). The mix
// follows real exports: markers per chromosome by chromosome length (X ~2.7%, Y ~0.6%, MT
// ~0.4%), ~1.5% no-calls ("--", or "0 0" in the AncestryDNA layout), heterozygous and
// homozygous calls written in either allele order, ~3.5% 23andMe-internal "i" identifiers with
// some insertion/deletion calls (23andMe layout), haploid X (males), Y and MT calls (one letter
// in the 23andMe layout, a doubled allele in the AncestryDNA layout, whose X/Y/PAR/MT codes are
// 23/24/25/26). Y lines of a female are no-calls. Identifiers are unique within a file.
std::string generate_export(const ExportOptions& options);

// One row of a refGene table; the other columns (bin, CDS, exons, frames) are derived.
struct RefGeneRow {
  std::string name;   // transcript accession, e.g. NM_000001
  std::string chrom;  // as the table writes it: chr1, chrX, chrM, chr6_apd_hap1
  char strand = '+';
  std::int64_t tx_start = 0;  // zero-based
  std::int64_t tx_end = 0;
  std::string symbol;  // column 12 (name2)
  int exon_count = 1;
};

// The row as one tab-separated line of the table's 16 columns (with its line feed).
std::string refgene_line(const RefGeneRow& row);

// A refGene-like table of `transcripts` rows: genes spread over the chromosomes by length with
// one to several overlapping isoforms each, gene lengths from a few hundred bases to ~2.3 Mb,
// some repeated rows, ~1% of rows on alternate-haplotype contigs and a few on chrM.
std::string generate_refgene_table(std::size_t transcripts, std::uint64_t seed);

// gzip (one member) of a text, as the table is published.
std::string gzip_text(std::string_view text);

void write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace kesto::testing
