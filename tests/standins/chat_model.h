// Stand-in for an OpenAI-compatible chat-completions server (the local model server's /v1 API):
// plays one scripted answer per request, in order, as a server-sent-event stream of chunks ending
// with "data: [DONE]", and records every request body. When the script runs out it answers a
// plain "(script ended)" text so a test sees a surplus request instead of hanging. A tool_choice
// without tools is refused before the script, in the service's words.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.h"

namespace kesto::standins {

// Builders for the chunks of one answer.
namespace oai {
std::string text(const std::string& t);
// One fragment of a tool call; `id` and `name` only on the first fragment of an index.
std::string tool(int index, const std::string& id, const std::string& name,
                 const std::string& arguments);
std::string finish(const std::string& reason);
// The closing usage chunk of a stream that asked for it (no choices).
std::string usage(int prompt_tokens, int completion_tokens);
}  // namespace oai

class ChatModelStandin {
 public:
  struct Answer {
    std::vector<std::string> chunks;  // JSON payloads; "[DONE]" is added at the end
    std::chrono::milliseconds chunk_delay{0};
    int status = 200;  // an error status answers `error_body` instead
    std::string error_body;
    std::size_t cut_after = 0;  // drop the connection after this many chunks
  };

  // Serves POST {prefix}/chat/completions ("/v1" for the local model server and OpenAI,
  // "/openai/v1" for Groq).
  explicit ChatModelStandin(std::string prefix = "/v1");
  void script(Answer answer);
  // Shorthands: a text answer ending with "stop"; a turn of tool calls ending with "tool_calls".
  void say(const std::vector<std::string>& pieces);
  struct Call {
    std::string id;
    std::string name;
    nlohmann::json arguments;
  };
  void call_tools(const std::vector<Call>& calls, const std::string& text_before = "");

  std::string base_url() const { return server_.base_url() + prefix_; }
  StandinServer& server() { return server_; }
  // Request bodies, in arrival order.
  std::vector<nlohmann::json> bodies() const;

 private:
  StandinResponse answer(const RecordedRequest& r);
  std::string prefix_;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  StandinServer server_;
};

}  // namespace kesto::standins
