#include "api/genome_figures.h"

#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "settings.h"
#include "text.h"

namespace kesto::api {
namespace {

// The last few values kept by key; keeping a key again replaces its value.
template <class T>
class Kept {
 public:
  explicit Kept(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const T> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, value] : entries_)
      if (k == key) return value;
    return nullptr;
  }
  void keep(const std::string& key, std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : entries_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.emplace_back(key, std::move(value));
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const T>>> entries_;
};

// A genome is known by its owner, id and import time: ids can come again after a genome is
// deleted, import times do not.
std::string genome_key(const store::Genome& genome) {
  return genome.user_id + '\n' + std::to_string(genome.id) + '\n' + genome.uploaded_at;
}

std::string gene_list_key(const store::Genome& genome, std::int64_t generation) {
  return genome_key(genome) + '\n' + std::to_string(generation);
}

Kept<GenomeCounts>& kept_counts() {
  static Kept<GenomeCounts> kept(16);
  return kept;
}

Kept<std::vector<store::GeneSummary>>& kept_gene_lists() {
  static Kept<std::vector<store::GeneSummary>> kept(4);
  return kept;
}

// The readings of counts under way, which requests that miss at the same time wait for.
std::mutex g_reading_mutex;
std::map<std::string, std::shared_future<std::shared_ptr<const GenomeCounts>>> g_reading;

}  // namespace

std::shared_ptr<const GenomeCounts> genome_counts(const store::Genome& genome) {
  using Counts = std::shared_ptr<const GenomeCounts>;
  const std::string key = genome_key(genome);
  if (auto kept = kept_counts().find(key)) return kept;

  std::promise<Counts> promise;
  {
    std::unique_lock lock(g_reading_mutex);
    // Looked at again under the lock: a reading keeps its counts before it leaves `g_reading`.
    if (auto kept = kept_counts().find(key)) return kept;
    if (auto reading = g_reading.find(key); reading != g_reading.end()) {
      auto pending = reading->second;
      lock.unlock();
      return pending.get();  // another request reads; its failure is this one's too
    }
    g_reading.emplace(key, promise.get_future().share());
  }
  try {
    auto counts = std::make_shared<GenomeCounts>();
    counts->by_chrom = store::count_by_chrom(genome.id, genome.user_id);
    for (const auto& [chrom, n] : counts->by_chrom) counts->total += n;
    Counts done = std::move(counts);
    kept_counts().keep(key, done);
    {
      std::lock_guard lock(g_reading_mutex);
      g_reading.erase(key);
    }
    promise.set_value(done);
    return done;
  } catch (...) {
    {
      std::lock_guard lock(g_reading_mutex);
      g_reading.erase(key);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
}

GeneList gene_list(const std::string& user, const GeneWork& genes) {
  std::string key;
  if (!get_settings()->hosted_database()) {
    // The generation is read before the store, so a list read while a job commits is kept under
    // the generation before it, which later requests no longer ask for.
    const std::int64_t generation = genes.job.generation();
    if (auto genome = store::latest_genome_meta(user)) {
      key = gene_list_key(*genome, generation);
      if (auto kept = kept_gene_lists().find(key)) return kept;
    }
  }
  auto list = std::make_shared<const std::vector<store::GeneSummary>>(
      store::list_all_genes(std::nullopt, user));
  if (!key.empty()) kept_gene_lists().keep(key, list);
  return list;
}

ImportFigures figures_of(const std::vector<store::Variant>& records) {
  ImportFigures figures;
  // Genes as the store lists them: upper-cased symbol and chromosome, ordered by chromosome, then
  // symbol (byte order, the store's collation).
  std::map<std::pair<std::string, std::string>, std::int64_t> genes;
  for (const auto& v : records) {
    ++figures.counts.by_chrom[v.chrom];
    if (v.gene && !v.gene->empty()) ++genes[{v.chrom, text::upper(*v.gene)}];
  }
  figures.counts.total = static_cast<std::int64_t>(records.size());
  figures.genes.reserve(genes.size());
  for (const auto& [at, n] : genes) figures.genes.push_back({at.second, at.first, n});
  return figures;
}

void keep_import_figures(const std::string& user, const std::string& filename,
                         std::int64_t inserted, const AnnotationState& before,
                         ImportFigures figures, const GeneWork& genes) {
  auto stored = store::latest_genome_meta(user);
  if (!stored || stored->filename != filename || inserted != figures.counts.total) return;
  kept_counts().keep(genome_key(*stored),
                     std::make_shared<const GenomeCounts>(std::move(figures.counts)));
  const AnnotationState after = genes.state();
  if (get_settings()->hosted_database() || before.updating || after.updating ||
      after.generation != before.generation)
    return;
  kept_gene_lists().keep(
      gene_list_key(*stored, before.generation),
      std::make_shared<const std::vector<store::GeneSummary>>(std::move(figures.genes)));
}

}  // namespace kesto::api
