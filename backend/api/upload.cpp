#include "api/groups.h"

namespace kesto::api {

void mount_upload(http::RouteGroup&) {}

}  // namespace kesto::api
