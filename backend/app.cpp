#include "app.h"

#include "api/bring_up.h"
#include "api/lock.h"
#include "api/routes.h"
#include "enrich/response_cache.h"
#include "http/server.h"
#include "llm/local_runtime.h"
#include "net/shared_client.h"
#include "settings.h"
#include "store/engine.h"
#include "store/secret_box.h"
#include "telemetry/log.h"

namespace kesto {

App::App() {
  auto settings = get_settings();
  http::ServiceOptions options;
  options.info = {APP_TITLE, APP_VERSION, APP_DESCRIPTION};
  // Fixed at assembly: later changes of the settings do not move it. Only a service whose callers
  // each prove who they are with a token opens to every origin and host; a hosted database alone
  // serves one unchecked user, like the desktop, and keeps the desktop's guard.
  if (settings->hosted_identity()) {
    options.cors.allow_any = true;
    options.loopback_guard = false;
  } else {
    options.cors.origins = settings->cors_origins;
    options.cors.origins.insert(options.cors.origins.end(), settings->cors_extra_origins.begin(),
                                settings->cors_extra_origins.end());
    if (settings->dev_ui_server) {
      for (const char* origin : DEV_UI_SERVER_ORIGINS) options.cors.origins.emplace_back(origin);
    }
  }
  options.map_error = api::store_closed_error;
  api::mount_routes(router_, gene_work());
  service_ = std::make_unique<http::Service>(router_, std::move(options));
}

void App::start() {
  auto settings = get_settings();
  if (settings->hosted_database() && !settings->hosted_identity() &&
      Settings::is_set(settings->supabase_url)) {
    throw std::runtime_error(
        "SUPABASE_URL names an identity service for this hosted database, but SUPABASE_JWT_SECRET "
        "is not set, so no bearer token would be checked and every caller would be the one local "
        "user: set SUPABASE_JWT_SECRET to turn signed-in users on, or unset SUPABASE_URL");
  }
  if (settings->hosted_identity()) {
    // Signed-in users save provider keys sealed under this key: a missing or malformed one is a
    // deployment fault to report now, not a failure on somebody's first saved key.
    if (!Settings::is_set(settings->user_key_encryption_key)) {
      throw std::runtime_error(
          "hosted identity needs KESTO_USER_KEY_ENCRYPTION_KEY (64 hexadecimal digits), the key "
          "under which "
          "users' saved API keys are encrypted");
    }
    store::check_sealing_key(*settings->user_key_encryption_key);
  }
  // The client first: work that the store's bring-up starts (the annotation job) downloads through
  // it, and the stop sequence cancels what runs on it.
  net::open_shared_client();
  api::open_store_at_start(gene_work());
  gene_table_fetch_.start();
  if (!settings->hosted_database()) {
    try {
      llm::ensure_ollama_running();
    } catch (...) {
      // The service runs without a local model server.
    }
  }
}

void App::stop(http::Server& server) {
  net::close_shared_client();
  // An annotation job still running gives up before its commit; the stored genes stay as they were.
  // A table fetch ends with the client closed above. The SNPedia prefetch stops between requests;
  // what it fetched so far is kept.
  job_finished_ = gene_work().stop(std::chrono::milliseconds(2000));
  connections_finished_ = server.wait_idle(std::chrono::seconds(5));
  if (!connections_finished_)
    log::get_logger("kesto.app").warning("service.requests_still_running");
  // Close the store while the process is whole: an encrypted connection must not be left to the
  // exit handlers, which run after the cipher library has shut down. A job or request that still
  // holds a connection then makes the process end without those handlers.
  if (job_finished_ && connections_finished_) {
    job_finished_ = store::close_db(std::chrono::seconds(2));
    // The response cache is encrypted under the store's key: it closes with it, for the same
    // reason.
    enrich::cache().close();
  }
  try {
    llm::stop_ollama();
  } catch (...) {
  }
  log::get_logger("kesto.app").info("service.stopped");
}

std::unique_ptr<App> create_app() {
  return std::make_unique<App>();
}

}  // namespace kesto
