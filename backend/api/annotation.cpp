#include "api/annotation.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "enrich/gene_annotator.h"
#include "settings.h"
#include "store/repository.h"
#include "telemetry/log.h"

namespace kesto::api {
namespace {

std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};
// The job's thread, kept so that the stop sequence can join it; guarded by g_thread_mutex.
std::mutex g_thread_mutex;
std::thread g_thread;

void run_annotation() {
  try {
    auto& index = enrich::get_annotator();
    index.ensure_loaded(get_settings()->data_dir);
    log::plain(fmt::format("Starting bulk gene re-annotation ({} genes loaded)", index.gene_count()));
    auto result = store::reannotate_genes(
        [&index](std::string_view chrom, std::int64_t position) -> std::optional<std::string_view> {
          std::string_view gene = index.annotate_view(chrom, position);
          if (gene.empty()) return std::nullopt;
          return gene;
        },
        5000, [] { return g_stop.load(); });
    log::plain(fmt::format("Re-annotation complete: {{'total': {}, 'annotated': {}, 'intergenic': {}, 'pct_annotated': {}}}",
                           result.total, result.annotated, result.intergenic, result.pct_annotated));
  } catch (const std::exception& e) {
    log::plain("Gene annotation failed\n" + log::exception_type(e) + ": " + e.what());
  } catch (...) {
    log::plain("Gene annotation failed");
  }
  g_running = false;
}

}  // namespace

bool try_accept_annotation_job() {
  bool expected = false;
  return g_running.compare_exchange_strong(expected, true);
}

void start_accepted_annotation_job() {
  g_stop = false;
  std::lock_guard lock(g_thread_mutex);
  // The previous job has ended (the running flag was free); its thread only has to be collected.
  if (g_thread.joinable()) g_thread.join();
  try {
    g_thread = std::thread(run_annotation);
  } catch (...) {
    g_running = false;
    throw;
  }
}

bool annotation_running() { return g_running.load(); }

void maybe_annotate_on_startup() {
  std::int64_t total = store::count_variants();
  if (total == 0) {
    log::get_logger("kesto.api.annotation").info("annotation.not_needed", {{"total_variants", 0}});
    return;
  }
  std::int64_t annotated = store::count_annotated_variants();
  double coverage = 100.0 * static_cast<double>(annotated) / static_cast<double>(total);
  if (coverage >= 5.0) {
    // Tests and support read this line to know that the check ran and started nothing.
    log::get_logger("kesto.api.annotation")
        .info("annotation.not_needed", {{"pct_annotated", std::round(coverage * 10.0) / 10.0}});
    return;
  }
  if (!try_accept_annotation_job()) return;
  log::plain(fmt::format("Gene annotation coverage {:.1f}% — triggering background re-annotation", coverage));
  start_accepted_annotation_job();
}

bool stop_annotation_job(int wait_ms) {
  g_stop = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (g_running.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (g_running.load()) return false;
  std::lock_guard lock(g_thread_mutex);
  if (g_thread.joinable()) g_thread.join();
  return true;
}

}  // namespace kesto::api
