// System group: liveness, store probe and the genome summary.
#include "api/groups.h"

namespace kesto::api {

void mount_system(http::RouteGroup& g) {
  g.get(
      "/health",
      [](http::Request&) { return http::Response::json({{"ok", true}, {"service", "kesto"}}); },
      {.summary = "Liveness probe; never touches the store"});
}

}  // namespace kesto::api
