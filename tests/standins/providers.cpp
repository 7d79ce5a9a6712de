/*
 * Plays scripted answers in two streaming formats, one made of named events and one of plain data
 * lines. In both classes the shorthands compose an answer from the builders and queue it through
 * script. The request handler then checks the tool settings, takes the front answer under the
 * mutex and turns it into a response, so a refused request uses up no answer. Anthropic frames are
 * finished text when they are queued, whereas Gemini chunks stay JSON until the reply is built.
 */
#include "providers.h"

#include <algorithm>
#include <optional>

namespace kesto::standins {

using nlohmann::json;

namespace {

// Splits text into `n` pieces of about equal length (fewer for short text).
std::vector<std::string> split(const std::string& text, int n) {
  std::vector<std::string> out;
  // A count below one would otherwise divide by zero or wrap around in the next step.
  if (n < 1) n = 1;
  // The length is rounded up so that there are never more than n pieces: 10 characters in 3 give a
  // step of 4 and pieces of 4, 4 and 2. The minimum of 1 keeps the loop's step from being zero,
  // and empty text gives no pieces.
  std::size_t step = std::max<std::size_t>(1, (text.size() + n - 1) / static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < text.size(); i += step) out.push_back(text.substr(i, step));
  return out;
}

StandinResponse error_answer(int status, const std::string& body) {
  return StandinResponse::text(body, status, "application/json");
}

// On a value that is not an object, find returns end, so a body that failed to parse simply has no
// items and nothing throws.
bool has_items(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_array() && !it->empty();
}

// The refusal the Messages service gives a request it cannot take, as it words it; nullopt for a
// request it takes.
std::optional<StandinResponse> anthropic_refusal(const json& body) {
  auto invalid = [](const std::string& message) {
    return error_answer(400,
                        json{{"type", "error"},
                             {"error", {{"type", "invalid_request_error"}, {"message", message}}}}
                            .dump());
  };
  // One non-empty tools array settles the matter. Without it the whole message history is
  // searched, because a tool block from an earlier turn needs the definitions too.
  if (!has_items(body, "tools")) {
    bool tool_blocks = false;
    if (auto m = body.find("messages"); m != body.end() && m->is_array()) {
      for (const auto& message : *m) {
        auto content = message.find("content");
        // Content given as a plain string cannot hold blocks, so that message is passed over.
        if (content == message.end() || !content->is_array()) continue;
        for (const auto& block : *content) {
          // The type test comes first because value throws on anything that is not an object.
          const std::string type = block.is_object() ? block.value("type", "") : "";
          tool_blocks = tool_blocks || type == "tool_use" || type == "tool_result";
        }
      }
    }
    if (tool_blocks)
      return invalid(
          "Requests which include `tool_use` or `tool_result` blocks must define tools.");
  }
  return std::nullopt;
}

}  // namespace

namespace anthropic {

// The blank line ends the event. A dump without indentation escapes line breaks inside strings, so
// the data always fits on its single line.
std::string frame(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// The message opens with empty content and a null stop reason; later events supply the blocks, the
// reason and the output count.
std::string message_start(int input_tokens, int output_tokens) {
  return frame("message_start",
               {{"type", "message_start"},
                {"message",
                 {{"id", "msg_01standin"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-standin"},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}});
}

// The start event carries empty text, so the words come from the deltas alone. With no pieces the
// block is still opened and closed.
std::vector<std::string> text(int index, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  out.push_back(
      frame("content_block_start", {{"type", "content_block_start"},
                                    {"index", index},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}}));
  for (const auto& p : pieces)
    out.push_back(frame("content_block_delta", {{"type", "content_block_delta"},
                                                {"index", index},
                                                {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  out.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  return out;
}

// The start event shows an empty input object, and the real input follows as JSON text that a
// client must join until the block stops before parsing it.
std::vector<std::string> tool(int index, const std::string& id, const std::string& name,
                              const json& input, int fragments) {
  std::vector<std::string> out;
  out.push_back(
      frame("content_block_start",
            {{"type", "content_block_start"},
             {"index", index},
             {"content_block",
              {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}));
  // The service opens with an empty fragment before the input's text.
  out.push_back(frame("content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", index},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", ""}}}}));
  // An input of {} with 3 fragments has only two characters, so after the empty opening fragment
  // come "{" and "}", each in its own delta.
  for (const auto& piece : split(input.dump(), fragments))
    out.push_back(frame("content_block_delta",
                        {{"type", "content_block_delta"},
                         {"index", index},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
  out.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  return out;
}

std::string message_delta(const std::string& stop_reason, int output_tokens) {
  return frame("message_delta",
               {{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", output_tokens}}}});
}

std::string message_stop() {
  return frame("message_stop", {{"type", "message_stop"}});
}

std::string ping() {
  return frame("ping", {{"type", "ping"}});
}

// As an event, this error can arrive in the middle of a stream that began with status 200. An
// answer with an error status replaces the whole stream instead.
std::string error(const std::string& type, const std::string& message) {
  return frame("error", {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

}  // namespace anthropic

AnthropicStandin::AnthropicStandin() {
  server_.on("POST", "/v1/messages", [this](const RecordedRequest& r) { return answer(r); });
}

void AnthropicStandin::script(Answer a) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(a));
}

void AnthropicStandin::say(const std::vector<std::string>& pieces, int input_tokens,
                           int output_tokens) {
  // The order matters to a client: the message opens, its block opens and closes, and only then do
  // the stop reason and the final usage arrive.
  Answer a;
  a.frames.push_back(anthropic::message_start(input_tokens));
  a.frames.push_back(anthropic::ping());
  for (auto& f : anthropic::text(0, pieces)) a.frames.push_back(std::move(f));
  a.frames.push_back(anthropic::message_delta("end_turn", output_tokens));
  a.frames.push_back(anthropic::message_stop());
  script(std::move(a));
}

void AnthropicStandin::call_tools(const std::vector<ModelCall>& calls,
                                  const std::string& text_before) {
  Answer a;
  a.frames.push_back(anthropic::message_start(20));
  // Text and tool blocks share one counter. With text before two calls the indexes are 0, 1 and 2;
  // without text the first call gets 0. Each range expression is evaluated once, so the counter
  // advances per block and not per frame.
  int index = 0;
  if (!text_before.empty())
    for (auto& f : anthropic::text(index++, {text_before})) a.frames.push_back(std::move(f));
  for (const auto& c : calls)
    for (auto& f : anthropic::tool(index++, c.id, c.name, c.arguments))
      a.frames.push_back(std::move(f));
  a.frames.push_back(anthropic::message_delta("tool_use", 30));
  a.frames.push_back(anthropic::message_stop());
  script(std::move(a));
}

std::vector<json> AnthropicStandin::bodies() const {
  std::vector<json> out;
  for (const auto& r : server_.requests()) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

StandinResponse AnthropicStandin::answer(const RecordedRequest& request) {
  // This runs before the script is touched, so the answer that was waiting goes to the next
  // accepted request. A body that is not JSON is not refused here.
  if (auto refusal = anthropic_refusal(json::parse(request.body, nullptr, false))) return *refusal;
  Answer a;
  {
    std::lock_guard lock(mutex_);
    if (script_.empty()) {
      // The surplus answer is a complete message from start to stop, so a client finishes reading
      // it as it would a scripted one.
      a.frames.push_back(anthropic::message_start(1));
      for (auto& f : anthropic::text(0, {"(script ended)"})) a.frames.push_back(std::move(f));
      a.frames.push_back(anthropic::message_delta("end_turn", 1));
      a.frames.push_back(anthropic::message_stop());
    } else {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (a.status != 200) return error_answer(a.status, a.error_body);
  StandinResponse r;
  // The frames already contain their event and data lines, so they are sent as they stand and only
  // the content type is added.
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(a.frames);
  r.chunk_delay = a.chunk_delay;
  r.cut_after = a.cut_after;
  return r;
}

namespace gemini {

namespace {
// Without a finish reason the key is left out entirely and not sent as null, so its presence marks
// the last chunk.
json chunk(json parts, std::optional<std::string> finish_reason = std::nullopt) {
  json candidate = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
  if (finish_reason) candidate["finishReason"] = *finish_reason;
  return {{"candidates", json::array({candidate})}, {"modelVersion", "gemini-standin"}};
}
}  // namespace

json text(const std::string& t) {
  return chunk(json::array({{{"text", t}}}));
}

// All calls travel as parts of one chunk, each with its whole argument object and not in
// fragments. The call's id is not sent, so a client can tell two calls to the same function apart
// only by order and arguments.
json calls(const std::vector<ModelCall>& calls) {
  json parts = json::array();
  for (const auto& c : calls)
    parts.push_back({{"functionCall", {{"name", c.name}, {"args", c.arguments}}}});
  return chunk(std::move(parts));
}

// The empty text part leaves the joined answer unchanged. With the defaults of say, 13 and 5, the
// total is 18.
json finish(int prompt_tokens, int candidates_tokens) {
  json out = chunk(json::array({{{"text", ""}}}), "STOP");
  out["usageMetadata"] = {{"promptTokenCount", prompt_tokens},
                          {"candidatesTokenCount", candidates_tokens},
                          {"totalTokenCount", prompt_tokens + candidates_tokens}};
  return out;
}

}  // namespace gemini

GeminiStandin::GeminiStandin() {
  // The model name sits in the middle of the path, so no fixed route fits, and the fallback tests
  // both ends of the path itself.
  server_.fallback([this](const RecordedRequest& r) {
    const std::string prefix = "/v1beta/models/";
    const std::string suffix = ":streamGenerateContent";
    // A path such as /v1beta/models/x:streamGenerateContent passes. The rfind from position 0 is a
    // starts-with test, and the length is checked before the subtraction so that a short path
    // cannot wrap it around.
    if (r.method != "POST" || r.path.rfind(prefix, 0) != 0 || r.path.size() < suffix.size() ||
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return error_answer(404,
                          R"({"error":{"code":404,"message":"not found","status":"NOT_FOUND"}})");
    }
    return answer(r);
  });
}

void GeminiStandin::script(Answer a) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(a));
}

void GeminiStandin::say(const std::vector<std::string>& pieces, int prompt_tokens,
                        int candidates_tokens) {
  Answer a;
  for (const auto& p : pieces) a.chunks.push_back(gemini::text(p));
  a.chunks.push_back(gemini::finish(prompt_tokens, candidates_tokens));
  script(std::move(a));
}

void GeminiStandin::call_tools(const std::vector<ModelCall>& calls,
                               const std::string& text_before) {
  Answer a;
  if (!text_before.empty()) a.chunks.push_back(gemini::text(text_before));
  // The calls have a chunk to themselves, and the finish reason is still "STOP", so a client has
  // to recognise a tool turn by its functionCall parts.
  a.chunks.push_back(gemini::calls(calls));
  a.chunks.push_back(gemini::finish(40, 12));
  script(std::move(a));
}

std::vector<json> GeminiStandin::bodies() const {
  std::vector<json> out;
  for (const auto& r : server_.requests()) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

StandinResponse GeminiStandin::answer(const RecordedRequest& request) {
  // Function calling switched on or off without a function declared is refused.
  const json body = json::parse(request.body, nullptr, false);
  // A non-empty tools array is enough to pass, as its entries are not looked into.
  if (body.is_object() && body.contains("toolConfig") && !has_items(body, "tools")) {
    return error_answer(400, json{{"error",
                                   {{"code", 400},
                                    {"message",
                                     "Function calling config is set without "
                                     "function_declarations."},
                                    {"status", "INVALID_ARGUMENT"}}}}
                                 .dump());
  }
  Answer a;
  {
    std::lock_guard lock(mutex_);
    if (script_.empty()) {
      a.chunks = {gemini::text("(script ended)"), gemini::finish(1, 1)};
    } else {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The error answer is used up like any other, and its chunks and timing have no effect.
  if (a.status != 200) return error_answer(a.status, a.error_body);
  std::vector<std::string> data;
  for (const auto& c : a.chunks) data.push_back(c.dump());
  // Lines end with CRLF here, which a reader must take as well as LF.
  StandinResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  // Each chunk becomes one event, ended by an empty line. No end marker follows the last one, so a
  // client learns of the end from finishReason or from the stream closing.
  for (const auto& d : data) r.chunks.push_back("data: " + d + "\r\n\r\n");
  r.chunk_delay = a.chunk_delay;
  r.cut_after = a.cut_after;
  return r;
}

}  // namespace kesto::standins
