// Adapter for Google Gemini's content generation (POST
// {base}/v1beta/models/{model}:streamGenerateContent?alt=sse, one GenerateContentResponse per
// server-sent event). The key travels only in the `x-goog-api-key` header, never in the address.
// Owns one HTTP client for its lifetime; streams with a connect time-out and an idle time-out.
//
// Gemini gives function calls no identifiers: the adapter names them "gemini-{name}-{k}", k
// counting the calls of the turn from 0, and answers each result under the name of the call it
// belongs to. Failures are not turned into text: an answer outside 2xx, a broken connection or an
// error object in the stream throw LLMError (never holding the key) for the orchestrator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/client.h"
#include "net/http_client.h"
#include "net/readers.h"

namespace kesto::llm {

// Tool definitions as one tool entry of function declarations ({"functionDeclarations": [...]});
// the empty list for no tools.
Json to_gemini_tools(const Json& tools);

// The conversation as Gemini contents: role "model" for the assistant, "user" otherwise; text
// blocks become text parts and tool calls function-call parts. The results answering one model
// turn go back together in one user content, one function-response part per result in block
// order (the service refuses them spread over several contents); each is named after the call
// whose id it carries ("unknown" when no call has that id), and its response is the result's
// JSON object, or {"result": ...} around a result that is not one.
Json to_gemini_contents(const Json& messages);

// The request body of a turn; with tools and `no_tool_use`, toolConfig.functionCallingConfig.mode
// "NONE" beside them.
Json gemini_request(const std::string& system, const Json& messages, const Json& tools,
                    std::int64_t max_tokens, bool no_tool_use = false);

// Reads one streamed answer event by event: text as it comes; function calls gathered and pushed
// after the stream, then the TurnComplete ("tool_use" when there were calls) with usage, always
// present. Pure code, no I/O.
class GeminiStreamReader {
 public:
  explicit GeminiStreamReader(const EventSink& sink) : sink_(sink) {}

  // One server-sent event. False once the sink asked to stop or the stream carried an error.
  bool event(const net::SseEvent& event);
  bool stopped() const { return stopped_; }

  // Throws LLMError when the stream carried an error; false when the sink asked to stop.
  bool finish();

 private:
  bool push(LLMEvent event);

  const EventSink& sink_;
  std::vector<ToolUse> calls_;
  Usage usage_;
  std::optional<std::string> failure_;
  bool stopped_ = false;
};

class GeminiClient : public LLMClient {
 public:
  // `base_url` is the service's address without "/v1beta" (the `gemini_base_url` setting).
  GeminiClient(std::string api_key, std::string model, std::string base_url);

  const std::string& model() const override { return model_; }
  std::string provider() const override { return "gemini"; }
  void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                         const EventSink& sink, const TurnOptions& options = {}) override;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace kesto::llm
