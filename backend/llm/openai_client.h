// Adapters for the OpenAI chat-completions interface (POST {base}/chat/completions, streamed as
// server-sent events of chunks ending with "[DONE]"), in two modes:
//   native      OpenAI itself (at the `openai_base_url` setting): asks for the usage chunk, sends
//               the token limit as `max_completion_tokens`, offers tools without `tool_choice`
//               (but for "none" when tool use is switched off);
//   compatible  any other server speaking the interface (Groq): no usage request, `max_tokens`,
//               `tool_choice` "auto" beside the tools. A usage record the server sends anyway
//               (Groq's "x_groq") is still reported.
// Translation and stream reading are shared with the local adapter (openai_compat.h).
//
// Failures never leave a turn: an answer outside 2xx, a broken stream or an error object inside
// the stream ({"error": {...}} in place of a chunk) ends the turn with the text
// "\n\n[provider error] {failure}" (status and the service's message, never the key; the form
// every chat-completions adapter shares, provider_failure_text) and an "end_turn". When the
// service says the model "does not support tools", the turn runs once more without them.
#pragma once

#include <memory>
#include <string>

#include "llm/client.h"
#include "net/http_client.h"

namespace kesto::llm {

class OpenAIClient : public LLMClient {
 public:
  enum class Mode { native, compatible };

  // `base_url` ends before "/chat/completions" (for OpenAI: "https://api.openai.com/v1").
  OpenAIClient(std::string api_key, std::string model, std::string base_url,
               Mode mode = Mode::native);

  const std::string& model() const override { return model_; }
  std::string provider() const override { return "openai"; }
  Mode mode() const { return mode_; }
  void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                         const EventSink& sink, const TurnOptions& options = {}) override;

 protected:
  // How failure texts name the service.
  virtual std::string label() const { return "OpenAI"; }

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  Mode mode_;
  std::shared_ptr<net::HttpClient> http_;
};

// Groq: the chat-completions adapter in compatible mode at the `groq_base_url` setting.
class GroqClient : public OpenAIClient {
 public:
  GroqClient(std::string api_key, std::string model, std::string base_url)
      : OpenAIClient(std::move(api_key),
                     model.empty() ? "llama-3.3-70b-versatile" : std::move(model),
                     std::move(base_url), Mode::compatible) {}
  std::string provider() const override { return "groq"; }

 protected:
  std::string label() const override { return "Groq"; }
};

}  // namespace kesto::llm
