// The gene annotation job and the gene table fetch.
//
// The job loads the reference gene index (downloading the refGene table when it is missing) and
// rewrites the gene of every stored variant in one transaction, on a background thread of its
// own. At most one job runs at a time; a job asked for while one runs makes the running one go
// round once more, so an import made during a job is annotated too.
//
// The fetch brings the table in at start when its file is missing, so that genes are known before
// the first import; an import parsed while only the fallback gene list was known asks for a job.
#pragma once

#include <cstdint>

namespace kesto::api {

// Start-up (and unlock) check: with variants stored and less than 5.0 % of them annotated, starts
// a job. Returns at once.
void maybe_annotate_on_startup();

// Start sequence, after the shared HTTP client is open: when the table file is missing, fetches
// it in the background (as the job, when a local genome is stored). Returns at once.
void start_gene_table_fetch();

// After an import that was parsed while the gene index was not loaded: runs a job now, or once
// more after the running one. Returns at once.
void annotate_after_import();

// Whether the gene table's file is in the data folder (the index can then be read without a
// download).
bool gene_table_file_present();

// Accepts a job if none is running (sets the running flag); false when one is running.
bool try_accept_annotation_job();
// Runs an accepted job on a new background thread.
void start_accepted_annotation_job();
bool annotation_running();

// What the screens show of the gene work.
struct AnnotationState {
  bool refgene_loaded = false;
  // The table is being fetched or a job is running.
  bool updating = false;
  // Jobs that finished and committed in this process; grows when the stored genes changed.
  std::int64_t generation = 0;
};
AnnotationState annotation_state();

// Asks a running job to give up before its commit, and waits up to `wait_ms` for it and for the
// fetch to end. Returns false when one was still running when the wait ended.
bool stop_annotation_job(int wait_ms);

}  // namespace kesto::api
