#include "parser/genome_parser.h"

#include "text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "parser/chromosome.h"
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

using text::lower_in_place;

constexpr std::string_view trim(std::string_view s) {
  return text::trim_if(s, is_blank);
}

// The record's chromosome in its one spelling (parser/chromosome.h), reusing the record's text.
void assign_chromosome(std::string_view code, std::string& out) {
  char buf[32];
  const std::size_t n = canonical_chromosome_into(code, buf, sizeof buf);
  if (n > 0) {
    out.assign(buf, n);
  } else {
    out = canonical_chromosome(code);  // blank, or longer than any chromosome's name
  }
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
    t[static_cast<unsigned char>(text::to_lower(LETTERS[i]))] = static_cast<signed char>(i);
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
void run_23andme(std::string_view text, const GeneLookup& genes, Out& out) {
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
    assign_chromosome(chrom, v.chrom);
    v.position = position;
    normalize_into(genotype, {}, v.genotype);
    set_gene(v, genes(v.chrom, position));
    out.done();
  }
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
void run_ancestrydna(std::string_view text, const GeneLookup& genes, Out& out) {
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
    assign_chromosome(chrom, v.chrom);
    // Y and MT are haploid: the export writes a call twice ("A A"), which is one allele.
    if ((v.chrom == "Y" || v.chrom == "MT") && v.genotype.size() == 3 &&
        v.genotype[0] == v.genotype[2])
      v.genotype.resize(1);
    set_gene(v, genes(v.chrom, v.position));
    out.done();
  });
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) text.remove_prefix(UTF8_BOM.size());
  return text;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Y and MT are haploid: a call written twice ("AA") is one allele.
void fold_haploid(store::Variant& v) {
  if ((v.chrom == "Y" || v.chrom == "MT") && v.genotype.size() == 3 &&
      v.genotype[0] == v.genotype[2])
    v.genotype.resize(1);
}

// Calls `fn(line)` for every line without its line feed and trailing carriage returns; a leading
// byte-order mark (files saved by spreadsheet programs) is dropped.
template <class Fn>
void for_each_clean_line(std::string_view text, Fn&& fn) {
  for_each_line(without_bom(text), [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  });
}

// The record of a four-column line (identifier, chromosome, position, genotype); false when the
// line does not fit.
template <class Out>
bool emit_four(std::string_view id, std::string_view chrom, std::string_view pos,
               std::string_view genotype, const GeneLookup& genes, Out& out) {
  if (!accepted_id(id)) return false;
  std::int64_t position = 0;
  if (!parse_position(pos, position)) return false;
  store::Variant& v = out.next();
  v.rsid.assign(id);
  lower_in_place(v.rsid);
  assign_chromosome(chrom, v.chrom);
  v.position = position;
  normalize_into(genotype, {}, v.genotype);
  fold_haploid(v);
  set_gene(v, genes(v.chrom, v.position));
  out.done();
  return true;
}

// Splits off the next field of a comma-separated line. A field in double quotes comes without
// them, and a comma inside the quotes belongs to the field. False once the line is used up.
bool next_csv_field(std::string_view& rest, bool& done, std::string_view& field) {
  if (done) return false;
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  std::size_t search_from = i;
  if (i < rest.size() && rest[i] == '"') {
    const std::size_t close = rest.find('"', i + 1);
    field =
        close == std::string_view::npos ? rest.substr(i + 1) : rest.substr(i + 1, close - i - 1);
    search_from = close == std::string_view::npos ? rest.size() : close + 1;
    const std::size_t comma = rest.find(',', search_from);
    done = comma == std::string_view::npos;
    rest.remove_prefix(done ? rest.size() : comma + 1);
    return true;
  }
  const std::size_t comma = rest.find(',', search_from);
  field =
      trim(rest.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
  done = comma == std::string_view::npos;
  rest.remove_prefix(done ? rest.size() : comma + 1);
  return true;
}

template <class Out>
void run_vendor_csv(std::string_view text, const GeneLookup& genes, Out& out) {
  for_each_clean_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    std::string_view id, chrom, pos, result;
    bool done = false;
    if (!next_csv_field(line, done, id) || !next_csv_field(line, done, chrom) ||
        !next_csv_field(line, done, pos) || !next_csv_field(line, done, result))
      return;
    emit_four(id, chrom, pos, result, genes, out);  // the RSID header fails the identifier rule
  });
}

template <class Out>
void run_livingdna(std::string_view text, const GeneLookup& genes, Out& out) {
  for_each_clean_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    std::string_view id, chrom, pos, genotype;
    if (!next_blank_field(line, id) || !next_blank_field(line, chrom) ||
        !next_blank_field(line, pos) || !next_blank_field(line, genotype))
      return;
    emit_four(id, chrom, pos, genotype, genes, out);
  });
}

// --- VCF --------------------------------------------------------------------------------------

constexpr std::string_view ONE_SAMPLE_ONLY =
    "only a single-sample VCF (one person's genotypes) can be imported.";

// The assembly that a name in a VCF header stands for ("GRCh37", "GRCh38", ...), or "" when
// the name is none we know (a file path, say). Names are matched word by word, so a stray "38"
// inside a path or a checksum means nothing.
std::string assembly_of_name(std::string_view value) {
  std::string lowered(value);
  lower_in_place(lowered);
  std::string_view rest = lowered;
  auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string found;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && !is_word(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && is_word(rest[j])) ++j;
    const std::string_view w = rest.substr(i, j - i);
    rest.remove_prefix(j);
    if (w.empty()) break;
    auto any_prefix = [&](std::initializer_list<std::string_view> names) {
      for (auto n : names)
        if (starts_with(w, n)) return true;
      return false;
    };
    // Another assembly anywhere wins: a file must never be read with the wrong positions.
    if (any_prefix({"grch38", "hg38", "hs38"}) || w == "b38" || w == "assembly38" || w == "ncbi38")
      return "GRCh38";
    if (any_prefix({"ncbi36", "hg18"}) || w == "b36") return "NCBI36 (hg18)";
    if (any_prefix({"chm13", "t2t"})) return "T2T-CHM13";
    if (any_prefix({"grch37", "hg19", "hs37"}) || w == "b37" || w == "v37" || w == "ncbi37" ||
        w == "assembly19")
      found = "GRCh37";
  }
  return found;
}

// The value of `key=` inside a structured header line ("##contig=<ID=1,length=...>"), lower case.
std::string_view meta_value(std::string_view lowered_line, std::string_view key) {
  std::size_t at = 0;
  while ((at = lowered_line.find(key, at)) != std::string_view::npos) {
    const char before = at == 0 ? '<' : lowered_line[at - 1];
    if (before == '<' || before == ',') {
      std::string_view v = lowered_line.substr(at + key.size());
      return v.substr(0, v.find_first_of(",>"));
    }
    at += key.size();
  }
  return {};
}

// The assembly that a "##" header line declares, or "" when it declares none.
std::string declared_assembly(std::string_view line) {
  std::string lowered(line);
  lower_in_place(lowered);
  for (std::string_view key : {"##reference=", "##assembly="}) {
    if (starts_with(lowered, key)) return assembly_of_name(line.substr(key.size()));
  }
  if (!starts_with(lowered, "##contig=<")) return {};
  if (auto named = assembly_of_name(meta_value(lowered, "assembly=")); !named.empty()) return named;
  // The length of chromosome 1 tells the assemblies apart when no name is given.
  const std::string_view id = meta_value(lowered, "id=");
  if (id != "1" && id != "chr1") return {};
  const std::string_view length = meta_value(lowered, "length=");
  if (length == "249250621") return "GRCh37";
  if (length == "248956422") return "GRCh38";
  if (length == "247249719") return "NCBI36 (hg18)";
  if (length == "248387328") return "T2T-CHM13";
  return {};
}

// Tab-separated fields of a line, up to `max` (the last one keeps the rest of the line).
std::size_t split_tabs(std::string_view line, std::string_view* fields, std::size_t max) {
  std::size_t n = 0;
  while (n + 1 < max) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields[n++] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[n++] = line;
  return n;
}

std::size_t count_fields(std::string_view line, char sep) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), sep)) + 1;
}

// The `index`-th part of a `sep`-separated text; false when there are fewer parts.
bool nth_part(std::string_view s, char sep, std::size_t index, std::string_view& part) {
  for (std::size_t k = 0; k < index; ++k) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 1);
  }
  part = s.substr(0, s.find(sep));
  return true;
}

std::string sample_count_refusal(std::size_t samples) {
  if (samples == 0)
    return "This VCF file holds no sample genotypes; " + std::string(ONE_SAMPLE_ONLY);
  return "This VCF file holds " + std::to_string(samples) + " samples; " +
         std::string(ONE_SAMPLE_ONLY);
}

template <class Out>
std::string run_vcf(std::string_view text, const GeneLookup& genes, Out& out) {
  std::string refusal;
  bool header_seen = false;
  std::size_t records = 0, without_id = 0;
  std::vector<std::string_view> alleles;
  std::string letters;
  for_each_clean_line(text, [&](std::string_view line) {
    if (!refusal.empty() || line.empty()) return;
    if (starts_with(line, "##")) {
      if (header_seen) return;
      std::string assembly = declared_assembly(line);
      if (!assembly.empty() && assembly != "GRCh37")
        refusal = "This VCF file is on " + assembly +
                  ", but only GRCh37 (hg19) positions can be imported; convert it to GRCh37 first.";
      return;
    }
    if (line.front() == '#') {  // #CHROM POS ID REF ALT QUAL FILTER INFO [FORMAT sample...]
      const std::size_t fields = count_fields(line, '\t');
      const std::size_t samples = fields > 9 ? fields - 9 : 0;
      if (samples != 1) refusal = sample_count_refusal(samples);
      header_seen = true;
      return;
    }
    std::string_view f[11];
    const std::size_t n = split_tabs(line, f, 11);
    if (n < 10) return;
    if (n > 10 && !header_seen) {  // no column header: the columns still tell
      refusal = sample_count_refusal(count_fields(line, '\t') - 9);
      return;
    }
    // The first identifier of the ID column that the store takes ("rs..." or "i...").
    std::string_view id;
    for (std::string_view ids = f[2]; !ids.empty();) {
      const std::size_t semi = ids.find(';');
      const std::string_view one = trim(ids.substr(0, semi));
      if (accepted_id(one)) {
        id = one;
        break;
      }
      ids.remove_prefix(semi == std::string_view::npos ? ids.size() : semi + 1);
    }
    if (id.empty()) {
      ++without_id;
      return;
    }
    std::int64_t position = 0;
    if (!parse_position(f[1], position)) return;
    // GT's place among the FORMAT keys; a sample may leave trailing keys out (a no-call then).
    std::size_t gt_index = 0;
    {
      std::string_view keys = f[8];
      bool found = false;
      for (std::string_view key; nth_part(keys, ':', gt_index, key); ++gt_index) {
        if (key == "GT") {
          found = true;
          break;
        }
      }
      if (!found) return;
    }
    std::string_view gt;
    if (!nth_part(f[9], ':', gt_index, gt)) gt = ".";
    // REF and ALT alleles; a site whose alleles differ in length is an indel, written with D for
    // the shorter allele and I for the longer as in the consumer exports. Symbolic alleles
    // (<DEL>, *, .) have no letter.
    alleles.clear();
    alleles.push_back(f[3]);
    for (std::string_view alt = f[4]; !alt.empty();) {
      const std::size_t comma = alt.find(',');
      alleles.push_back(alt.substr(0, comma));
      alt.remove_prefix(comma == std::string_view::npos ? alt.size() : comma + 1);
    }
    auto symbolic = [](std::string_view a) {
      return a.empty() || a == "." || a == "*" || a.front() == '<' || a.find('[') != a.npos ||
             a.find(']') != a.npos;
    };
    std::size_t min_len = SIZE_MAX, max_len = 0;
    for (auto a : alleles) {
      if (symbolic(a)) continue;
      min_len = std::min(min_len, a.size());
      max_len = std::max(max_len, a.size());
    }
    const bool indel = max_len > min_len;
    if (!indel && max_len > 1) return;  // several bases replaced at once: no letter code for it
    letters.clear();
    while (!gt.empty()) {
      const std::size_t sep = gt.find_first_of("/|");
      const std::string_view call = gt.substr(0, sep);
      gt.remove_prefix(sep == std::string_view::npos ? gt.size() : sep + 1);
      std::int64_t k = 0;
      if (call == "." || !text::parse_signed_decimal(call, k) || k < 0 ||
          static_cast<std::size_t>(k) >= alleles.size())
        continue;
      const std::string_view a = alleles[static_cast<std::size_t>(k)];
      if (symbolic(a)) continue;
      letters.push_back(indel ? (a.size() == min_len ? 'D' : 'I') : a.front());
    }
    store::Variant& v = out.next();
    v.rsid.assign(id);
    lower_in_place(v.rsid);
    assign_chromosome(f[0], v.chrom);
    v.position = position;
    normalize_into(letters, {}, v.genotype);
    fold_haploid(v);
    set_gene(v, genes(v.chrom, v.position));
    out.done();
    ++records;
  });
  if (refusal.empty() && records == 0 && without_id > 0)
    refusal =
        "This VCF file has no rs identifiers in its ID column, which the import needs to name "
        "each marker; annotate it with dbSNP identifiers first.";
  return refusal;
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

struct TooManyRecords {};

// Appends records to a list, built in place; stops the parse past MAX_RECORDS.
class ToList {
 public:
  explicit ToList(std::vector<store::Variant>& list) : list_(list), memory_(list) {}
  store::Variant& next() {
    if (list_.size() >= MAX_RECORDS) throw TooManyRecords{};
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
  const std::string_view h = without_bom(head);
  if (starts_with(h, "##fileformat=vcf") || h.find("#chrom\tpos\tid\tref\talt") != h.npos)
    return std::string(SOURCE_VCF);
  std::string unquoted;
  unquoted.reserve(head.size());
  for (char c : head)
    if (c != '"' && c != ' ') unquoted.push_back(c);
  if (unquoted.find("rsid,chromosome,position,result") != std::string::npos)
    return std::string(head.find("myheritage") != std::string::npos ? SOURCE_MYHERITAGE
                                                                    : SOURCE_FAMILYTREEDNA);
  if (head.find("living dna") != std::string::npos || head.find("livingdna") != std::string::npos)
    return std::string(SOURCE_LIVINGDNA);
  return std::string(SOURCE_23ANDME);
}

std::string normalize_genotype(std::string_view raw) {
  std::string out;
  normalize_into(raw, {}, out);
  return out;
}

void parse_23andme(std::string_view text, const GeneLookup& genes, const VariantSink& sink) {
  ToSink out(sink);
  run_23andme(text, genes, out);
}
void parse_ancestrydna(std::string_view text, const GeneLookup& genes, const VariantSink& sink) {
  ToSink out(sink);
  run_ancestrydna(text, genes, out);
}
void parse_vendor_csv(std::string_view text, const GeneLookup& genes, const VariantSink& sink) {
  ToSink out(sink);
  run_vendor_csv(text, genes, out);
}
void parse_livingdna(std::string_view text, const GeneLookup& genes, const VariantSink& sink) {
  ToSink out(sink);
  run_livingdna(text, genes, out);
}
std::string parse_vcf(std::string_view text, const GeneLookup& genes, const VariantSink& sink) {
  // A refused file passes nothing on, so the records wait until the whole file has been read.
  std::vector<store::Variant> records;
  ToList list(records);
  std::string refusal = run_vcf(text, genes, list);
  if (refusal.empty())
    for (auto& r : records) sink(std::move(r));
  return refusal;
}

ParsedGenome parse_genome(std::string_view text, const GeneLookup& genes) {
  ParsedGenome out;
  out.source = detect_format(text);
  // One record per line at most, and a real line is longer than MIN_LINE_BYTES: the second bound
  // keeps a text of empty or very short lines from reserving far more than it can fill.
  out.variants.reserve(
      std::min({count_lines(text), text.size() / MIN_LINE_BYTES + 16, MAX_RECORDS}));
  ToList list(out.variants);
  try {
    if (out.source == SOURCE_ANCESTRYDNA) {
      run_ancestrydna(text, genes, list);
    } else if (out.source == SOURCE_MYHERITAGE || out.source == SOURCE_FAMILYTREEDNA) {
      run_vendor_csv(text, genes, list);
    } else if (out.source == SOURCE_LIVINGDNA) {
      run_livingdna(text, genes, list);
    } else if (out.source == SOURCE_VCF) {
      out.refusal = run_vcf(text, genes, list);
    } else {
      run_23andme(text, genes, list);
    }
  } catch (const TooManyRecords&) {
    out.refusal =
        "This file holds more than 3,000,000 genotype records, more than any raw-data export of a "
        "genotyping chip; KESTO imports at most 3,000,000.";
  }
  if (!out.refusal.empty()) std::vector<store::Variant>().swap(out.variants);
  return out;
}

bool looks_like_export(std::string_view head) {
  if (detect_format(head) == SOURCE_VCF) return true;
  return !parse_genome(head, fallback_gene).variants.empty();  // genes do not matter here
}

std::optional<std::string> describe_unsupported(std::string_view bytes) {
  constexpr std::string_view ASK =
      " Import the raw-data file from your testing service (23andMe, AncestryDNA, MyHeritage, "
      "FamilyTreeDNA, LivingDNA) or a VCF of your genotypes.";
  auto say = [&](std::string_view what) { return std::string(what) + std::string(ASK); };
  // UTF-16 text: a byte-order mark, or every other byte zero in plain ASCII text.
  if (starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF") ||
      (bytes.size() >= 4 && (bytes[1] == '\0' && bytes[3] == '\0')))
    return std::string(
        "This text file is saved as UTF-16; save it again as UTF-8 (plain text) and import it.");
  if (starts_with(bytes, "%PDF"))
    return say("This is a PDF document (a report?), not a raw-data export.");
  if (starts_with(bytes, "BAM\x01"))
    return say("This is a BAM file of aligned sequencing reads, not a genotype file.");
  if (starts_with(bytes, "CRAM"))
    return say("This is a CRAM file of aligned sequencing reads, not a genotype file.");
  if (starts_with(bytes, "\x6c\x1b\x01"))
    return say("This is a PLINK binary genotype file (.bed), which cannot be read on its own.");
  std::string head(without_bom(bytes.substr(0, DETECT_CHARS)));
  lower_in_place(head);
  const std::string_view h = trim(head);
  if (starts_with(h, "<!doctype html") || starts_with(h, "<html"))
    return say(
        "This is a web page (HTML), not the raw-data file; perhaps the download page was saved "
        "instead of the file.");
  if (starts_with(h, "0 head")) return say("This is a family tree (GEDCOM) file, not DNA data.");
  if (starts_with(h, ">")) return say("This is a FASTA sequence file, not a genotype file.");
  if (starts_with(h, "@")) {
    // FASTQ: four lines per read, the third starting with "+".
    std::size_t first = h.find('\n');
    std::size_t second = first == h.npos ? h.npos : h.find('\n', first + 1);
    if (second != h.npos && second + 1 < h.size() && h[second + 1] == '+')
      return say("This is a FASTQ file of sequencing reads, not a genotype file.");
  }
  return std::nullopt;
}

}  // namespace kesto::parser
