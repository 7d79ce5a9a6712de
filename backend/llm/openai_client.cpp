/*
 * Builds one chat-completions request from a turn and relays the streamed answer to the sink.
 * Bytes pass through a line reader into an OaiStreamReader, which gathers the turn's events. The
 * request itself sits in a closure, so the shared helper can run it again after removing the tools
 * from the body, and failures are turned into text that ends the turn.
 */
#include "llm/openai_client.h"

#include "llm/hosted.h"
#include "llm/openai_compat.h"
#include "net/readers.h"

namespace kesto::llm {

OpenAIClient::OpenAIClient(std::string api_key, std::string model, std::string base_url, Mode mode)
    : api_key_(std::move(api_key)),
      model_(model.empty() ? "gpt-4o" : std::move(model)),
      base_url_(std::move(base_url)),
      mode_(mode),
      http_(std::make_shared<net::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void OpenAIClient::stream_with_tools(const std::string& system, const Json& messages,
                                     const Json& tools, const EventSink& sink,
                                     const TurnOptions& options) {
  const bool native = mode_ == Mode::native;
  const std::int64_t max_tokens = options.max_tokens.value_or(DEFAULT_MAX_TOKENS);
  Json body = {{"model", model_}};
  // OpenAI's own name for the limit; every model there takes it, while "max_tokens" is refused by
  // its reasoning models. Compatible servers know "max_tokens".
  body[native ? "max_completion_tokens" : "max_tokens"] = max_tokens;
  body["messages"] = to_oai_messages(system, messages);
  body["stream"] = true;
  if (native) body["stream_options"] = {{"include_usage", true}};
  const bool with_tools = tools.is_array() && !tools.empty();
  if (with_tools) {
    body["tools"] = to_oai_tools(tools);
    if (options.no_tool_use)
      body["tool_choice"] = "none";
    else if (!native)
      body["tool_choice"] = "auto";
  }

  // One reader serves every attempt, while each attempt gets a fresh line reader, so half a line
  // from a refused answer can't leak into the next.
  OaiStreamReader reader(sink);
  auto attempt = [&] {
    ProviderCall call;
    call.provider = label();
    call.url = base_url_ + "/chat/completions";
    call.headers = {{"Authorization", "Bearer " + api_key_},
                    {"Content-Type", "application/json"},
                    {"Accept", "text/event-stream"}};
    // Serialized inside the attempt, so a retry sends the changed body. Invalid UTF-8 is replaced,
    // as dump would otherwise throw.
    call.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    call.secret = api_key_;
    net::LineReader lines([&](std::string_view line) { return reader.line(line); });
    if (stream_call(*http_, call, options, [&](std::string_view c) { return lines.feed(c); }) &&
        !reader.stopped() && !reader.done() && !reader.failure())
      lines.finish();
    // An error object inside the stream becomes an exception, joining the path of HTTP failures,
    // with the key redacted first.
    if (reader.failure())
      throw LLMError(redact(label() + " reported an error: " + *reader.failure(), api_key_));
  };
  auto gone = [&] { return reader.stopped() || (options.cancelled && options.cancelled()); };
  auto fail = [&](const LLMError& e) { end_turn_with_failure(sink, e.what()); };

  if (run_dropping_tools_on_refusal(body, reader, attempt, gone, fail)) reader.finish(true);
}

}  // namespace kesto::llm
