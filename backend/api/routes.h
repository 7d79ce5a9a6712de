// Mounts every route group, in the order in which the router matches them.
#pragma once

#include "api/annotation.h"
#include "http/router.h"

namespace kesto::api {

// `genes` is the application's gene work; the routes keep it by reference.
void mount_routes(http::Router& router, const GeneWork& genes);

}  // namespace kesto::api
