// System group: liveness, store probe and the genome summary.
#include "api/groups.h"
#include "store/repository.h"
#include "telemetry/log.h"

namespace kesto::api {
namespace {

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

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
          return http::Response::json({{"ok", false}, {"db", "error"}, {"detail", first_chars(e.what(), 300)}}, 503);
        }
      },
      {.summary = "Store probe: SELECT 1 on the open store"});
}

}  // namespace kesto::api
