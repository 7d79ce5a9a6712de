// Application assembly: metadata, cross-origin rule, the ordered route groups, and the start and
// stop sequence around the server.
#pragma once

#include <memory>

#include "http/router.h"
#include "http/service.h"

namespace kesto {

inline constexpr const char* APP_TITLE = "KESTO";
inline constexpr const char* APP_VERSION = "0.9.0";
inline constexpr const char* APP_DESCRIPTION = "DNA insights — BYO LLM key.";

class App {
 public:
  App();
  http::Service& service() { return *service_; }

  // Start sequence, before the first request is served: database, shared HTTP client, local
  // model runtime. Throws when a step fails (the caller prints the start-up banner).
  void start();
  // Stop sequence, after the server stopped accepting: close the shared HTTP client, stop the
  // local model server. Never throws.
  void stop();
  // False when a background job was still running after the stop sequence (the process must end
  // without running static destructors under it).
  bool background_work_finished() const { return job_finished_; }

 private:
  http::Router router_;
  std::unique_ptr<http::Service> service_;
  bool job_finished_ = true;
};

// Reads the settings (which creates the data directory tree) and assembles the application.
std::unique_ptr<App> create_app();

}  // namespace kesto
