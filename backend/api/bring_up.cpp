#include "api/bring_up.h"

#include "api/annotation.h"

#include "security/secret_file.h"
#include "settings.h"
#include "store/engine.h"
#include "store/tag_catalogue.h"

namespace kesto::api {

void open_store_at_start() {
  auto s = get_settings();
  if (s->hosted_database()) {
    store::init_db(std::nullopt, s->database_url, std::nullopt);
  } else if (s->dev_no_encryption || !security::encryption_enabled()) {
    store::init_db(s->db_path(), std::nullopt, std::nullopt);
  } else {
    return;  // encrypted: stays closed until the passphrase unlocks it
  }
  bring_up_after_db();
}

void bring_up_after_db() {
  store::seed_tags();
  maybe_annotate_on_startup();
}

}  // namespace kesto::api
