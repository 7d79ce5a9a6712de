// Demo group: the hosted demo service's side of the demo proxy (POST /demo/chat: a signed turn,
// streamed from Anthropic with the service's own key), and the web demo's replay of pre-computed
// answers with the catalogue it draws on. No route here needs a user identity.
#include <algorithm>
#include <chrono>
#include <thread>

#include "api/groups.h"
#include "api/json.h"
#include "demo/catalogue.h"
#include "llm/anthropic_client.h"
#include "llm/demo_protocol.h"
#include "settings.h"
#include "telemetry/log.h"

namespace kesto::api {
namespace {

namespace fs = std::filesystem;

// Pause after each replayed token in "/stream"; an answer of 200 tokens therefore takes at least
// 3.6 seconds. The live "/chat" stream is not paced.
constexpr std::chrono::milliseconds TOKEN_PACE{18};
// A demo turn carries the whole conversation, the skills' results included.
constexpr std::size_t MAX_TURN_BODY = 8u << 20;

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.demo");
  return l;
}

// Serialises without indentation, so an event stays on one line, and escapes everything outside
// ASCII. Bytes that are not valid UTF-8 become the replacement character; with the default handler
// dump would throw in the middle of a stream.
std::string event_text(const Json& event) {
  return event.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The folder of this program, where the replay cache ships (bin/demo/cache). Throws when it cannot
// be told: the working folder is no stand-in for it.
fs::path own_directory() {
  std::error_code ec;
  // The link names the running executable, so a program at /opt/app/bin/tool gives /opt/app/bin.
  // The error_code overload lets the failure be rethrown with a message that says what was being
  // looked for.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the sidecar's own folder: " + ec.message());
  return exe.parent_path();
}

// A configured folder wins, and own_directory() is evaluated only when the setting is empty, so
// its exception cannot reach a server that names its cache folder.
fs::path cache_dir(const Settings& s) {
  return s.demo_cache_dir.empty() ? own_directory() / "demo" / "cache" : s.demo_cache_dir;
}

}  // namespace

// Registers the demo routes. In both streaming handlers every check that answers with a status
// runs before Response::sse is returned; a check moved into the stream callback could no longer
// choose the status.
void mount_demo(http::RouteGroup& g) {
  g.post("/chat",
         [](http::Request& req) {
           auto s = get_settings();
           // Must come before the signature check, which dereferences the optional secret.
           if (!Settings::is_set(s->demo_hmac_secret))
             throw http::HttpError(503, "Demo mode is not configured on this server.");
           const std::int64_t ts = req.json["ts"].get<std::int64_t>();
           // Whole seconds since the Unix epoch, the unit in which ts is compared.
           const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
           // A stale turn is refused here, before its signature is looked at, so the
           // invalid-signature warning below is logged only for turns with a fresh timestamp.
           if (!llm::demo_timestamp_fresh(now, ts))
             throw http::HttpError(401, "Request timestamp expired.");
           const Json& messages = req.json["messages"];
           if (!llm::demo_signature_matches(*s->demo_hmac_secret, ts, messages.size(),
                                            req.json["sig"].get<std::string>())) {
             logger().warning("demo.invalid_sig", {{"ts", ts}});
             throw http::HttpError(401, "Invalid signature.");
           }
           // Checked after the signature, so a caller who cannot sign gets 401 and does not learn
           // whether a model key is configured. It also guards the dereference below.
           if (!Settings::is_set(s->anthropic_api_key))
             throw http::HttpError(503, "Demo LLM key not configured.");
           // The request can lower the limit but not raise it: anything above DEMO_MAX_TOKENS is
           // cut down to it, and a request without the field gets that value by default.
           const std::int64_t max_tokens =
               std::min(req.json["max_tokens"].get<std::int64_t>(), llm::DEMO_MAX_TOKENS);
           const std::string tool_choice = req.json["tool_choice"].get<std::string>();
           // Any other word is refused with 422, so the boolean below stands for exactly two
           // cases.
           if (tool_choice != "auto" && tool_choice != "none")
             throw http::HttpError(422, "tool_choice must be \"auto\" or \"none\".");
           const bool no_tool_use = tool_choice == "none";
           auto client = std::make_shared<llm::AnthropicClient>(
               *s->anthropic_api_key, s->demo_model, s->anthropic_base_url);
           // The callback owns all it uses: the client is shared, and system, messages and tools
           // are copied, although messages is a reference in the handler. Nothing in it points
           // back into the request, so keep it that way when adding a capture.
           return http::Response::sse([client, max_tokens, no_tool_use,
                                       system = req.json["system"].get<std::string>(), messages,
                                       tools = req.json["tools"]](http::SseWriter& out) {
             try {
               // Events are forwarded as they arrive. A departed client is reported to the model
               // client in two ways: through the result of send_data for each event, and through
               // the cancelled callback.
               client->stream_with_tools(system, messages, tools,
                                         [&](const llm::LLMEvent& e) {
                                           return out.send_data(event_text(llm::demo_event(e)));
                                         },
                                         {.max_tokens = max_tokens,
                                          .cancelled = [&] { return !out.alive(); },
                                          .no_tool_use = no_tool_use});
             } catch (const std::exception& e) {
               // The stream has already begun, so the failure is logged and sent to the client as
               // a last event instead of a status.
               logger().exception("demo.chat.error", e);
               out.send_data(event_text(llm::demo_error_event(e.what())));
             }
           });
         },
         {.summary = "One signed model turn for the desktop app's demo proxy, streamed as events",
          .body = {{.name = "system", .required = true},
                   {.name = "messages", .type = http::ParamType::object_list, .required = true},
                   {.name = "tools",
                    .type = http::ParamType::object_list,
                    .default_value = Json::array()},
                   {.name = "max_tokens",
                    .type = http::ParamType::integer,
                    .default_value = llm::DEMO_MAX_TOKENS},
                   {.name = "tool_choice",
                    .default_value = "auto",
                    .description = "\"none\": the tools stay defined but may not be called"},
                   {.name = "ts", .type = http::ParamType::integer, .required = true},
                   {.name = "sig", .required = true}},
          .max_body = MAX_TURN_BODY});

  // Finds the persona and question, reads the whole cached answer, then replays it. A missing or
  // unreadable file is thus known before the first event and can still be answered with 404 or
  // 500.
  g.post(
      "/stream",
      [](http::Request& req) {
        const std::string persona_id = req.json["persona"].get<std::string>();
        const std::string question_id = req.json["question_id"].get<std::string>();
        const demo::Persona* persona = demo::find_persona(persona_id);
        if (persona == nullptr) throw http::HttpError(400, "Unknown persona: '" + persona_id + "'");
        const demo::Question* question = demo::find_question(question_id);
        if (question == nullptr)
          throw http::HttpError(400, "Unknown question_id: '" + question_id + "'");
        // Only names from the catalogue make up the path.
        const fs::path file =
            cache_dir(*get_settings()) / demo::cache_file_name(*persona, *question);
        std::error_code ec;
        // With an error_code, exists() returns false when the file cannot be examined, so that
        // case also ends in the 404 and not in an exception.
        if (!fs::exists(file, ec)) {
          throw http::HttpError(
              404, std::string("Demo cache not found. Build it with '") + demo::CACHE_BUILD_STEP +
                       "', which asks every sample question of a model provider.");
        }
        llm::DemoCachedAnswer answer;
        try {
          answer = llm::read_demo_cache_file(file);
        } catch (const std::exception& e) {
          // The cause and the path go to the log only; the caller gets a fixed message.
          logger().exception("demo.stream.cache_read_error", e, {{"file", file.string()}});
          throw http::HttpError(500, "Cache read error.");
        }
        // Logged before the answer is moved into the callback below, since afterwards the token
        // count could no longer be read from it.
        logger().info("demo.stream.cache_hit", {{"persona", persona->id},
                                                {"question_id", question->id},
                                                {"token_count", answer.tokens.size()},
                                                {"cache_hit", true}});
        return http::Response::sse([answer = std::move(answer)](http::SseWriter& out) {
          // Events go out in a fixed order: one delta per token, then the citations, then done
          // with the intent. A client that leaves early ends the replay at once, after a failed
          // send or after the pause, and done is not sent.
          for (const auto& token : answer.tokens) {
            if (!out.send_data(event_text({{"type", "delta"}, {"text", token}}))) return;
            std::this_thread::sleep_for(TOKEN_PACE);
            if (!out.alive()) return;
          }
          if (!out.send_data(event_text({{"type", "citations"}, {"list", answer.citations}})))
            return;
          out.send_data(event_text({{"type", "done"}, {"intent", answer.intent}}));
        });
      },
      {.summary = "Replay the pre-computed answer to a sample question, paced like live text",
       .body = {{.name = "persona", .required = true}, {.name = "question_id", .required = true}}});

  g.get("/personas",
        [](http::Request&) {
          // Starting from an array makes an empty catalogue answer [] and not null.
          Json out = Json::array();
          for (const auto& p : demo::personas())
            out.push_back({{"id", p.id}, {"label", p.label}, {"sex", p.sex}});
          return http::Response::json(out);
        },
        {.summary = "The sample personas of the web demo"});

  // Lists the questions without their answers; the id is what a client posts as question_id to
  // "/stream".
  g.get(
      "/questions",
      [](http::Request&) {
        Json out = Json::array();
        for (const auto& q : demo::questions())
          out.push_back({{"id", q.id}, {"chip", q.chip}, {"rsids", q.rsids}, {"intent", q.intent}});
        return http::Response::json(out);
      },
      {.summary = "The sample questions of the web demo"});
}

}  // namespace kesto::api
