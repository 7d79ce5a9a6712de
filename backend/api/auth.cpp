// Auth group: the passphrase lock over HTTP. The workflow lives in api/lock.*; these handlers
// read the body, call it and turn a refusal into its status.
#include <string>

#include "api/groups.h"
#include "api/lock.h"

namespace kesto::api {
namespace {

const char* DELETE_CONFIRMATION = "delete all my data";

const http::RouteSpec passphrase_body(const char* summary) {
  return {.summary = summary,
          .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true}}};
}

// The answer {"status": done_status}, or the refusal as an error.
http::Response answer(const LockResult& result, const char* done_status) {
  if (!result.ok()) throw http::HttpError(http_status(result.outcome), result.message);
  return http::Response::json({{"status", done_status}});
}

}  // namespace

void mount_auth(http::RouteGroup& g) {
  g.get("/lock-status",
        [](http::Request&) {
          const LockStatus st = lock_status();
          return http::Response::json({{"locked", st.locked},
                                       {"encryption_enabled", st.encryption_enabled},
                                       {"dev_mode", st.dev_mode}});
        },
        {.summary = "Whether the local store is encrypted and locked"});

  g.post(
      "/enable-encryption",
      [](http::Request& req) {
        return answer(enable_encryption(req.json["passphrase"].get<std::string>()),
                      "encryption_enabled");
      },
      passphrase_body("Encrypt the local store with a passphrase"));

  g.post(
      "/unlock",
      [](http::Request& req) {
        return answer(unlock(req.json["passphrase"].get<std::string>()), "unlocked");
      },
      passphrase_body("Open the encrypted store with the passphrase"));

  g.post("/change-passphrase",
         [](http::Request& req) {
           return answer(change_passphrase(req.json["passphrase"].get<std::string>(),
                                           req.json["new_passphrase"].get<std::string>()),
                         "passphrase_changed");
         },
         {.summary = "Re-encrypt the local store under a new passphrase",
          .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true},
                   {.name = "new_passphrase", .type = http::ParamType::string, .required = true}}});

  g.post("/delete-all-data",
         [](http::Request& req) {
           if (req.json["confirm"].get<std::string>() != DELETE_CONFIRMATION) {
             throw http::HttpError(400,
                                   std::string("Type \"") + DELETE_CONFIRMATION + "\" to confirm.");
           }
           return answer(delete_all_data(), "deleted");
         },
         {.summary =
              "Delete the genome, the cached knowledge, the lock and keys, and the gene table copy",
          .body = {{.name = "confirm", .type = http::ParamType::string, .required = true}}});

  g.post("/lock", [](http::Request&) { return answer(lock_store(), "locked"); },
         {.summary = "Close the encrypted store; the key goes with it"});
}

}  // namespace kesto::api
