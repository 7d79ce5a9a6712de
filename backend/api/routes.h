// Mounts every route group, in the order in which the router matches them.
#pragma once

#include "http/router.h"

namespace kesto::api {

void mount_routes(http::Router& router);

}  // namespace kesto::api
