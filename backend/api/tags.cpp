#include "api/groups.h"

namespace kesto::api {

void mount_tags(http::RouteGroup&) {}

}  // namespace kesto::api
