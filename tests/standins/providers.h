// Stand-ins for the hosted model services, each speaking its published streaming wire format:
//   AnthropicStandin  POST /v1/messages, named server-sent events (message_start,
//                     content_block_start/delta/stop, message_delta, message_stop, ping, error)
//   GeminiStandin     POST /v1beta/models/{model}:streamGenerateContent?alt=sse, one
//                     GenerateContentResponse per event
// (OpenAI and Groq speak chat completions: ChatModelStandin, chat_model.h.)
// Each plays one scripted answer per request, in order, and records every request. When the
// script runs out it answers the text "(script ended)" so a test sees a surplus request instead of
// hanging. A request the real service refuses is refused in its words, before the script: for
// Anthropic tool_use or tool_result blocks without tool definitions, for Gemini a toolConfig
// without function declarations.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_model.h"
#include "standin.h"

namespace kesto::standins {

using ModelCall = ChatModelStandin::Call;

// Builders for Anthropic's events; each returns complete frames ("event: ...\ndata: ...\n\n").
namespace anthropic {
std::string frame(const std::string& event, const nlohmann::json& data);
std::string message_start(int input_tokens, int output_tokens = 1);
// A text block: its start, one delta per piece, its stop.
std::vector<std::string> text(int index, const std::vector<std::string>& pieces);
// A tool block whose input arrives in `fragments` pieces of its JSON text.
std::vector<std::string> tool(int index, const std::string& id, const std::string& name,
                              const nlohmann::json& input, int fragments = 3);
std::string message_delta(const std::string& stop_reason, int output_tokens);
std::string message_stop();
std::string ping();
std::string error(const std::string& type, const std::string& message);
}  // namespace anthropic

class AnthropicStandin {
 public:
  struct Answer {
    std::vector<std::string> frames;
    std::chrono::milliseconds chunk_delay{0};
    std::size_t cut_after = 0;  // drop the connection after this many frames
    int status = 200;           // an error status answers `error_body` instead
    std::string error_body;
  };

  AnthropicStandin();
  void script(Answer answer);
  // A text answer ending with "end_turn"; usage 11 in, 7 out unless given.
  void say(const std::vector<std::string>& pieces, int input_tokens = 11, int output_tokens = 7);
  // Optional text, then one tool block per call, ending with "tool_use".
  void call_tools(const std::vector<ModelCall>& calls, const std::string& text_before = "");

  std::string base_url() const { return server_.base_url(); }
  StandinServer& server() { return server_; }
  std::vector<nlohmann::json> bodies() const;

 private:
  StandinResponse answer(const RecordedRequest& r);
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  StandinServer server_;
};

// Builders for Gemini's chunks (GenerateContentResponse objects).
namespace gemini {
nlohmann::json text(const std::string& t);
nlohmann::json calls(const std::vector<ModelCall>& calls);
// The closing chunk: finish reason "STOP" and the usage metadata.
nlohmann::json finish(int prompt_tokens, int candidates_tokens);
}  // namespace gemini

class GeminiStandin {
 public:
  struct Answer {
    std::vector<nlohmann::json> chunks;
    std::chrono::milliseconds chunk_delay{0};
    std::size_t cut_after = 0;
    int status = 200;
    std::string error_body;
  };

  GeminiStandin();
  void script(Answer answer);
  void say(const std::vector<std::string>& pieces, int prompt_tokens = 13,
           int candidates_tokens = 5);
  void call_tools(const std::vector<ModelCall>& calls, const std::string& text_before = "");

  std::string base_url() const { return server_.base_url(); }
  StandinServer& server() { return server_; }
  std::vector<nlohmann::json> bodies() const;

 private:
  StandinResponse answer(const RecordedRequest& r);
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  StandinServer server_;
};

}  // namespace kesto::standins
