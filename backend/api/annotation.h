// The gene annotation job and the gene table fetch, two objects that the application owns (App
// starts and stops them in its sequence) and hands by reference to the route groups and the
// operations that use them.
//
// The job loads the reference gene index (downloading the refGene table when it is missing) and
// rewrites the gene of every stored variant in one transaction, on a background thread of its
// own. At most one job runs at a time; a job asked for while one runs can make the running one go
// round once more, so an import made during a job is annotated too.
//
// The fetch brings the table in at start when its file is missing, so that genes are known before
// the first import; an import parsed while only the fallback gene list was known asks for a job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "api/snpedia_prefetch.h"

namespace kesto::api {

// What the screens show of the gene work.
struct AnnotationState {
  bool refgene_loaded = false;
  // The table is being fetched or a job is running.
  bool updating = false;
  // Jobs that finished and committed in this process; grows when the stored genes changed.
  std::int64_t generation = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

class AnnotationJob {
 public:
  // How a request meets a job that is already running.
  enum class Ask {
    if_idle,           // it is left alone
    again_if_running,  // it goes round once more, so what changed meanwhile is annotated too
  };

  AnnotationJob() = default;
  // Asks a running job to give up and waits for its thread.
  ~AnnotationJob();
  AnnotationJob(const AnnotationJob&) = delete;
  AnnotationJob& operator=(const AnnotationJob&) = delete;

  // The one way to start a job: on a new background thread when none runs, in which case
  // `on_start` (when given) runs first and true is returned; false when one was running. Returns
  // at once.
  bool request(Ask ask, const std::function<void()>& on_start = {});

  bool running() const;
  // Jobs that finished and committed in this process.
  std::int64_t generation() const { return generation_.load(); }

  // Asks a running job to give up before its commit, and waits for it until `deadline`. Returns
  // false when it was still running then.
  bool stop(Deadline deadline);

 private:
  void run();
  void annotate_once();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  // Set when a job is asked for again while one runs; the running one then goes round once more.
  bool again_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> generation_{0};
  std::thread thread_;
};

class GeneTableFetch {
 public:
  // `job` annotates the stored genome when one is stored; it must outlive the fetch.
  explicit GeneTableFetch(AnnotationJob& job) : job_(job) {}
  // Waits for the fetch's thread (the shared HTTP client's close ends a download).
  ~GeneTableFetch();
  GeneTableFetch(const GeneTableFetch&) = delete;
  GeneTableFetch& operator=(const GeneTableFetch&) = delete;

  // The one way to start it, from the start sequence after the shared HTTP client is open: when
  // the table file is missing, fetches it in the background (as the job, when a local genome is
  // stored). Returns at once.
  void start();

  bool running() const;
  // Waits until the fetch has ended or `deadline` passes; false when it was still running then.
  bool wait(Deadline deadline);

 private:
  void run();

  AnnotationJob& job_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::thread thread_;
};

// What the route groups and the operations reach of the application's background work on the
// genome: the annotation job, the gene table fetch and the SNPedia prefetch (all three owned by
// App).
struct GeneWork {
  AnnotationJob& job;
  GeneTableFetch& fetch;
  SnpediaPrefetch& snpedia;

  AnnotationState state() const;
  // Asks a running job to give up before its commit and the prefetch to stop between its
  // requests, and waits up to `wait` for them and for the fetch to end. Returns false when one was
  // still running when the wait ended.
  bool stop(std::chrono::milliseconds wait) const;
};

// Start-up (and unlock) check: with variants stored and less than 5.0 % of them annotated, starts
// a job. Returns at once.
void maybe_annotate_on_startup(AnnotationJob& job);

// Whether the gene table's file is in the data folder (the index can then be read without a
// download).
bool gene_table_file_present();

// Reads the gene index from its table file when the file is in the data folder and the index is
// not loaded yet; never downloads. Throws what reading the file throws (enrich::RefGeneError).
void load_gene_index_if_present();

}  // namespace kesto::api
