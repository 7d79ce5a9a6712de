#include "api/routes.h"

#include "api/groups.h"

namespace kesto::api {

void mount_routes(http::Router& router, const GeneWork& genes) {
  // The order is the order in which routes match, and the order of the groups in the API
  // description.
  mount_auth(router.group("auth", "/auth"), genes);
  mount_system(router.group("system"), genes);
  mount_demo(router.group("demo", "/demo"));
  mount_upload(router.group("upload", "/upload"), genes);
  mount_variants(router.group("variants", "/variants"));
  mount_chat(router.group("chat", "/chat"));
  mount_settings(router.group("settings", "/settings"));
  mount_genes(router.group("genes", "/genes"), genes);
  mount_tags(router.group("tags", "/tags"));
  mount_enrich(router.group("enrich", "/enrich"));
  mount_admin(router.group("admin", "/admin"), genes);
  mount_voice(router.group("voice", "/voice"));
  mount_local_ai(router.group("local-ai", "/local-ai"));
}

}  // namespace kesto::api
