/*
 * Builds serialized completion chunks from short descriptions of a chat turn, queues them as
 * answers, and gives one queued answer to each request it accepts. The shorthands for text and
 * tool calls both end in script, which appends under the mutex; the request handler takes from the
 * front under the same mutex, so answers leave in the order they were queued. A request refused
 * for its tool_choice returns before the queue is touched, so the next accepted request still gets
 * the answer that was waiting.
 */
#include "chat_model.h"

namespace kesto::standins {

using nlohmann::json;

namespace oai {

std::string text(const std::string& t) {
  return json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices",
       json::array({{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", nullptr}}})}}
      .dump();
}

std::string tool(int index, const std::string& id, const std::string& name,
                 const std::string& arguments) {
  // The arguments are present in each fragment, while name, id and type are left out when empty. A
  // later fragment is therefore tied to its call by the index alone.
  json fn = {{"arguments", arguments}};
  if (!name.empty()) fn["name"] = name;
  json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array({{{"index", 0},
                                        {"delta", {{"tool_calls", json::array({call})}}},
                                        {"finish_reason", nullptr}}})}}
      .dump();
}

std::string finish(const std::string& reason) {
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices",
               json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}}
      .dump();
}

std::string usage(int prompt_tokens, int completion_tokens) {
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array()},
              {"usage",
               {{"prompt_tokens", prompt_tokens},
                {"completion_tokens", completion_tokens},
                {"total_tokens", prompt_tokens + completion_tokens}}}}
      .dump();
}

}  // namespace oai

ChatModelStandin::ChatModelStandin(std::string prefix) : prefix_(std::move(prefix)) {
  // The handler keeps the this pointer, so the object has to stay at its address while the server
  // can call it. The mutex member already rules out copying and moving.
  server_.on("POST", prefix_ + "/chat/completions",
             [this](const RecordedRequest& r) { return answer(r); });
}

void ChatModelStandin::script(Answer a) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(a));
}

void ChatModelStandin::say(const std::vector<std::string>& pieces) {
  Answer a;
  for (const auto& p : pieces) a.chunks.push_back(oai::text(p));
  a.chunks.push_back(oai::finish("stop"));
  script(std::move(a));
}

void ChatModelStandin::call_tools(const std::vector<Call>& calls, const std::string& text_before) {
  Answer a;
  if (!text_before.empty()) a.chunks.push_back(oai::text(text_before));
  int index = 0;
  for (const auto& c : calls) {
    // Arguments in two fragments, as servers stream them.
    std::string args = c.arguments.dump();
    // For {"a":1}, 7 characters long, half is 3 and the fragments are {"a and ":1}. Neither parses
    // alone, so a client has to join them by index first.
    std::size_t half = args.size() / 2;
    a.chunks.push_back(oai::tool(index, c.id, c.name, args.substr(0, half)));
    a.chunks.push_back(oai::tool(index, "", "", args.substr(half)));
    ++index;
  }
  a.chunks.push_back(oai::finish("tool_calls"));
  script(std::move(a));
}

std::vector<json> ChatModelStandin::bodies() const {
  std::vector<json> out;
  // With exceptions off, a body that is not JSON becomes a discarded value, which keeps this list
  // in step with the recorded requests.
  for (const auto& r : server_.requests()) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

StandinResponse ChatModelStandin::answer(const RecordedRequest& request) {
  // A tool choice without tools is refused as the service words it.
  const json body = json::parse(request.body, nullptr, false);
  // The contains test comes before body["tools"] because indexing a const object with a missing
  // key is undefined. An empty tools array counts as no tools, and a body that is not an object
  // skips the refusal.
  if (body.is_object() && body.contains("tool_choice") &&
      !(body.contains("tools") && body["tools"].is_array() && !body["tools"].empty())) {
    return StandinResponse::text(
        json{{"error",
              {{"message",
                "Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are "
                "specified."},
               {"type", "invalid_request_error"},
               {"param", "tool_choice"},
               {"code", nullptr}}}}
            .dump(),
        400, "application/json");
  }
  Answer a;
  {
    std::lock_guard lock(mutex_);
    if (script_.empty()) {
      a.chunks = {oai::text("(script ended)"), oai::finish("stop")};
    } else {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  // An error answer has already been taken off the script here; its chunks, delay and cut are
  // ignored.
  if (a.status != 200) return StandinResponse::text(a.error_body, a.status, "application/json");
  a.chunks.push_back("[DONE]");
  StandinResponse r = StandinResponse::sse(a.chunks);
  r.chunk_delay = a.chunk_delay;
  r.cut_after = a.cut_after;
  return r;
}

}  // namespace kesto::standins
