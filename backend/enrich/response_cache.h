// The response cache of the knowledge clients (SNPedia, ClinVar, PubMed): a persistent key-value
// store with per-entry expiry, an SQLite file in the data directory's cache folder. Values are
// stored as JSON text; a stored "null" reads back as JSON null (a known absence), a missing or
// expired key as nullopt (a miss). Safe for concurrent readers and writers.
//
// Which markers a user looked up tells what they worry about, so the cache is as private as the
// store: while the store is encrypted the cache file is encrypted under the same key, and while
// the store is locked the cache is closed (every lookup misses, nothing is written). A cache file
// that cannot be read under the key the store has now (a plain cache beside a newly encrypted
// store, an old key after a passphrase change) is removed and started anew: it holds public data
// only, fetched again when needed.
//
// Failure policy: the cache only saves requests. A cache that cannot be opened, read or written
// is logged; reads miss and writes are skipped, and the lookup goes on without it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kesto::store {
class Engine;
}

namespace kesto::enrich {

inline constexpr std::chrono::seconds SNPEDIA_TTL{2592000};  // 30 days
inline constexpr std::chrono::seconds CLINVAR_TTL{2592000};  // 30 days
inline constexpr std::chrono::seconds PUBMED_TTL{7776000};   // 90 days

// How the cache may be used right now.
struct CacheAccess {
  bool available = true;  // false while the encrypted store is locked
  std::optional<std::string>
      key_hex;  // the store's key (64 hexadecimal digits) when it is encrypted
  bool operator==(const CacheAccess&) const = default;
};
using CacheAccessSource = std::function<CacheAccess()>;

// The access the open store gives: plain for a plain file or a hosted database, encrypted under
// the key of an encrypted file, none while no store is open.
CacheAccess access_of_open_store();

class ResponseCache {
 public:
  // `access` is asked before every use; without one the cache is always plain.
  explicit ResponseCache(std::filesystem::path file, CacheAccessSource access = {});
  ~ResponseCache();
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  std::optional<nlohmann::ordered_json> get(const std::string& key);
  void set(const std::string& key, const nlohmann::ordered_json& value,
           std::chrono::seconds expire);
  // Forgets every entry and removes the file (the user deleting their data).
  void clear();
  // Closes the file now (the store was locked); the next use opens it again if access allows.
  void close();
  // Test hook: the clock the expiry is measured against (seconds since the epoch).
  void set_clock_for_tests(std::function<double()> now);

 private:
  double now() const;
  // The engine for the current access, opened or re-opened as needed; null when closed.
  std::shared_ptr<store::Engine> engine_locked();
  std::shared_ptr<store::Engine> open_locked(const CacheAccess& access);
  void drop_locked();

  std::filesystem::path file_;
  CacheAccessSource access_;
  std::shared_ptr<store::Engine> engine_;
  CacheAccess opened_with_;
  std::mutex mutex_;
  std::function<double()> clock_;
};

// The process-wide cache in `cache_dir`, following the open store.
ResponseCache& cache();
// For tests: drop the process-wide instance so the next cache() opens the current cache_dir.
void reset_cache_for_tests();

}  // namespace kesto::enrich
