// The gene annotation job: loads the reference gene index (downloading the refGene table when it
// is missing) and rewrites the gene of every stored variant in one transaction, on a background
// thread of its own. At most one job runs at a time.
#pragma once

namespace kesto::api {

// Start-up (and unlock) check: with variants stored and less than 5.0 % of them annotated, starts
// a job. Returns at once.
void maybe_annotate_on_startup();

// Accepts a job if none is running (sets the running flag); false when one is running.
bool try_accept_annotation_job();
// Runs an accepted job on a new background thread.
void start_accepted_annotation_job();
bool annotation_running();

// Asks a running job to give up before its commit and waits up to `wait_ms` for it to end.
// Returns false when it was still running when the wait ended.
bool stop_annotation_job(int wait_ms);

}  // namespace kesto::api
