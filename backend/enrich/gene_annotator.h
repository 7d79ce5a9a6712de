// The reference gene index: which gene covers a position, and where a gene lies, from the UCSC
// refGene table for hg19 (GRCh37).
//
// The table file `refGene_hg19.txt.gz` lives directly in the data folder. It is downloaded once
// (when missing) and indexed in memory once per process by the one process-wide instance that
// `get_annotator()` returns. Loading is guarded by a lock so that concurrent callers download and
// build at most once; the other callers wait and return.
//
// Lookups (`annotate`, `gene_info`, `chromosomes`, `gene_count`) take no lock and may run on any
// thread while loading goes on: the index is published as one complete, immutable object (an
// atomic pointer with release/acquire ordering), and before that they answer as if empty. Once
// loaded, the index stays unchanged until the instance goes away, so the string views that the
// `*_view` lookups return stay valid as long as the instance lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::enrich {

inline constexpr const char* CACHE_FILENAME = "refGene_hg19.txt.gz";

// A transcript that starts this many bases (or more) before a position is never found for it.
inline constexpr std::int64_t MAX_GENE_SPAN = 2'500'000;

// Where a gene lies, over its transcripts on primary chromosomes. `tx_start` is zero-based and
// `tx_end` one-based inclusive, as the table stores them.
struct GeneInfo {
  std::string gene;    // upper-case symbol
  std::string chrom;   // normalised code of its first transcript in file order
  std::string strand;  // "+" or "-", of its last transcript in file order
  std::int64_t tx_start = 0;
  std::int64_t tx_end = 0;
  std::int64_t transcript_count = 0;

  bool operator==(const GeneInfo&) const = default;
};

// Failure to obtain or read the table: a download that failed (transport, status >= 400, a body
// that is not gzip) or a file that cannot be read as gzip text.
struct RefGeneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GeneAnnotator {
 public:
  GeneAnnotator();
  ~GeneAnnotator();
  GeneAnnotator(const GeneAnnotator&) = delete;
  GeneAnnotator& operator=(const GeneAnnotator&) = delete;

  // True once an index has been built completely.
  bool loaded() const { return index_.load(std::memory_order_acquire) != nullptr; }
  // Number of distinct gene symbols over all transcripts (alternate contigs included); 0 before
  // loading.
  std::size_t gene_count() const;

  // Makes sure the index is built: downloads the table into data_dir first when the file is
  // missing. The URL comes from the `refgene_url` setting. Returns at once (no lock) when loaded.
  // Throws RefGeneError (or net::NetError for a transport failure) when the download fails or
  // the file cannot be read; nothing is written then and a later call tries again. An existing
  // file is never downloaded again, even when it is unreadable.
  void ensure_loaded(const std::filesystem::path& data_dir);
  void ensure_loaded(const std::filesystem::path& data_dir, const std::string& url);

  // Builds the index from a gzip-compressed table file in the refGene layout. Does nothing when
  // already loaded. Throws RefGeneError when the file cannot be read as gzip text.
  void load_file(const std::filesystem::path& file);

  // The symbol of the gene that covers a one-based position, or none (intergenic, unknown
  // chromosome, not loaded). Among the covering transcripts that start at most MAX_GENE_SPAN
  // bases before the position, the one that starts last wins; on a tie, the one that sorts last.
  std::optional<std::string> annotate(std::string_view chrom, std::int64_t position) const;
  // The same answer as a view into the index (empty view for none); no allocation.
  std::string_view annotate_view(std::string_view chrom, std::int64_t position) const;

  // Metadata of a symbol (trimmed and upper-cased first); none when it has no transcript on a
  // primary chromosome or the index is not loaded.
  std::optional<GeneInfo> gene_info(std::string_view symbol) const;

  // The normalised chromosome codes of the index, sorted as text.
  std::vector<std::string> chromosomes() const;

  // Numbers of the built index, for logs and tests.
  std::size_t transcript_count() const;

  struct Index;

 private:
  // Makes a complete index visible to lookups (under load_mutex_).
  void publish(std::unique_ptr<const Index> index);

  std::atomic<const Index*> index_{nullptr};
  std::unique_ptr<const Index> owned_;
  std::mutex load_mutex_;
};

// The one process-wide index, created empty when first asked for.
GeneAnnotator& get_annotator();

// Decompresses gzip data (one or more members). Throws RefGeneError on corrupt or truncated data.
std::string gunzip(std::string_view data);

}  // namespace kesto::enrich
