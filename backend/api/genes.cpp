#include "api/groups.h"

namespace kesto::api {

void mount_genes(http::RouteGroup&) {}

}  // namespace kesto::api
