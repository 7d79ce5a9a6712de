// Local AI group: whether the local model server runs and has the configured model, and the
// model download with live progress relayed from the server (the talk to the server is
// llm/local_runtime.*).
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "llm/local_runtime.h"
#include "net/shared_client.h"
#include "settings.h"

namespace kesto::api {

// Registers two routes behind the current-user dependency, both of which take the server address
// and model name from the settings, never from the request. The status route answers once with
// plain JSON, while the pull route holds an event stream open, forwards the server's lines and
// closes with its own error or done event.
void mount_local_ai(http::RouteGroup& g) {
  g.depends(current_user());

  g.get("/status",
        [](http::Request&) {
          auto s = get_settings();
          const auto status = llm::local_model_status(
              *net::client_or_new(), llm::local_server_address(s->local_base_url), s->local_model);
          return http::Response::json({{"serving", status.serving},
                                       {"model_ready", status.model_ready},
                                       {"model", s->local_model}});
        },
        {.summary = "Whether the local model server runs and holds the configured model"});

  g.post("/pull",
         [](http::Request&) {
           auto s = get_settings();
           // Checked before the stream begins, while the refusal can still be an HTTP status.
           if (s->hosted())
             throw http::HttpError(403,
                                   "Downloading a local model is not available in hosted mode");
           const auto address = llm::local_server_address(s->local_base_url);
           const std::string model = s->local_model;
           // Address and model are captured by value, so the stream callback does not depend on
           // this handler's locals.
           return http::Response::sse([address, model](http::SseWriter& out) {
             auto failure = llm::pull_local_model(
                 *net::client_or_new(), address, model,
                 [&](std::string_view line) { return out.send_data(line); },
                 [&] { return !out.alive(); });
             // The stream is already under way here, so a failure travels as an event.
             if (failure) {
               out.send({{"status", "error"}, {"error", *failure}});
               return;
             }
             // A pull can end without a failure because the client left; done is then not sent.
             if (!out.alive()) return;
             out.send({{"status", "done"}});
           });
         },
         {.summary = "Download the configured local model, relaying the server's progress"});
}

}  // namespace kesto::api
