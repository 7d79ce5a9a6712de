/*
 * Runs the gene annotation of stored variants and the loading of the gene table on background
 * threads, and reports how both stand. The job and the fetch follow one pattern: a flag under a
 * mutex admits one thread at a time, the thread clears it and signals as its last step, and a
 * later start, wait or destructor joins it. When a local genome is stored, the fetch hands over to
 * the job, which loads the index before rewriting genes. GeneWork combines both with the prefetch
 * for status and shutdown.
 */
#include "api/annotation.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "enrich/gene_annotator.h"
#include "settings.h"
#include "store/repository.h"
#include "telemetry/log.h"

namespace kesto::api {
namespace {

const log::Logger& logger() {
  static const auto l = log::get_logger("kesto.api.annotation");
  return l;
}

// Whether the local user has a genome stored; false when the store cannot tell (locked, closed).
bool local_genome_stored() {
  try {
    return store::count_variants() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

AnnotationJob::~AnnotationJob() {
  stop_ = true;
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return !running_; });
  // Joining with the mutex held cannot deadlock: run() clears the flag in its last locked section
  // and never takes the mutex again.
  if (thread_.joinable()) thread_.join();
}

bool AnnotationJob::request(Ask ask, const std::function<void()>& on_start) {
  std::lock_guard lock(mutex_);
  if (running_) {
    if (ask == Ask::again_if_running) again_ = true;
    return false;
  }
  // The previous job's thread has ended (it cleared the flag as its last step): only collected.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  again_ = false;
  stop_ = false;
  // Runs with the mutex held, so `on_start` must not call back into this job: even running() would
  // block on the same mutex.
  if (on_start) on_start();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
  return true;
}

bool AnnotationJob::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool AnnotationJob::stop(Deadline deadline) {
  stop_ = true;
  std::unique_lock lock(mutex_);
  if (!ended_.wait_until(lock, deadline, [&] { return !running_; })) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void AnnotationJob::run() {
  for (;;) {
    annotate_once();
    // The check of `again_` and the clearing of `running_` share one locked section, so a request
    // either arrives in time for another round or finds the job idle and starts a new one. A stop
    // drops the pending round.
    std::lock_guard lock(mutex_);
    if (again_ && !stop_.load()) {
      again_ = false;
      continue;
    }
    running_ = false;
    again_ = false;
    ended_.notify_all();
    return;
  }
}

void AnnotationJob::annotate_once() {
  // Nothing may escape from here: an exception leaving the thread's function would end the
  // process. After a failure run() still clears the flag, so a later request can start a job.
  try {
    auto& index = enrich::get_annotator();
    index.ensure_loaded(get_settings()->data_dir);
    log::plain(
        fmt::format("Starting bulk gene re-annotation ({} genes loaded)", index.gene_count()));
    auto result = store::reannotate_genes(
        [&index](std::string_view chrom, std::int64_t position) -> std::optional<std::string_view> {
          std::string_view gene = index.annotate_view(chrom, position);
          if (gene.empty()) return std::nullopt;
          return gene;
        },
        5000, [this] { return stop_.load(); });
    // Reached only when reannotate_genes returned without throwing, so a failed round leaves the
    // count unchanged.
    ++generation_;
    log::plain(
        fmt::format("Re-annotation complete: {{'total': {}, 'annotated': {}, 'intergenic': {}, "
                    "'pct_annotated': {}}}",
                    result.total, result.annotated, result.intergenic, result.pct_annotated));
  } catch (const std::exception& e) {
    log::plain("Gene annotation failed\n" + log::exception_type(e) + ": " + e.what());
  } catch (...) {
    log::plain("Gene annotation failed");
  }
}

GeneTableFetch::~GeneTableFetch() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return !running_; });
  if (thread_.joinable()) thread_.join();
}

void GeneTableFetch::start() {
  if (enrich::get_annotator().loaded() || gene_table_file_present()) return;
  if (job_.running()) return;  // the job fetches the table itself
  if (!get_settings()->hosted_database() && local_genome_stored()) {
    // The stored genes came from the fallback list: the job fetches the table and rewrites them.
    logger().info("gene_table.fetch", {{"with_annotation", true}});
    // If a job began after the check above, this makes it go round once more instead of losing the
    // request.
    job_.request(AnnotationJob::Ask::again_if_running);
    return;
  }
  std::lock_guard lock(mutex_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  logger().info("gene_table.fetch", {{"with_annotation", false}});
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

bool GeneTableFetch::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool GeneTableFetch::wait(Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_until(lock, deadline, [&] { return !running_; })) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void GeneTableFetch::run() {
  try {
    auto& index = enrich::get_annotator();
    index.ensure_loaded(get_settings()->data_dir);
    logger().info("gene_table.ready", {{"genes", static_cast<std::int64_t>(index.gene_count())}});
  } catch (const std::exception& e) {
    // The next import, or the next start, tries again.
    logger().warning("gene_table.unavailable", {{"error", e.what()}});
  } catch (...) {
    logger().warning("gene_table.unavailable");
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  ended_.notify_all();
}

AnnotationState GeneWork::state() const {
  return {.refgene_loaded = enrich::get_annotator().loaded(),
          .updating = job.running() || fetch.running(),
          .generation = job.generation()};
}

bool GeneWork::stop(std::chrono::milliseconds wait) const {
  // One fixed deadline serves all three waits: with 3000 ms and a job that takes 2000 to end, the
  // other two share the remaining 1000. Each result is stored before they are combined, because
  // chaining the calls with && would skip the later stops after the first timeout.
  const Deadline deadline = std::chrono::steady_clock::now() + wait;
  const bool job_ended = job.stop(deadline);
  const bool prefetch_ended = snpedia.stop(deadline);
  const bool fetch_ended = fetch.wait(deadline);
  return job_ended && prefetch_ended && fetch_ended;
}

bool gene_table_file_present() {
  std::error_code ec;
  // With the error_code overload a file system error counts as an absent file instead of throwing.
  return std::filesystem::exists(get_settings()->data_dir / enrich::CACHE_FILENAME, ec);
}

void load_gene_index_if_present() {
  auto& index = enrich::get_annotator();
  if (!index.loaded() && gene_table_file_present()) index.ensure_loaded(get_settings()->data_dir);
}

void maybe_annotate_on_startup(AnnotationJob& job) {
  std::int64_t total = store::count_variants();
  if (total == 0) {
    logger().info("annotation.not_needed", {{"total_variants", 0}});
    return;
  }
  std::int64_t annotated = store::count_annotated_variants();
  double coverage = 100.0 * static_cast<double>(annotated) / static_cast<double>(total);
  // Compares the unrounded share: 496 of 10000 is 4.96, which starts a job although the log line
  // shows 5.0%, while 500 of 10000 does not. The early return above keeps the division from
  // meeting a zero total.
  if (coverage >= 5.0) {
    // Tests and support read this line to know that the check ran and started nothing.
    logger().info("annotation.not_needed", {{"pct_annotated", std::round(coverage * 10.0) / 10.0}});
    return;
  }
  job.request(AnnotationJob::Ask::if_idle, [coverage] {
    log::plain(fmt::format("Gene annotation coverage {:.1f}% — triggering background re-annotation",
                           coverage));
  });
}

}  // namespace kesto::api
