// Adapter for the Anthropic Messages interface (POST {base}/v1/messages, streamed as named
// server-sent events). The neutral conversation and tool formats are this interface's own, so
// they go out unchanged. Owns one HTTP client for its lifetime; streams with a connect time-out
// and an idle time-out, never a cap on the whole answer.
//
// Failures are not turned into text: an answer outside 2xx, a broken connection, an "error" event
// in the stream or a stream that ends before "message_stop" throw LLMError (never holding the
// key) for the orchestrator to report. Stop reasons are relayed as the service sends them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "llm/client.h"
#include "net/http_client.h"
#include "net/readers.h"

namespace kesto::llm {

// Reads one streamed Messages answer event by event: text as it comes, a tool call once its block
// closes (its input assembled from "input_json_delta" fragments), the stop reason from
// "message_delta", usage from "message_start" and "message_delta". Pure code, no I/O.
class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(const EventSink& sink) : sink_(sink) {}

  // One server-sent event. Returns false once the sink asked to stop, the service reported an
  // error, or "message_stop" arrived; the caller stops reading then.
  bool event(const net::SseEvent& event);
  bool stopped() const { return stopped_; }

  // After the stream: pushes the TurnComplete (stop reason unchanged, usage when reported).
  // Throws LLMError when the stream carried an "error" event or ended before "message_stop".
  // False when the sink asked to stop.
  bool finish();

 private:
  struct OpenCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  bool push(LLMEvent event);

  const EventSink& sink_;
  std::map<std::int64_t, OpenCall> open_;  // tool blocks by content-block index
  std::optional<std::string> stop_reason_;
  std::optional<Usage> usage_;
  std::optional<std::string> failure_;
  bool complete_ = false;
  bool stopped_ = false;
};

// The request body of a turn: model, max_tokens, system, messages and streaming on; tools only
// when the list is not empty, with tool_choice {"type": "none"} beside them for `no_tool_use`.
Json anthropic_request(const std::string& model, std::int64_t max_tokens, const std::string& system,
                       const Json& messages, const Json& tools, bool no_tool_use = false);

class AnthropicClient : public LLMClient {
 public:
  // `base_url` is the service's address without "/v1" (the `anthropic_base_url` setting).
  AnthropicClient(std::string api_key, std::string model, std::string base_url);

  const std::string& model() const override { return model_; }
  std::string provider() const override { return "anthropic"; }
  void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                         const EventSink& sink, const TurnOptions& options = {}) override;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace kesto::llm
