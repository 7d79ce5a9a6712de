#include "api/groups.h"

namespace kesto::api {

void mount_admin(http::RouteGroup&) {}

}  // namespace kesto::api
