// The response cache of the knowledge clients (SNPedia, ClinVar, PubMed): a persistent key-value
// store with per-entry expiry, an SQLite file in the data directory's cache folder. Values are
// stored as JSON text; a stored "null" reads back as JSON null (a known absence), a missing or
// expired key as nullopt (a miss). Safe for concurrent readers and writers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kesto::enrich {

inline constexpr std::chrono::seconds SNPEDIA_TTL{2592000};  // 30 days
inline constexpr std::chrono::seconds CLINVAR_TTL{2592000};  // 30 days
inline constexpr std::chrono::seconds PUBMED_TTL{7776000};   // 90 days

class ResponseCache {
 public:
  explicit ResponseCache(const std::filesystem::path& file);
  ~ResponseCache();
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  std::optional<nlohmann::ordered_json> get(const std::string& key);
  void set(const std::string& key, const nlohmann::ordered_json& value, std::chrono::seconds expire);
  // Forgets every entry and gives the space back (the user deleting their data).
  void clear();
  // Test hook: the clock the expiry is measured against (seconds since the epoch).
  void set_clock_for_tests(std::function<double()> now);

 private:
  double now() const;
  struct Db;
  std::unique_ptr<Db> db_;
  std::mutex mutex_;
  std::function<double()> clock_;
};

// The process-wide cache in `cache_dir` (created on first use).
ResponseCache& cache();
// For tests: drop the process-wide instance so the next cache() opens the current cache_dir.
void reset_cache_for_tests();

}  // namespace kesto::enrich
