// Chat group: one question in, its answer out as a stream of server-sent events, one JSON object
// (ASCII-escaped) per event. Everything that can refuse the request — identity, the body, a store
// that is locked or not open, the provider choice — does so with a status before the stream
// starts; once it has started, a failure ends it with one "error" event.
#include "agents/chat.h"
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "api/lock.h"
#include "llm/factory.h"
#include "store/engine.h"
#include "store/knowledge.h"
#include "telemetry/log.h"

namespace kesto::api {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.chat");
  return l;
}

// The chat reads the caller's genome and saved provider: refuse clearly while the store cannot
// be read (with the answer every other route gives for a closed store), rather than failing inside
// the stream.
void require_open_store() {
  if (store::db_is_open()) return;
  throw *store_closed_error(store::StoreClosed());
}

}  // namespace

// The model client for the caller of a chat request: their saved provider, key and model, or the
// settings.
std::shared_ptr<llm::LLMClient> get_llm_client(const http::Request& req) {
  const LocalUser& user = user_of(req);
  auto state = store::get_user_state(user.id);
  std::optional<std::string> provider, key, model;
  if (state) {
    if (!state->llm_provider.empty()) provider = state->llm_provider;
    key = state->llm_api_key;
    model = state->llm_model;
  }
  try {
    return llm::make_llm_client(provider, key, model);
  } catch (const llm::UnsupportedProvider& e) {
    throw http::HttpError(500, e.what());
  }
}

void mount_chat(http::RouteGroup& g) {
  g.post("",
         [](http::Request& req) {
           require_open_store();
           auto client = get_llm_client(req);
           agents::ChatRequest chat;
           chat.message = req.json["message"].get<std::string>();
           chat.history = req.json["history"];
           if (req.json["specialist"].is_string())
             chat.specialist = req.json["specialist"].get<std::string>();
           chat.user_id = user_of(req).id;
           return http::Response::sse([chat = std::move(chat), client](http::SseWriter& out) {
             auto emit = [&](const Json& event) {
               return out.send_data(event.dump(-1, ' ', true, Json::error_handler_t::replace));
             };
             try {
               agents::run_chat(chat, client, emit, [&] { return !out.alive(); });
               if (!out.alive()) logger().info("chat.client_gone");
             } catch (const std::exception& e) {
               logger().error("chat.error", {{"error", e.what()}});
               emit({{"type", "error"}, {"message", e.what()}});
             }
           });
         },
         {.summary = "Ask the assistant; the answer streams as server-sent events",
          .body = {{.name = "message", .required = true},
                   {.name = "history",
                    .type = http::ParamType::object_list,
                    .default_value = Json::array()},
                   {.name = "specialist", .nullable = true}},
          .dependencies = {current_user()}});
}

}  // namespace kesto::api
