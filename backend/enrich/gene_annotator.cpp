#include "enrich/gene_annotator.h"

#include "text.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "files.h"
#include "net/http_client.h"
#include "net/shared_client.h"
#include "parser/chromosome.h"
#include "settings.h"
#include "telemetry/log.h"

namespace kesto::enrich {
namespace {

constexpr std::size_t BLOCK = 16;  // transcripts per block of the backward-walk skip table
constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{180};

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.enrich.genes");
  return l;
}

using text::to_upper;
using text::trim;

// A decimal integer with optional blanks around it and an optional sign.
bool parse_int(std::string_view s, std::int64_t& out) {
  return text::parse_signed_decimal(trim(s), out);
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Transcript {
  std::uint32_t chrom;
  std::uint32_t symbol;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const Transcript&) const = default;
};

struct TranscriptHash {
  std::size_t operator()(const Transcript& t) const {
    std::uint64_t h = (static_cast<std::uint64_t>(t.chrom) << 32) ^ t.symbol;
    h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(t.start);
    h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(t.end);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RefGeneError("cannot open " + file.string());
  std::string data;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) throw RefGeneError("cannot read " + file.string());
  data.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) throw RefGeneError("cannot read " + file.string());
  return data;
}

bool is_gzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
         static_cast<unsigned char>(data[1]) == 0x8B;
}

// Writes `data` to `target` in one durable step (files::replace_file), so that the target either
// holds the whole body or keeps what it held. Owner-only permissions.
void write_atomically(const std::filesystem::path& target, std::string_view data) {
  try {
    files::replace_file(target, data);
  } catch (const std::runtime_error& e) {
    throw RefGeneError(e.what());
  }
}

void ensure_folder(const std::filesystem::path& dir) {
  try {
    files::create_owner_only_folder(dir);
  } catch (const std::runtime_error& e) {
    throw RefGeneError(e.what());
  }
}

}  // namespace

struct GeneAnnotator::Index {
  struct Chrom {
    std::string code;
    std::vector<std::int64_t> starts;  // ascending
    std::vector<std::int64_t> ends;
    std::vector<std::uint32_t> symbols;
    std::vector<std::int64_t> block_max_end;  // largest end in each block of BLOCK transcripts
  };
  struct Meta {
    std::string chrom;
    std::string strand;
    std::int64_t tx_start = 0;
    std::int64_t tx_end = 0;
    std::int64_t transcript_count = 0;
  };

  std::vector<Chrom> chroms;                            // sorted by code
  std::array<int, parser::CHROMOSOME_COUNT> primary{};  // primary slot -> index into chroms, or -1
  std::vector<std::string> symbols;                     // interned symbols
  std::unordered_map<std::string, Meta, StringHash, std::equal_to<>> meta;
  std::size_t transcripts = 0;

  const Chrom* find(std::string_view code) const {
    int slot = parser::chromosome_rank(code);
    if (slot >= 0) return primary[slot] < 0 ? nullptr : &chroms[primary[slot]];
    auto it = std::lower_bound(chroms.begin(), chroms.end(), code,
                               [](const Chrom& c, std::string_view k) { return c.code < k; });
    return (it != chroms.end() && it->code == code) ? &*it : nullptr;
  }

  // Index of the transcript that covers `position`, or -1. The walk goes backwards from the last
  // transcript that starts below the position; the first covering transcript it meets is the
  // answer (it has the largest start, and among equal starts it sorts last). Blocks whose largest
  // end lies before the position are skipped whole.
  static std::ptrdiff_t lookup(const Chrom& c, std::int64_t position) {
    auto it = std::lower_bound(c.starts.begin(), c.starts.end(), position);
    std::ptrdiff_t i = (it - c.starts.begin()) - 1;
    const std::int64_t bound = position - MAX_GENE_SPAN;
    const std::int64_t* starts = c.starts.data();
    const std::int64_t* ends = c.ends.data();
    while (i >= 0) {
      std::ptrdiff_t block_first = i - i % static_cast<std::ptrdiff_t>(BLOCK);
      if (c.block_max_end[static_cast<std::size_t>(i) / BLOCK] >= position) {
        for (; i >= block_first; --i) {
          if (starts[i] < bound) return -1;
          if (ends[i] >= position) return i;
        }
      } else {
        if (starts[block_first] < bound) return -1;
        i = block_first - 1;
      }
    }
    return -1;
  }
};

namespace {

// Inflates gzip data (one or more members) chunk by chunk into a fixed buffer and hands every
// complete line (without its line feed) to `on_line`; the text never exists whole in memory.
// Throws RefGeneError on corrupt or truncated data.
template <class OnLine>
void for_each_gzip_line(std::string_view data, OnLine&& on_line) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw RefGeneError("cannot start gzip decoding");
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};
  std::string buf(1 << 20, '\0');
  std::size_t have = 0;  // bytes in buf: the unfinished last line of earlier chunks
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t remaining = data.size();
  int rc = Z_OK;
  while (true) {
    if (zs.avail_in == 0 && remaining > 0) {
      auto take = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      zs.avail_in = take;
      remaining -= take;
    }
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
    auto room = static_cast<uInt>(buf.size() - have);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + have);
    zs.avail_out = room;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = room - zs.avail_out;
    if (produced > 0) {
      // Complete lines of buf[0, have + produced); keep the unfinished tail.
      const char* p = buf.data();
      const char* const end = p + have + produced;
      const char* scan = buf.data() + have;
      while (const void* nl = std::memchr(scan, '\n', static_cast<std::size_t>(end - scan))) {
        const char* line_end = static_cast<const char*>(nl);
        on_line(std::string_view(p, static_cast<std::size_t>(line_end - p)));
        p = scan = line_end + 1;
      }
      have = static_cast<std::size_t>(end - p);
      if (p != buf.data() && have > 0) std::memmove(buf.data(), p, have);
    }
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow (concatenated files are valid gzip).
      if (zs.avail_in == 0 && remaining == 0) break;
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in == 0 && remaining == 0)
      break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  if (rc != Z_STREAM_END) {
    std::string message = zs.msg != nullptr ? zs.msg : "";
    throw RefGeneError("the refGene table is not readable gzip data" +
                       (message.empty() ? std::string(" (truncated)") : ": " + message));
  }
  if (have > 0) on_line(std::string_view(buf.data(), have));  // no line feed after the last line
}

}  // namespace

std::string gunzip(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 3);
  for_each_gzip_line(data, [&](std::string_view line) {
    out += line;
    out += '\n';
  });
  return out;
}

namespace {
std::unique_ptr<const GeneAnnotator::Index> build_index(std::string_view gzip_data);
}  // namespace

GeneAnnotator::GeneAnnotator() = default;
GeneAnnotator::~GeneAnnotator() = default;

std::size_t GeneAnnotator::gene_count() const {
  const Index* idx = index_.load(std::memory_order_acquire);
  return idx == nullptr ? 0 : idx->symbols.size();
}

std::size_t GeneAnnotator::transcript_count() const {
  const Index* idx = index_.load(std::memory_order_acquire);
  return idx == nullptr ? 0 : idx->transcripts;
}

void GeneAnnotator::ensure_loaded(const std::filesystem::path& data_dir) {
  if (loaded()) return;
  ensure_loaded(data_dir, get_settings()->refgene_url);
}

void GeneAnnotator::ensure_loaded(const std::filesystem::path& data_dir, const std::string& url) {
  if (loaded()) return;
  std::lock_guard lock(load_mutex_);
  if (loaded()) return;
  const auto file = data_dir / CACHE_FILENAME;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    publish(build_index(read_file(file)));
    return;
  }
  log::plain(fmt::format("Downloading UCSC refGene (hg19) → {}  (~3 MB)", file.string()));
  net::HttpRequest req;
  req.url = url;
  req.timeout = DOWNLOAD_TIMEOUT;
  req.follow_redirects = true;
  // The file is gzip itself; ask for it as stored so no transfer encoding is undone on the way.
  req.headers = {{"Accept-Encoding", "identity"}};
  auto client = net::client_or_new();
  net::HttpResponse res = client->request(req);
  if (res.status >= 400)
    throw RefGeneError(fmt::format("refGene download failed: HTTP status {}", res.status));
  // Check the body before it becomes the cached table: a file that is there is never fetched
  // again, so an error page or a cut body stored now would break every later start.
  if (!is_gzip(res.body))
    throw RefGeneError("refGene download failed: the answer is not gzip data");
  auto idx = build_index(res.body);  // throws for a body that is cut short or corrupt
  // A table that cannot be kept (a read-only or full data folder) still serves this process; the
  // next start finds no file and tries again.
  try {
    ensure_folder(data_dir);
    write_atomically(file, res.body);
    log::plain(fmt::format("refGene downloaded ({} bytes)", res.body.size()));
  } catch (const std::exception& e) {
    logger().exception("genes.table_save_failed", e, {{"path", file.string()}});
  }
  publish(std::move(idx));
}

void GeneAnnotator::load_file(const std::filesystem::path& file) {
  if (loaded()) return;
  std::lock_guard lock(load_mutex_);
  if (loaded()) return;
  publish(build_index(read_file(file)));
}

namespace {

// Builds a complete index from the gzip table. Lines starting with "#", with fewer than 13
// fields, with a start or end that is not a whole number, or with an empty or "n/a" symbol are
// skipped; symbols are upper-cased and chromosomes in their canonical spelling
// (parser/chromosome.h); a transcript listed twice (same chromosome, symbol, start and end) counts
// once. Alternate contigs (a "_" in the code) are found by position but give no gene extent: a
// gene's extent, strand and transcript count come from its primary-chromosome transcripts. Throws
// RefGeneError when the data is not readable gzip.
std::unique_ptr<const GeneAnnotator::Index> build_index(std::string_view gzip_data) {
  using Index = GeneAnnotator::Index;
  auto idx = std::make_unique<Index>();
  idx->primary.fill(-1);

  std::vector<std::string> chrom_codes;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> chrom_ids;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> symbol_ids;
  std::unordered_set<Transcript, TranscriptHash> seen;
  std::vector<Transcript> transcripts;
  const std::size_t estimate = gzip_data.size() / 30 + 16;
  seen.reserve(estimate);
  transcripts.reserve(estimate);
  symbol_ids.reserve(estimate / 2);

  std::array<std::string_view, 13> f;
  char chrom_buf[256];
  for_each_gzip_line(gzip_data, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return;
    // Fields 0..12; the rest of the line is not needed.
    std::size_t n = 0;
    std::size_t pos = 0;
    while (n < 13) {
      std::size_t tab = line.find('\t', pos);
      if (tab == std::string_view::npos) {
        f[n++] = line.substr(pos);
        break;
      }
      f[n++] = line.substr(pos, tab - pos);
      pos = tab + 1;
    }
    if (n < 13) return;
    std::int64_t start = 0, stop = 0;
    if (!parse_int(f[4], start) || !parse_int(f[5], stop)) return;
    std::string_view sym = trim(f[12]);
    if (sym.empty() || sym == "n/a") return;

    std::string symbol = all_ascii(sym) ? std::string(sym) : text::utf8_replace_invalid(sym);
    text::upper_in_place(symbol);
    std::string code;
    std::size_t len = parser::canonical_chromosome_into(f[2], chrom_buf, sizeof chrom_buf);
    if (len == 0 && !f[2].empty()) {
      code = parser::canonical_chromosome(f[2]);
    } else {
      code.assign(chrom_buf, len);
    }
    if (!all_ascii(code)) code = text::utf8_replace_invalid(code);

    std::uint32_t chrom_id;
    if (auto it = chrom_ids.find(code); it != chrom_ids.end()) {
      chrom_id = it->second;
    } else {
      chrom_id = static_cast<std::uint32_t>(chrom_codes.size());
      chrom_ids.emplace(code, chrom_id);
      chrom_codes.push_back(code);
    }
    std::uint32_t symbol_id;
    if (auto it = symbol_ids.find(symbol); it != symbol_ids.end()) {
      symbol_id = it->second;
    } else {
      symbol_id = static_cast<std::uint32_t>(idx->symbols.size());
      symbol_ids.emplace(symbol, symbol_id);
      idx->symbols.push_back(symbol);
    }
    Transcript t{chrom_id, symbol_id, start, stop};
    if (!seen.insert(t).second) return;  // the same transcript again
    transcripts.push_back(t);

    if (code.find('_') != std::string::npos) return;  // alternate contig: no metadata
    auto [mit, fresh] = idx->meta.try_emplace(symbol);
    Index::Meta& m = mit->second;
    if (fresh) {
      m.chrom = code;
      m.tx_start = start;
      m.tx_end = stop;
    } else {
      m.tx_start = std::min(m.tx_start, start);
      m.tx_end = std::max(m.tx_end, stop);
    }
    m.strand = std::string(f[3]);
    ++m.transcript_count;
  });

  // Per-chromosome interval tables, sorted by start, then end, then symbol.
  std::vector<std::uint32_t> order(chrom_codes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return chrom_codes[a] < chrom_codes[b]; });
  std::vector<std::uint32_t> position_of(chrom_codes.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) position_of[order[k]] = k;
  std::vector<std::vector<Transcript>> per_chrom(chrom_codes.size());
  for (const auto& t : transcripts) per_chrom[position_of[t.chrom]].push_back(t);

  const auto& syms = idx->symbols;
  idx->chroms.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto& list = per_chrom[k];
    std::sort(list.begin(), list.end(), [&](const Transcript& a, const Transcript& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.end != b.end) return a.end < b.end;
      return syms[a.symbol] < syms[b.symbol];
    });
    Index::Chrom& c = idx->chroms[k];
    c.code = chrom_codes[order[k]];
    c.starts.reserve(list.size());
    c.ends.reserve(list.size());
    c.symbols.reserve(list.size());
    for (const auto& t : list) {
      c.starts.push_back(t.start);
      c.ends.push_back(t.end);
      c.symbols.push_back(t.symbol);
    }
    c.block_max_end.assign((list.size() + BLOCK - 1) / BLOCK, INT64_MIN);
    for (std::size_t i = 0; i < list.size(); ++i)
      c.block_max_end[i / BLOCK] = std::max(c.block_max_end[i / BLOCK], list[i].end);
    int slot = parser::chromosome_rank(c.code);
    if (slot >= 0) idx->primary[slot] = static_cast<int>(k);
  }
  idx->transcripts = transcripts.size();
  return idx;
}

}  // namespace

void GeneAnnotator::publish(std::unique_ptr<const Index> idx) {
  log::plain(
      fmt::format("refGene index built: {} chromosomes, {} unique gene symbols, {} transcripts",
                  idx->chroms.size(), idx->symbols.size(), idx->transcripts));
  owned_ = std::move(idx);
  index_.store(owned_.get(), std::memory_order_release);
}

std::string_view GeneAnnotator::annotate_view(std::string_view chrom, std::int64_t position) const {
  const Index* idx = index_.load(std::memory_order_acquire);
  if (idx == nullptr) return {};
  const Index::Chrom* c = nullptr;
  // Codes as exports write them ("1".."22", "X", "Y", "MT") are already normal.
  if (int slot = parser::chromosome_rank(chrom); slot >= 0) {
    if (idx->primary[slot] >= 0) c = &idx->chroms[static_cast<std::size_t>(idx->primary[slot])];
  } else {
    char buf[64];
    std::size_t n = parser::canonical_chromosome_into(chrom, buf, sizeof buf);
    if (n == 0) return {};
    c = idx->find(std::string_view(buf, n));
  }
  if (c == nullptr) return {};
  std::ptrdiff_t i = Index::lookup(*c, position);
  if (i < 0) return {};
  return idx->symbols[c->symbols[static_cast<std::size_t>(i)]];
}

std::optional<std::string> GeneAnnotator::annotate(std::string_view chrom,
                                                   std::int64_t position) const {
  std::string_view v = annotate_view(chrom, position);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<GeneInfo> GeneAnnotator::gene_info(std::string_view symbol) const {
  const Index* idx = index_.load(std::memory_order_acquire);
  if (idx == nullptr) return std::nullopt;
  std::string key(trim(symbol));
  text::upper_in_place(key);
  auto it = idx->meta.find(key);
  if (it == idx->meta.end()) return std::nullopt;
  const Index::Meta& m = it->second;
  return GeneInfo{key, m.chrom, m.strand, m.tx_start, m.tx_end, m.transcript_count};
}

std::vector<std::string> GeneAnnotator::chromosomes() const {
  const Index* idx = index_.load(std::memory_order_acquire);
  std::vector<std::string> out;
  if (idx == nullptr) return out;
  out.reserve(idx->chroms.size());
  for (const auto& c : idx->chroms) out.push_back(c.code);
  return out;  // chroms are kept sorted by code
}

GeneAnnotator& get_annotator() {
  static GeneAnnotator instance;
  return instance;
}

}  // namespace kesto::enrich
