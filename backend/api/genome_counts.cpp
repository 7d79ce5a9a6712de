/*
 * Serves the variant counts of a genome from a small in-memory cache and scans the store only on a
 * miss. A lookup searches the kept counts, then the readings under way, both under one mutex, so
 * requests that miss together share one scan. Counts that are already known can be put in
 * directly. The mutex is not held during the scan, so other genomes are not blocked by it.
 */
#include "api/genome_counts.h"

#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "store/repository.h"

namespace kesto::api {
namespace {

using Counts = std::shared_ptr<const GenomeCounts>;

// A genome is known by its owner, id and import time: ids can come again after a genome is
// deleted, import times do not.
std::string key_of(const store::Genome& genome) {
  // The separators keep fields apart: without them owner "a1" with id 2 and owner "a" with id 12
  // would both begin "a12".
  return genome.user_id + '\n' + std::to_string(genome.id) + '\n' + genome.uploaded_at;
}

class CountsCache {
 public:
  Counts get(const store::Genome& genome) {
    const std::string key = key_of(genome);
    std::promise<Counts> promise;
    std::shared_future<Counts> reading;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [k, counts] : kept_)
        if (k == key) return counts;
      auto pending = reading_.find(key);
      if (pending != reading_.end()) {
        reading = pending->second;
      } else {
        reading = promise.get_future().share();
        reading_.emplace(key, reading);
        // An empty future marks this thread as the reader; without the reset it would wait below
        // on its own promise forever.
        reading = {};  // this request reads
      }
    }
    if (reading.valid()) return reading.get();  // another request reads; its failure is ours too

    try {
      auto counts = std::make_shared<GenomeCounts>();
      counts->by_chrom = store::count_by_chrom(genome.id, genome.user_id);
      for (const auto& [chrom, n] : counts->by_chrom) counts->total += n;
      Counts done = std::move(counts);
      {
        // Both changes happen under one lock, so no request can find the key in neither place and
        // start a second scan.
        std::lock_guard lock(mutex_);
        reading_.erase(key);
        keep_locked(key, done);
      }
      promise.set_value(done);
      return done;
    } catch (...) {
      {
        // The entry goes before the exception is delivered, so the next request tries a fresh
        // scan.
        std::lock_guard lock(mutex_);
        reading_.erase(key);
      }
      promise.set_exception(std::current_exception());
      throw;
    }
  }

  void keep(const store::Genome& genome, GenomeCounts counts) {
    std::lock_guard lock(mutex_);
    keep_locked(key_of(genome), std::make_shared<const GenomeCounts>(std::move(counts)));
  }

 private:
  static constexpr std::size_t KEPT = 16;

  void keep_locked(const std::string& key, Counts counts) {
    for (auto& [k, c] : kept_) {
      if (k == key) {
        c = std::move(counts);
        return;
      }
    }
    // The oldest entry makes room: a 17th genome drops the first. Lookups do not renew an entry's
    // place.
    if (kept_.size() == KEPT) kept_.pop_front();
    kept_.emplace_back(key, std::move(counts));
  }

  std::mutex mutex_;
  std::deque<std::pair<std::string, Counts>> kept_;
  std::map<std::string, std::shared_future<Counts>> reading_;
};

CountsCache& cache() {
  static CountsCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const GenomeCounts> genome_counts(const store::Genome& genome) {
  return cache().get(genome);
}

void keep_genome_counts(const store::Genome& genome, GenomeCounts counts) {
  cache().keep(genome, std::move(counts));
}

}  // namespace kesto::api
