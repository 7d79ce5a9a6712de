// System group: liveness, store probe and the genome summary.
#include "api/groups.h"
#include "store/repository.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
void mount_system(http::RouteGroup& g) {
  g.get(
      "/health",
      [](http::Request&) { return http::Response::json({{"ok", true}, {"service", "kesto"}}); },
      {.summary = "Liveness probe; never touches the store"});

  g.get(
      "/health/db",
      [](http::Request&) {
        try {
          store::ping();
          return http::Response::json({{"ok", true}, {"db", "ok"}});
        } catch (const std::exception& e) {
          static const auto log = log::get_logger("kesto.api.system");
          log.error("health_db_failed", {{"error", e.what()}});
          return http::Response::json({{"ok", false}, {"db", "error"}, {"detail", text::utf8_prefix(e.what(), 300)}}, 503);
        }
      },
      {.summary = "Store probe: SELECT 1 on the open store"});
}

}  // namespace kesto::api
