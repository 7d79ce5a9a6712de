#include "parser/genome_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "parser/genes.h"

namespace kesto::parser {
namespace {

constexpr std::size_t DETECT_CHARS = 4096;
constexpr std::size_t MIN_LINE_BYTES = 16;

// Blanks as a whitespace split sees them (ASCII whitespace and the file/group/record/unit
// separators).
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with optional blanks around it and an optional sign; false for anything
// else, and for a value too large to be a position.
bool parse_position(std::string_view s, std::int64_t& out) {
  if (s.empty() || is_blank(s.front()) || is_blank(s.back())) s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Identifiers of interest: dbSNP ("rs...", lower case only) or a testing company's internal
// identifier ("i...").
bool accepted_id(std::string_view id) {
  return (id.size() >= 2 && id[0] == 'r' && id[1] == 's') || (!id.empty() && id[0] == 'i');
}

// Allele letters in character-code order: A C D G I T. Index into LETTERS, or -1.
constexpr std::array<char, 6> LETTERS = {'A', 'C', 'D', 'G', 'I', 'T'};
constexpr std::array<signed char, 256> make_letter_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 6; ++i) {
    t[static_cast<unsigned char>(LETTERS[i])] = static_cast<signed char>(i);
    t[static_cast<unsigned char>(lower(LETTERS[i]))] = static_cast<signed char>(i);
  }
  return t;
}
constexpr std::array<signed char, 256> LETTER_INDEX = make_letter_table();

void count_letters(std::string_view raw, std::array<std::uint32_t, 6>& counts, std::size_t& total) {
  for (char c : raw) {
    signed char k = LETTER_INDEX[static_cast<unsigned char>(c)];
    if (k >= 0) {
      ++counts[static_cast<std::size_t>(k)];
      ++total;
    }
  }
}

// Every step of the normalisation that can yield a no-call ("--", "00", blanks, nothing valid)
// comes down to "no valid letter", so counting the valid letters (case-insensitively) and
// writing them out in letter order is the whole rule.
std::string normalize_parts(std::string_view a, std::string_view b) {
  std::array<std::uint32_t, 6> counts{};
  std::size_t total = 0;
  count_letters(a, counts, total);
  count_letters(b, counts, total);
  std::string out;
  if (total == 0) return out;
  out.resize(total * 2 - 1, ';');
  std::size_t w = 0;
  for (std::size_t k = 0; k < LETTERS.size(); ++k) {
    for (std::uint32_t n = 0; n < counts[k]; ++n) {
      out[w] = LETTERS[k];
      w += 2;
    }
  }
  return out;
}

void lower_in_place(std::string& s) {
  for (char& c : s) c = lower(c);
}
void upper_in_place(std::string& s) {
  for (char& c : s) c = upper(c);
}

void set_gene(store::Variant& v, std::string_view gene) {
  if (!gene.empty()) v.gene.emplace(gene);
}

// Calls `fn(line)` for every line, without its line feed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = nl == nullptr ? end : nl;
    fn(std::string_view(p, static_cast<std::size_t>(line_end - p)));
    p = nl == nullptr ? end : nl + 1;
  }
}

// Next field of a single-tab split; false when the line has no more fields.
bool next_tab_field(std::string_view& rest, bool& more, std::string_view& field) {
  if (!more) return false;
  const void* tab = std::memchr(rest.data(), '\t', rest.size());
  if (tab == nullptr) {
    field = rest;
    more = false;
    return true;
  }
  auto n = static_cast<std::size_t>(static_cast<const char*>(tab) - rest.data());
  field = rest.substr(0, n);
  rest.remove_prefix(n + 1);
  return true;
}

template <class Sink>
void run_23andme(std::string_view text, const enrich::GeneAnnotator& genes, Sink&& sink) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return;
    std::string_view id, chrom, pos, genotype;
    bool more = true;
    if (!next_tab_field(line, more, id) || !next_tab_field(line, more, chrom) ||
        !next_tab_field(line, more, pos) || !next_tab_field(line, more, genotype))
      return;
    if (!accepted_id(id)) return;
    store::Variant v;
    if (!parse_position(pos, v.position)) return;
    v.rsid.assign(id);
    lower_in_place(v.rsid);
    v.chrom.assign(chrom);
    upper_in_place(v.chrom);
    v.genotype = normalize_parts(genotype, {});
    set_gene(v, gene_view(genes, chrom, v.position));
    sink(std::move(v));
  });
}

// AncestryDNA numeric chromosome codes: 23 X, 24 Y, 25 (pseudo-autosomal region) X, 26 MT.
void map_ancestry_chrom(std::string_view code, std::string& out) {
  if (code.size() == 2 && code[0] == '2') {
    switch (code[1]) {
      case '3':
      case '5':
        out = "X";
        return;
      case '4':
        out = "Y";
        return;
      case '6':
        out = "MT";
        return;
      default:
        break;
    }
  }
  out.assign(code);
  upper_in_place(out);
}

// Next field of a whitespace-run split of a trimmed line.
bool next_blank_field(std::string_view& rest, std::string_view& field) {
  std::size_t i = 0;
  while (i < rest.size() && is_blank(rest[i])) ++i;
  if (i == rest.size()) return false;
  std::size_t j = i;
  while (j < rest.size() && !is_blank(rest[j])) ++j;
  field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return true;
}

template <class Sink>
void run_ancestrydna(std::string_view text, const enrich::GeneAnnotator& genes, Sink&& sink) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    line = trim(line);
    if (line.empty()) return;
    std::string_view id, chrom, pos, allele1, allele2;
    if (!next_blank_field(line, id) || !next_blank_field(line, chrom) ||
        !next_blank_field(line, pos) || !next_blank_field(line, allele1) ||
        !next_blank_field(line, allele2))
      return;
    if (id == "rsid" || !accepted_id(id)) return;
    store::Variant v;
    if (!parse_position(pos, v.position)) return;
    v.rsid.assign(id);
    lower_in_place(v.rsid);
    // Both alleles always count: reading allele 1 alone would turn every heterozygous call into
    // a false homozygote.
    v.genotype = normalize_parts(allele1, allele2);
    map_ancestry_chrom(chrom, v.chrom);
    // Y and MT are haploid: the export writes a call twice ("A A"), which is one allele.
    if ((v.chrom == "Y" || v.chrom == "MT") && v.genotype.size() == 3 &&
        v.genotype[0] == v.genotype[2])
      v.genotype.resize(1);
    set_gene(v, gene_view(genes, v.chrom, v.position));
    sink(std::move(v));
  });
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    ++n;
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

}  // namespace

std::string detect_format(std::string_view text) {
  // Byte length of the first DETECT_CHARS characters: count UTF-8 lead bytes.
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      if (chars == DETECT_CHARS) break;
      ++chars;
    }
  }
  std::string head(text.substr(0, cut));
  lower_in_place(head);
  if (head.find("ancestrydna") != std::string::npos) return std::string(SOURCE_ANCESTRYDNA);
  if (head.find("allele1") != std::string::npos && head.find("allele2") != std::string::npos)
    return std::string(SOURCE_ANCESTRYDNA);
  return std::string(SOURCE_23ANDME);
}

std::string normalize_genotype(std::string_view raw) {
  return normalize_parts(raw, {});
}

void parse_23andme(std::string_view text, const enrich::GeneAnnotator& genes,
                   const VariantSink& sink) {
  run_23andme(text, genes, sink);
}
void parse_23andme(std::string_view text, const VariantSink& sink) {
  run_23andme(text, enrich::get_annotator(), sink);
}
void parse_ancestrydna(std::string_view text, const enrich::GeneAnnotator& genes,
                       const VariantSink& sink) {
  run_ancestrydna(text, genes, sink);
}
void parse_ancestrydna(std::string_view text, const VariantSink& sink) {
  run_ancestrydna(text, enrich::get_annotator(), sink);
}

ParsedGenome parse_genome(std::string_view text, const enrich::GeneAnnotator& genes) {
  ParsedGenome out;
  out.source = detect_format(text);
  // One record per line at most, and a real line is longer than MIN_LINE_BYTES: the second bound
  // keeps a text of empty or very short lines from reserving far more than it can fill.
  out.variants.reserve(std::min(count_lines(text), text.size() / MIN_LINE_BYTES + 16));
  auto push = [&](store::Variant&& v) { out.variants.push_back(std::move(v)); };
  if (out.source == SOURCE_ANCESTRYDNA) {
    run_ancestrydna(text, genes, push);
  } else {
    run_23andme(text, genes, push);
  }
  return out;
}

ParsedGenome parse_genome(std::string_view text) {
  return parse_genome(text, enrich::get_annotator());
}

}  // namespace kesto::parser
