// The OpenAI chat-completions form of the neutral conversation, and the reader of its streamed
// answer. Pure code over JSON and lines, shared by every adapter that speaks chat completions
// (the local model server, OpenAI and Groq). Unit-tested on recorded streams.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace kesto::llm {

// Tool definitions as {"type": "function", "function": {"name", "description", "parameters"}}.
Json to_oai_tools(const Json& tools);

// The conversation as chat-completions messages, system prompt first. Throws LLMError for a
// message that is not an object with a string role (a malformed history).
Json to_oai_messages(const std::string& system, const Json& messages);

// Reads one streamed chat-completions answer line by line: pushes text as it comes, gathers
// tool-call fragments by index, remembers the finish reason and the usage, and at the end pushes
// the complete calls and the closing record.
class OaiStreamReader {
 public:
  explicit OaiStreamReader(const EventSink& sink) : sink_(sink) {}

  // One line of the body (without its line break). Returns false once the sink asked to stop, the
  // "[DONE]" payload arrived or the server reported an error; the caller stops reading then.
  bool line(std::string_view line);
  bool stopped() const { return stopped_; }
  bool done() const { return done_; }
  // The server's message when a data line held an error object instead of a chunk
  // ({"error": {"message"}} or {"error": "..."}), as compatible servers report a failure after the
  // stream began: the turn failed, and finish() must not be called.
  const std::optional<std::string>& failure() const { return failure_; }

  // Pushes a ToolUse per gathered call (in order of first appearance), then the TurnComplete:
  // "tool_use" when the last finish reason was "tool_calls", or "stop" with every gathered call
  // complete (a name, and arguments that are empty or a JSON object); else "end_turn". Usage only
  // when `with_usage` and a usage chunk came. False when the sink asked to stop.
  bool finish(bool with_usage);

  // Before a second attempt: drop the calls gathered so far and a reported error (text already
  // pushed stays pushed).
  void forget_tool_calls();

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  bool push(LLMEvent event);
  bool asks_for_tools() const;

  const EventSink& sink_;
  std::vector<std::int64_t> order_;  // indexes in order of first appearance
  std::map<std::int64_t, PendingCall> calls_;
  std::optional<std::string> finish_reason_;
  std::optional<Usage> usage_;
  std::optional<std::string> failure_;
  bool stopped_ = false;
  bool done_ = false;
};

// How the chat-completions adapters (local, OpenAI, Groq) end a failed turn: the failure as a
// paragraph of its own after whatever text came, "\n\n[provider error] {failure}", then an
// "end_turn". One form for all of them, so a reader of the answer (the chat screen, the demo
// cache builder) tells a failure from an answer by PROVIDER_FAILURE_MARK.
inline constexpr std::string_view PROVIDER_FAILURE_MARK = "[provider error]";
std::string provider_failure_text(std::string_view failure);
// Pushes the failure text, then the closing record (unless the sink asked to stop).
void end_turn_with_failure(const EventSink& sink, std::string_view failure);

// Parses tool-call argument text: the object it holds, or the empty object for empty text, text
// that is not JSON, or JSON that is not an object.
Json parse_arguments(std::string_view text);

// One turn of a chat-completions client, asked again without tools when the model refuses them:
// `attempt` sends `body` and reads its answer into `reader`, throwing LLMError to fail. When it
// failed saying the model "does not support tools" and `body` offers tools, the tools are dropped
// from `body`, the calls gathered so far forgotten, and `attempt` runs once more. The failure of
// the last attempt goes to `fail`, unless `gone` says the turn was stopped. True when an attempt
// succeeded and the turn was not stopped: the caller then finishes the reader.
bool run_dropping_tools_on_refusal(Json& body, OaiStreamReader& reader,
                                   const std::function<void()>& attempt,
                                   const std::function<bool()>& gone,
                                   const std::function<void(const LLMError&)>& fail);

}  // namespace kesto::llm
