#include "parser/genome_parser.h"

#include "text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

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
  return text::parse_signed_decimal(s, out);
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
void normalize_into(std::string_view a, std::string_view b, std::string& out) {
  std::array<std::uint32_t, 6> counts{};
  std::size_t total = 0;
  count_letters(a, counts, total);
  count_letters(b, counts, total);
  if (total == 0) {
    out.clear();
    return;
  }
  out.assign(total * 2 - 1, ';');
  std::size_t w = 0;
  for (std::size_t k = 0; k < LETTERS.size(); ++k) {
    for (std::uint32_t n = 0; n < counts[k]; ++n) {
      out[w] = LETTERS[k];
      w += 2;
    }
  }
}

void lower_in_place(std::string& s) {
  for (char& c : s) c = lower(c);
}
void upper_in_place(std::string& s) {
  for (char& c : s) c = upper(c);
}

void set_gene(store::Variant& v, std::string_view gene) {
  if (gene.empty()) {
    v.gene.reset();
  } else {
    v.gene.emplace(gene);
  }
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

// Where parsed records go: `next()` hands out the record to fill for an accepted line, `done()`
// passes it on. Records are built in place, so accepted fields are copied once.
class ToSink {
 public:
  explicit ToSink(const VariantSink& sink) : sink_(sink) {}
  store::Variant& next() { return v_; }
  void done() {
    sink_(std::move(v_));
    v_ = store::Variant{};
  }

 private:
  const VariantSink& sink_;
  store::Variant v_;
};

template <class Out>
void run_23andme(std::string_view text, const enrich::GeneAnnotator& genes, Out& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (*p == '#' || *p == '\n') {  // comment or empty line
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      p = nl == nullptr ? end : static_cast<const char*>(nl) + 1;
      continue;
    }
    // One pass over the line: the first four tabs and the line feed. Lines are short.
    const char* tabs[4];
    int n_tabs = 0;
    const char* q = p;
    while (q < end && *q != '\n') {
      if (*q == '\t' && n_tabs < 4) tabs[n_tabs++] = q;
      ++q;
    }
    const char* line_start = p;
    const char* line_end = q;
    p = q < end ? q + 1 : end;
    // Trailing carriage returns go with the line end.
    while (line_end > line_start && line_end[-1] == '\r') --line_end;
    if (n_tabs < 3) continue;           // fewer than four fields
    if (tabs[2] >= line_end) continue;  // the fourth field started inside the trailing CRs
    const char* gt_end = n_tabs == 4 && tabs[3] < line_end ? tabs[3] : line_end;
    std::string_view id(line_start, static_cast<std::size_t>(tabs[0] - line_start));
    std::string_view chrom(tabs[0] + 1, static_cast<std::size_t>(tabs[1] - tabs[0] - 1));
    std::string_view pos(tabs[1] + 1, static_cast<std::size_t>(tabs[2] - tabs[1] - 1));
    std::string_view genotype(tabs[2] + 1, static_cast<std::size_t>(gt_end - tabs[2] - 1));
    if (!accepted_id(id)) continue;
    std::int64_t position = 0;
    if (!parse_position(pos, position)) continue;
    store::Variant& v = out.next();
    v.rsid.assign(id);
    lower_in_place(v.rsid);
    v.chrom.assign(chrom);
    upper_in_place(v.chrom);
    v.position = position;
    normalize_into(genotype, {}, v.genotype);
    set_gene(v, gene_view(genes, chrom, position));
    out.done();
  }
}

// AncestryDNA numeric chromosome codes: 23 X, 24 Y, 25 (pseudo-autosomal region) X, 26 MT.
void map_ancestry_chrom(std::string_view code, std::string& out) {
  if (code.size() == 2 && code[0] == '2') {
    switch (code[1]) {
      case '3':
      case '5':
        out.assign(1, 'X');
        return;
      case '4':
        out.assign(1, 'Y');
        return;
      case '6':
        out.assign(std::string_view("MT"));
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

template <class Out>
void run_ancestrydna(std::string_view text, const enrich::GeneAnnotator& genes, Out& out) {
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
    std::int64_t position = 0;
    if (!parse_position(pos, position)) return;
    store::Variant& v = out.next();
    v.rsid.assign(id);
    lower_in_place(v.rsid);
    v.position = position;
    // Both alleles always count: reading allele 1 alone would turn every heterozygous call into
    // a false homozygote.
    normalize_into(allele1, allele2, v.genotype);
    map_ancestry_chrom(chrom, v.chrom);
    // Y and MT are haploid: the export writes a call twice ("A A"), which is one allele.
    if ((v.chrom == "Y" || v.chrom == "MT") && v.genotype.size() == 3 &&
        v.genotype[0] == v.genotype[2])
      v.genotype.resize(1);
    set_gene(v, gene_view(genes, v.chrom, v.position));
    out.done();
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

// Memory of a large record list. Writing ~90 MB of records page by page costs one page fault
// per 4 KiB, which on virtual machines costs more than the parsing itself. So the list asks for
// huge pages, and the pages are mapped a window ahead of the writes (one call per window), never
// more than the records that are actually written plus one window.
class RecordMemory {
 public:
  static constexpr std::size_t WINDOW = 1 << 15;  // records mapped per step (~4.7 MB)

  explicit RecordMemory(std::vector<store::Variant>& list) : list_(list) {
    const std::size_t bytes = list.capacity() * sizeof(store::Variant);
    if (bytes < (8u << 20)) {
      next_ = SIZE_MAX;  // small lists: not worth a system call
      return;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    auto [begin, end] = pages(list.data(), bytes);
    if (begin < end) ::madvise(begin, static_cast<std::size_t>(end - begin), MADV_HUGEPAGE);
#endif
  }

  // Called before each record is appended.
  void before_append() {
    const std::size_t size = list_.size();
    if (size < next_ || size >= list_.capacity()) return;
    const std::size_t count = std::min(WINDOW, list_.capacity() - size);
#if defined(__linux__)
    auto [begin, end] = pages(list_.data() + size, count * sizeof(store::Variant));
    // Advice only: an older kernel that does not know it answers EINVAL and nothing changes.
    if (begin < end) ::madvise(begin, static_cast<std::size_t>(end - begin), POPULATE_WRITE);
#endif
    next_ = size + count;
  }

 private:
#if defined(MADV_POPULATE_WRITE)
  static constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
  static constexpr int POPULATE_WRITE = 23;  // Linux 5.14 and later
#endif
  // The whole pages inside [p, p + bytes).
  static std::pair<char*, char*> pages(void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto e = a + bytes;
    a = (a + page - 1) & ~(page - 1);
    e &= ~(page - 1);
    return {reinterpret_cast<char*>(a), reinterpret_cast<char*>(e)};
  }

  std::vector<store::Variant>& list_;
  std::size_t next_ = 0;
};

// Appends records to a list, built in place.
class ToList {
 public:
  explicit ToList(std::vector<store::Variant>& list) : list_(list), memory_(list) {}
  store::Variant& next() {
    memory_.before_append();
    return list_.emplace_back();
  }
  void done() {}

 private:
  std::vector<store::Variant>& list_;
  RecordMemory memory_;
};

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
  std::string out;
  normalize_into(raw, {}, out);
  return out;
}

void parse_23andme(std::string_view text, const enrich::GeneAnnotator& genes,
                   const VariantSink& sink) {
  ToSink out(sink);
  run_23andme(text, genes, out);
}
void parse_23andme(std::string_view text, const VariantSink& sink) {
  parse_23andme(text, enrich::get_annotator(), sink);
}
void parse_ancestrydna(std::string_view text, const enrich::GeneAnnotator& genes,
                       const VariantSink& sink) {
  ToSink out(sink);
  run_ancestrydna(text, genes, out);
}
void parse_ancestrydna(std::string_view text, const VariantSink& sink) {
  parse_ancestrydna(text, enrich::get_annotator(), sink);
}

ParsedGenome parse_genome(std::string_view text, const enrich::GeneAnnotator& genes) {
  ParsedGenome out;
  out.source = detect_format(text);
  // One record per line at most, and a real line is longer than MIN_LINE_BYTES: the second bound
  // keeps a text of empty or very short lines from reserving far more than it can fill.
  out.variants.reserve(std::min(count_lines(text), text.size() / MIN_LINE_BYTES + 16));
  ToList list(out.variants);
  if (out.source == SOURCE_ANCESTRYDNA) {
    run_ancestrydna(text, genes, list);
  } else {
    run_23andme(text, genes, list);
  }
  return out;
}

ParsedGenome parse_genome(std::string_view text) {
  return parse_genome(text, enrich::get_annotator());
}

}  // namespace kesto::parser
