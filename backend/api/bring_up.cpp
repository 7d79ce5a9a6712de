#include "api/bring_up.h"

#include "api/annotation.h"
#include "api/lock.h"

#include "security/secret_file.h"
#include "settings.h"
#include "store/engine.h"
#include "store/tag_catalogue.h"
#include "telemetry/log.h"

#include <mutex>

namespace kesto::api {
namespace {
std::mutex g_failure_mutex;
std::optional<std::string> g_start_failure;

void set_start_failure(std::optional<std::string> what) {
  std::lock_guard lock(g_failure_mutex);
  g_start_failure = std::move(what);
}
}  // namespace

std::optional<std::string> store_start_failure() {
  std::lock_guard lock(g_failure_mutex);
  return g_start_failure;
}

void open_store_at_start(const GeneWork& genes) {
  auto s = get_settings();
  settle_interrupted_enable();
  if (s->hosted_database()) {
    store::init_db(std::nullopt, s->database_url, std::nullopt);
  } else if (s->dev_no_encryption || !security::encryption_enabled()) {
    try {
      store::init_db(s->db_path(), std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
      // The file is left as it is (it may be the only copy of the genome); the service runs and
      // every data request answers with what went wrong.
      log::get_logger("kesto.api.bring_up").error("store.open_failed", {{"error", e.what()}});
      set_start_failure(e.what());
      return;
    }
  } else {
    return;  // encrypted: stays closed until the passphrase unlocks it
  }
  bring_up_after_db(genes);
}

void bring_up_after_db(const GeneWork& genes) {
  set_start_failure(std::nullopt);
  store::seed_tags();
  maybe_annotate_on_startup(genes.job);
  genes.snpedia.request_if_genome();
}

}  // namespace kesto::api
