#include "api/bring_up.h"

namespace kesto::api {

void open_store_at_start() {
  // The store layer plugs in here.
}

void bring_up_after_db() {
  // Tag seeding and the start-up annotation check plug in here.
}

}  // namespace kesto::api
