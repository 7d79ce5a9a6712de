#include "api/annotation.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/background_work.h"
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

BackgroundWork g_job;
BackgroundWork g_fetch;
std::atomic<bool> g_stop{false};
// Set when a job is asked for; a running job goes round once more when it finds it set.
std::atomic<bool> g_again{false};
std::atomic<std::int64_t> g_generation{0};

void annotate_once() {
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
        5000, [] { return g_stop.load(); });
    ++g_generation;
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

void run_job() {
  for (;;) {
    g_again = false;
    annotate_once();
    if (g_stop.load()) break;
    if (g_again.load()) continue;
    g_job.release();
    // Asked for between the check above and the release: that caller found the job running and
    // left it to this thread.
    if (!g_again.load() || g_stop.load() || !g_job.accept()) return;
  }
  g_job.release();
}

void run_fetch() {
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
  g_fetch.release();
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

bool gene_table_file_present() {
  std::error_code ec;
  return std::filesystem::exists(get_settings()->data_dir / enrich::CACHE_FILENAME, ec);
}

bool try_accept_annotation_job() {
  return g_job.accept();
}

void start_accepted_annotation_job() {
  g_stop = false;
  g_job.start(run_job);
}

bool annotation_running() {
  return g_job.running();
}

AnnotationState annotation_state() {
  return {.refgene_loaded = enrich::get_annotator().loaded(),
          .updating = g_job.running() || g_fetch.running(),
          .generation = g_generation.load()};
}

void maybe_annotate_on_startup() {
  std::int64_t total = store::count_variants();
  if (total == 0) {
    logger().info("annotation.not_needed", {{"total_variants", 0}});
    return;
  }
  std::int64_t annotated = store::count_annotated_variants();
  double coverage = 100.0 * static_cast<double>(annotated) / static_cast<double>(total);
  if (coverage >= 5.0) {
    // Tests and support read this line to know that the check ran and started nothing.
    logger().info("annotation.not_needed", {{"pct_annotated", std::round(coverage * 10.0) / 10.0}});
    return;
  }
  if (!try_accept_annotation_job()) return;
  log::plain(fmt::format("Gene annotation coverage {:.1f}% — triggering background re-annotation",
                         coverage));
  start_accepted_annotation_job();
}

void annotate_after_import() {
  g_again = true;
  if (try_accept_annotation_job()) start_accepted_annotation_job();
}

void start_gene_table_fetch() {
  if (enrich::get_annotator().loaded() || gene_table_file_present()) return;
  if (annotation_running()) return;  // the job fetches the table itself
  if (!get_settings()->hosted_database() && local_genome_stored()) {
    // The stored genes came from the fallback list: the job fetches the table and rewrites them.
    logger().info("gene_table.fetch", {{"with_annotation", true}});
    annotate_after_import();
    return;
  }
  if (!g_fetch.accept()) return;
  logger().info("gene_table.fetch", {{"with_annotation", false}});
  g_fetch.start(run_fetch);
}

bool stop_annotation_job(int wait_ms) {
  g_stop = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool job_ended = g_job.wait(deadline);
  bool fetch_ended = g_fetch.wait(deadline);
  return job_ended && fetch_ended;
}

}  // namespace kesto::api
