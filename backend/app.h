// Application assembly: metadata, cross-origin rule, the ordered route groups, and the start and
// stop sequence around the server.
#pragma once

#include <memory>

#include "api/annotation.h"
#include "http/router.h"
#include "http/service.h"

namespace kesto::http {
class Server;
}

namespace kesto {

inline constexpr const char* APP_TITLE = "KESTO";
inline constexpr const char* APP_VERSION = "0.9.0";
inline constexpr const char* APP_DESCRIPTION = "DNA insights — BYO LLM key.";

class App {
 public:
  App();
  http::Service& service() { return *service_; }

  // Start sequence, before the first request is served: shared HTTP client, database (whose
  // bring-up may start the annotation job), the gene table fetch, local model runtime. Throws when
  // a step fails (the caller prints the start-up banner).
  void start();
  // Stop sequence, after the server stopped accepting: close the shared HTTP client (outgoing
  // requests still running end, so the handlers waiting on them return), stop the annotation job,
  // wait for the connection threads that outlived the drain, close the store, stop the local model
  // server. Never throws.
  void stop(http::Server& server);
  // False when a background job or a connection thread was still running after the stop sequence
  // (the process must end without running destructors under it).
  bool background_work_finished() const { return job_finished_ && connections_finished_; }

 private:
  // The background work on the genome, declared first so that it outlives the routes that reach
  // it.
  api::AnnotationJob annotation_job_;
  api::GeneTableFetch gene_table_fetch_{annotation_job_};
  api::SnpediaPrefetch snpedia_prefetch_;
  http::Router router_;
  std::unique_ptr<http::Service> service_;
  api::GeneWork gene_work() { return {annotation_job_, gene_table_fetch_, snpedia_prefetch_}; }

  bool job_finished_ = true;
  bool connections_finished_ = true;
};

// Reads the settings (which creates the data directory tree) and assembles the application.
std::unique_ptr<App> create_app();

}  // namespace kesto
