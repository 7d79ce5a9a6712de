#include "api/routes.h"

#include "api/groups.h"

namespace kesto::api {

void mount_routes(http::Router& router) {
  // The order is the order in which routes match; groups without routes yet still appear in the
  // API description.
  mount_auth(router.group("auth", "/auth"));
  mount_system(router.group("system"));
  mount_demo(router.group("demo", "/demo"));
  mount_upload(router.group("upload", "/upload"));
  mount_variants(router.group("variants", "/variants"));
  mount_chat(router.group("chat", "/chat"));
  mount_settings(router.group("settings", "/settings"));
  mount_genes(router.group("genes", "/genes"));
  mount_tags(router.group("tags", "/tags"));
  mount_enrich(router.group("enrich", "/enrich"));
  mount_admin(router.group("admin", "/admin"));
  mount_voice(router.group("voice", "/voice"));
  mount_local_ai(router.group("local-ai", "/local-ai"));
}

}  // namespace kesto::api
