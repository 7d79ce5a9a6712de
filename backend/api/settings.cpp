#include "api/groups.h"

namespace kesto::api {

void mount_settings(http::RouteGroup&) {}

}  // namespace kesto::api
