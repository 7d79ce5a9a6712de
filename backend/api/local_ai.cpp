// Local AI group: whether the local model server runs and has the configured model, and the
// model download with live progress relayed from the server.
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "llm/local_runtime.h"
#include "net/readers.h"
#include "net/shared_client.h"
#include "settings.h"
#include "text.h"

namespace kesto::api {
namespace {

// "qwen2.5:latest" counts as "qwen2.5:7b": equal names, or equal parts before the first ":".
bool same_model(const std::string& listed, const std::string& wanted) {
  if (listed == wanted) return true;
  return listed.substr(0, listed.find(':')) == wanted.substr(0, wanted.find(':'));
}

}  // namespace

void mount_local_ai(http::RouteGroup& g) {
  g.depends(current_user());

  g.get("/status",
        [](http::Request&) {
          auto s = get_settings();
          const auto address = llm::local_server_address(s->local_base_url);
          bool serving = false;
          bool ready = false;
          try {
            net::HttpRequest req{.url = address.native_base + "/api/tags",
                                 .timeout = std::chrono::seconds(4)};
            auto res = net::client_or_new()->request(req);
            serving = res.status == 200;
            if (serving) {
              auto tags = nlohmann::json::parse(res.body, nullptr, false);
              if (tags.is_object() && tags.contains("models") && tags["models"].is_array()) {
                for (const auto& m : tags["models"]) {
                  if (m.is_object() && m.contains("name") && m["name"].is_string() &&
                      same_model(m["name"].get<std::string>(), s->local_model)) {
                    ready = true;
                  }
                }
              }
            }
          } catch (const std::exception&) {
            serving = false;
            ready = false;
          }
          return http::Response::json(
              {{"serving", serving}, {"model_ready", serving && ready}, {"model", s->local_model}});
        },
        {.summary = "Whether the local model server runs and holds the configured model"});

  g.post("/pull",
         [](http::Request&) {
           auto s = get_settings();
           if (s->hosted())
             throw http::HttpError(403,
                                   "Downloading a local model is not available in hosted mode");
           const auto address = llm::local_server_address(s->local_base_url);
           const std::string model = s->local_model;
           return http::Response::sse([address, model](http::SseWriter& out) {
             auto error = [&](const std::string& text) {
               out.send({{"status", "error"}, {"error", text}});
             };
             net::HttpRequest req{.method = "POST",
                                  .url = address.native_base + "/api/pull",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = Json{{"model", model}, {"stream", true}}.dump()};
             // A download takes as long as it takes; only silence ends it.
             req.idle_timeout = std::chrono::minutes(5);
             req.cancelled = [&] { return !out.alive(); };
             long status = 0;
             std::string error_body;
             std::optional<std::string> in_band_error;
             net::LineReader lines([&](std::string_view line) {
               if (text::trim(line).empty()) return true;
               // The server reports a failed download inside its 200 stream: that ends the relay.
               auto parsed = nlohmann::json::parse(line, nullptr, false);
               if (parsed.is_object() && parsed.contains("error")) {
                 in_band_error = parsed["error"].is_string() ? parsed["error"].get<std::string>()
                                                             : parsed["error"].dump();
                 return false;
               }
               return out.send_data(line);
             });
             try {
               auto result = net::client_or_new()->stream(
                   req,
                   [&](std::string_view chunk) {
                     if (status != 200) {
                       if (error_body.size() < 4096) error_body.append(chunk);
                       return true;
                     }
                     return lines.feed(chunk);
                   },
                   [&](long st, const net::HeaderList&) {
                     status = st;
                     return true;
                   });
               if (status != 200) {
                 error(std::to_string(status) + ": " +
                       text::utf8_prefix(text::utf8_replace_invalid(error_body), 200));
                 return;
               }
               if (!result.stopped_early) lines.finish();
               if (in_band_error) {
                 error(*in_band_error);
                 return;
               }
               if (!out.alive()) return;
               out.send({{"status", "done"}});
             } catch (const std::exception& e) {
               error(e.what());
             }
           });
         },
         {.summary = "Download the configured local model, relaying the server's progress"});
}

}  // namespace kesto::api
