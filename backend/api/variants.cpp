#include "api/groups.h"

namespace kesto::api {

void mount_variants(http::RouteGroup&) {}

}  // namespace kesto::api
