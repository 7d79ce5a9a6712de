#include "api/groups.h"

namespace kesto::api {

void mount_auth(http::RouteGroup&) {}

}  // namespace kesto::api
