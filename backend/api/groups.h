// One mount function per route group (api/<group>.cpp).
#pragma once

#include "api/annotation.h"
#include "http/router.h"

namespace kesto::api {

// A group that takes `genes` gets the shared annotation and prefetch work by reference, not as a
// copy, so if its handlers capture it, the caller must keep it alive for as long as the routes are
// served.
void mount_auth(http::RouteGroup& g, const GeneWork& genes);
void mount_system(http::RouteGroup& g, const GeneWork& genes);
void mount_demo(http::RouteGroup& g);
void mount_upload(http::RouteGroup& g, const GeneWork& genes);
void mount_variants(http::RouteGroup& g);
void mount_settings(http::RouteGroup& g);
void mount_genes(http::RouteGroup& g, const GeneWork& genes);
void mount_tags(http::RouteGroup& g);
void mount_chat(http::RouteGroup& g);
void mount_enrich(http::RouteGroup& g);
void mount_admin(http::RouteGroup& g, const GeneWork& genes);
void mount_voice(http::RouteGroup& g);
void mount_local_ai(http::RouteGroup& g);

}  // namespace kesto::api
