// Adapter for the local model server (or any server with an OpenAI-compatible chat-completions
// endpoint at `local_base_url`). Owns one HTTP client for its lifetime. Streams with a connect
// time-out and an idle time-out of 120 s, never a cap on the whole answer.
//
// Failures never leave a turn (an error status, a broken stream, an error object the server sends
// inside its stream): they end it with the text "\n\n[provider error] ..." (or, when nothing
// answers at the address, the instructions to start the server), in the form all the
// chat-completions adapters share (provider_failure_text), and an "end_turn". A server that cannot
// run the model with tools gets the turn once more without tools. Never reports usage.
#pragma once

#include <memory>
#include <string>

#include "llm/client.h"
#include "net/http_client.h"

namespace kesto::llm {

class LocalClient : public LLMClient {
 public:
  LocalClient(std::string model, std::string base_url);

  const std::string& model() const override { return model_; }
  std::string provider() const override { return "local"; }
  const std::string& base_url() const { return base_url_; }
  void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                         const EventSink& sink, const TurnOptions& options = {}) override;

 private:
  std::string model_;
  std::string base_url_;
  std::shared_ptr<net::HttpClient> http_;
};

// The text shown when a local turn fails, as provider_failure_text: the server-start instructions
// when nothing answered at the address, the failure otherwise.
std::string local_failure_text(const std::string& failure, bool connect_failed);

}  // namespace kesto::llm
