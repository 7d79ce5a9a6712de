/*
 * Translates a conversation of text, tool_use and tool_result blocks into a Gemini request and
 * turns the streamed answer back into LLM events. GeminiClient::stream_with_tools builds the body
 * through gemini_request, then lends a GeminiStreamReader to stream_sse_turn, which feeds it
 * server-sent events and calls finish() at the end. The reader passes text on at once but holds
 * function calls, usage and a reported error until finish(). Once the sink asks to stop, the
 * reader remembers it and sends nothing more.
 */
#include "llm/gemini_client.h"

#include "json_member.h"
#include "llm/hosted.h"

namespace kesto::llm {
namespace {

std::int64_t count_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The name of the call a result answers: the newest "tool_use" block with that id.
std::string call_name(const Json& messages, const std::string& id) {
  // Searched backwards over the whole conversation, because the adapter's ids start again from 0
  // each turn and can repeat; the last block with the id wins.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object()) continue;
    auto content = m->find("content");
    if (content == m->end() || !content->is_array()) continue;
    for (auto b = content->rbegin(); b != content->rend(); ++b) {
      if (!b->is_object() || text_member(*b, "type").value_or("") != "tool_use") continue;
      if (b->contains("id") && (*b)["id"].is_string() && (*b)["id"].get<std::string>() == id) {
        std::string name = text_member(*b, "name").value_or("");
        return name.empty() ? "unknown" : name;
      }
    }
  }
  return "unknown";
}

// A function response must be an object: the result's JSON object itself, anything else wrapped
// as {"result": ...} (text that is not JSON as that text).
Json response_of(const Json& block) {
  auto it = block.find("content");
  Json value = it == block.end() || it->is_null() ? Json("") : *it;
  if (value.is_string()) {
    // Parsed without exceptions: "not json" comes back discarded and stays a string, "[1, 2]"
    // becomes an array and "{\"found\": true}" an object. Of these the object alone is returned
    // unwrapped.
    auto parsed = Json::parse(value.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) value = std::move(parsed);
  }
  if (value.is_object()) return value;
  return Json{{"result", std::move(value)}};
}

}  // namespace

Json to_gemini_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array() || tools.empty()) return out;
  Json declarations = Json::array();
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    Json parameters = t.contains("input_schema") && t["input_schema"].is_object()
                          ? t["input_schema"]
                          : Json{{"type", "object"}, {"properties", Json::object()}};
    declarations.push_back({{"name", text_member(t, "name").value_or("")},
                            {"description", text_member(t, "description").value_or("")},
                            {"parameters", std::move(parameters)}});
  }
  // Entries that are not objects were skipped, so a list of nothing else also yields the empty
  // list, and gemini_request then leaves out "tools".
  if (!declarations.empty()) out.push_back({{"functionDeclarations", std::move(declarations)}});
  return out;
}

// A message gives at most two contents: its results as one user content, then its remaining parts
// under its own role. A message without a string role throws, while blocks of an unknown type are
// passed over.
Json to_gemini_contents(const Json& messages) {
  if (!messages.is_array()) throw LLMError("the conversation is not a list of messages");
  Json contents = Json::array();
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string())
      throw LLMError("a message of the conversation has no role");
    const std::string role = m["role"] == "assistant" ? "model" : "user";
    const Json content = m.contains("content") ? m["content"] : Json("");
    if (content.is_string()) {
      contents.push_back({{"role", role}, {"parts", Json::array({{{"text", content}}})}});
      continue;
    }
    if (!content.is_array())
      throw LLMError("a message of the conversation has content of an unknown form");
    Json parts = Json::array();
    Json responses = Json::array();
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      const std::string type = text_member(block, "type").value_or("");
      if (type == "text") {
        parts.push_back({{"text", text_member(block, "text").value_or("")}});
      } else if (type == "tool_use") {
        Json input =
            block.contains("input") && block["input"].is_object() ? block["input"] : Json::object();
        parts.push_back(
            {{"functionCall",
              {{"name", text_member(block, "name").value_or("")}, {"args", std::move(input)}}}});
      } else if (type == "tool_result") {
        responses.push_back(
            {{"functionResponse",
              {{"name", call_name(messages, text_member(block, "tool_use_id").value_or(""))},
               {"response", response_of(block)}}}});
        // With the blocks text A, result 1, text B, result 2, text C, both results stay in
        // `responses` and `parts` ends with C alone, since A and B are cleared here.
        parts = Json::array();  // what came before a result is not sent
      }
    }
    if (!responses.empty()) contents.push_back({{"role", "user"}, {"parts", std::move(responses)}});
    // A message left with neither, such as one with an empty block list, adds no content.
    if (!parts.empty()) contents.push_back({{"role", role}, {"parts", std::move(parts)}});
  }
  return contents;
}

Json gemini_request(const std::string& system, const Json& messages, const Json& tools,
                    std::int64_t max_tokens, bool no_tool_use) {
  Json body = {{"contents", to_gemini_contents(messages)},
               {"systemInstruction", {{"parts", Json::array({{{"text", system}}})}}}};
  Json declared = to_gemini_tools(tools);
  if (!declared.empty()) {
    body["tools"] = std::move(declared);
    if (no_tool_use) body["toolConfig"] = {{"functionCallingConfig", {{"mode", "NONE"}}}};
  }
  body["generationConfig"] = {{"maxOutputTokens", max_tokens}};
  return body;
}

// The one way to the sink: after it has answered false, later events are dropped without calling
// it again.
bool GeminiStreamReader::push(LLMEvent event) {
  if (stopped_) return false;
  if (!sink_(event)) stopped_ = true;
  return !stopped_;
}

// Keeps returning false after a stop or a failure. A chunk that is not a JSON object, or lacks
// candidates, content or parts, is passed over and the stream goes on.
bool GeminiStreamReader::event(const net::SseEvent& sse) {
  if (stopped_ || failure_) return false;
  auto chunk = Json::parse(sse.data, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return true;
  // Kept rather than thrown here, so that finish() can throw it once reading is over. The message
  // may sit in an object or be the error string itself.
  if (auto e = chunk.find("error"); e != chunk.end()) {
    std::string message = e->is_object() ? text_member(*e, "message").value_or("") : std::string();
    if (message.empty() && e->is_string()) message = e->get<std::string>();
    failure_ = "Gemini reported an error" + (message.empty() ? std::string() : ": " + message);
    return false;
  }
  if (auto u = chunk.find("usageMetadata"); u != chunk.end() && u->is_object()) {
    // Each report replaces the one before, nothing is added up: 310/2 followed by 310/41 leaves
    // 310/41. A chunk without usageMetadata leaves the last values standing.
    usage_.input_tokens = count_of(*u, "promptTokenCount");
    usage_.output_tokens = count_of(*u, "candidatesTokenCount");
  }
  auto candidates = chunk.find("candidates");
  if (candidates == chunk.end() || !candidates->is_array() || candidates->empty()) return true;
  const Json& first = candidates->front();
  if (!first.is_object()) return true;
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return true;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return true;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (auto t = part.find("text");
        t != part.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      if (!push(TextDelta{t->get<std::string>()})) return false;
    }
    if (auto fc = part.find("functionCall"); fc != part.end() && fc->is_object()) {
      const std::string name = text_member(*fc, "name").value_or("");
      auto args = fc->find("args");
      // The index is the number of calls already gathered in the turn, across names: two lookups
      // and a search get 0, 1 and 2. That keeps ids distinct when one function is called twice.
      calls_.push_back({"gemini-" + name + "-" + std::to_string(calls_.size()), name,
                        args != fc->end() && args->is_object() ? *args : Json::object()});
    }
  }
  return true;
}

// A stop takes precedence over a failure, and a failure over the gathered calls, which are then
// not pushed. TurnComplete comes last, so the sink has the calls before it learns the stop reason.
bool GeminiStreamReader::finish() {
  if (stopped_) return false;
  if (failure_) throw LLMError(*failure_);
  for (const auto& call : calls_)
    if (!push(call)) return false;
  return push(TurnComplete{calls_.empty() ? "end_turn" : "tool_use", usage_});
}

// An empty model name falls back to a default, and trailing slashes are dropped from the address
// because the path added later begins with one.
GeminiClient::GeminiClient(std::string api_key, std::string model, std::string base_url)
    : api_key_(std::move(api_key)),
      model_(model.empty() ? "gemini-2.0-flash" : std::move(model)),
      base_url_(std::move(base_url)),
      http_(std::make_shared<net::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void GeminiClient::stream_with_tools(const std::string& system, const Json& messages,
                                     const Json& tools, const EventSink& sink,
                                     const TurnOptions& options) {
  ProviderCall call;
  call.provider = "Gemini";
  // The model name is one path segment, escaped so that it cannot reach another path.
  call.url = base_url_ + "/v1beta/models/" + net::url_escape(model_) + ":streamGenerateContent";
  call.query = {{"alt", "sse"}};
  call.headers = {{"x-goog-api-key", api_key_},
                  {"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"}};
  // Invalid UTF-8 is replaced instead of making dump throw, so a stray byte in a tool result does
  // not end the turn.
  call.body = gemini_request(system, messages, tools,
                             options.max_tokens.value_or(DEFAULT_MAX_TOKENS), options.no_tool_use)
                  .dump(-1, ' ', false, Json::error_handler_t::replace);
  call.secret = api_key_;

  GeminiStreamReader reader(sink);
  stream_sse_turn(*http_, call, options, reader);
}

}  // namespace kesto::llm
