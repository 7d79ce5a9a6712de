#include "llm/anthropic_client.h"

#include "json_member.h"
#include "llm/hosted.h"
#include "llm/openai_compat.h"

namespace kesto::llm {
namespace {

const char* const API_VERSION = "2023-06-01";

std::optional<std::int64_t> int_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::int64_t index_of(const Json& data) {
  return int_of(data, "index").value_or(0);
}

}  // namespace

bool AnthropicStreamReader::push(LLMEvent event) {
  if (stopped_) return false;
  if (!sink_(event)) stopped_ = true;
  return !stopped_;
}

bool AnthropicStreamReader::event(const net::SseEvent& sse) {
  if (stopped_ || complete_ || failure_) return false;
  auto data = Json::parse(sse.data, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return true;
  // The event's name, or the type its data carries when the stream named none.
  const std::string type =
      sse.event != "message" ? sse.event : text_member(data, "type").value_or("");

  if (type == "message_start") {
    auto message = data.find("message");
    if (message != data.end() && message->is_object()) {
      if (auto u = message->find("usage"); u != message->end() && u->is_object()) {
        Usage usage;
        usage.input_tokens = int_of(*u, "input_tokens").value_or(0);
        usage.output_tokens = int_of(*u, "output_tokens").value_or(0);
        usage_ = usage;
      }
    }
  } else if (type == "content_block_start") {
    auto block = data.find("content_block");
    if (block != data.end() && block->is_object() &&
        text_member(*block, "type").value_or("") == "tool_use")
      open_[index_of(data)] = {text_member(*block, "id").value_or(""),
                               text_member(*block, "name").value_or(""), ""};
  } else if (type == "content_block_delta") {
    auto delta = data.find("delta");
    if (delta == data.end() || !delta->is_object()) return true;
    const std::string kind = text_member(*delta, "type").value_or("");
    if (kind == "text_delta") {
      std::string text = text_member(*delta, "text").value_or("");
      if (!text.empty() && !push(TextDelta{std::move(text)})) return false;
    } else if (kind == "input_json_delta") {
      if (auto call = open_.find(index_of(data)); call != open_.end())
        call->second.arguments += text_member(*delta, "partial_json").value_or("");
    }
  } else if (type == "content_block_stop") {
    auto call = open_.find(index_of(data));
    if (call != open_.end()) {
      ToolUse use{call->second.id, call->second.name, parse_arguments(call->second.arguments)};
      open_.erase(call);
      if (!push(std::move(use))) return false;
    }
  } else if (type == "message_delta") {
    if (auto delta = data.find("delta"); delta != data.end() && delta->is_object()) {
      if (auto r = delta->find("stop_reason"); r != delta->end() && r->is_string())
        stop_reason_ = r->get<std::string>();
    }
    if (auto u = data.find("usage"); u != data.end() && u->is_object()) {
      // Counts here are totals so far: they replace the ones from "message_start".
      Usage usage = usage_.value_or(Usage{});
      if (auto in = int_of(*u, "input_tokens")) usage.input_tokens = *in;
      if (auto out = int_of(*u, "output_tokens")) usage.output_tokens = *out;
      usage_ = usage;
    }
  } else if (type == "message_stop") {
    complete_ = true;
    return false;
  } else if (type == "error") {
    std::string kind, message;
    if (auto e = data.find("error"); e != data.end() && e->is_object()) {
      kind = text_member(*e, "type").value_or("");
      message = text_member(*e, "message").value_or("");
    }
    failure_ = "Anthropic reported an error";
    if (!kind.empty()) *failure_ += ": " + kind;
    if (!message.empty()) *failure_ += ": " + message;
    return false;
  }
  return true;
}

bool AnthropicStreamReader::finish() {
  if (stopped_) return false;
  if (failure_) throw LLMError(*failure_);
  if (!complete_) throw LLMError("Anthropic's answer ended before it was complete");
  return push(TurnComplete{stop_reason_, usage_});
}

Json anthropic_request(const std::string& model, std::int64_t max_tokens, const std::string& system,
                       const Json& messages, const Json& tools, bool no_tool_use) {
  Json body = {{"model", model},
               {"max_tokens", max_tokens},
               {"system", system},
               {"messages", messages},
               {"stream", true}};
  if (tools.is_array() && !tools.empty()) {
    body["tools"] = tools;
    if (no_tool_use) body["tool_choice"] = {{"type", "none"}};
  }
  return body;
}

AnthropicClient::AnthropicClient(std::string api_key, std::string model, std::string base_url)
    : api_key_(std::move(api_key)),
      model_(model.empty() ? "claude-opus-4-7" : std::move(model)),
      base_url_(std::move(base_url)),
      http_(std::make_shared<net::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void AnthropicClient::stream_with_tools(const std::string& system, const Json& messages,
                                        const Json& tools, const EventSink& sink,
                                        const TurnOptions& options) {
  ProviderCall call;
  call.provider = "Anthropic";
  call.url = base_url_ + "/v1/messages";
  call.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", API_VERSION},
                  {"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"}};
  call.body = anthropic_request(model_, options.max_tokens.value_or(DEFAULT_MAX_TOKENS), system,
                                messages, tools, options.no_tool_use)
                  .dump(-1, ' ', false, Json::error_handler_t::replace);
  call.secret = api_key_;

  AnthropicStreamReader reader(sink);
  stream_sse_turn(*http_, call, options, reader);
}

}  // namespace kesto::llm
