// The provider-neutral model interface. One call of `stream_with_tools` runs exactly one model
// turn: a system prompt, the conversation so far and the tools the model may call go in; text
// fragments, complete tool calls and one closing record come out, pushed into a sink as they
// arrive. The client never runs tools and never loops: the chat orchestrator does.
//
// Conversation and tool formats are those of the Anthropic Messages interface (JSON):
//   message  {"role": "user"|"assistant", "content": string | [block]}
//   block    {"type": "text", "text"} | {"type": "tool_use", "id", "name", "input"} |
//            {"type": "tool_result", "tool_use_id", "content": JSON text of the result}
//   tool     {"name", "description", "input_schema"}
// Adapters other than Anthropic's translate from them.
//
// Contract of a turn:
//   1. TextDelta events come as the provider delivers text.
//   2. A ToolUse is pushed only once its arguments are complete (the empty object when the
//      provider sent none or sent text that is not JSON).
//   3. A turn that ends normally pushes exactly one TurnComplete, last.
//   4. An empty tool list offers no tools: no tool field goes into the request.
//   4a. `no_tool_use` keeps the tools defined but forbids calling them, in the provider's own way
//       (a closing turn whose conversation still holds tool calls and results: the hosted services
//       refuse such a conversation without tool definitions).
//   5. A client keeps no per-turn state, so concurrent turns on one client are independent.
//   6. `max_tokens` absent means the adapter's default (2048).
// A sink returning false, or `cancelled` answering true, ends the turn early without a
// TurnComplete and without an error. Failures that the adapter does not turn into text are thrown
// as LLMError (or any std::exception) for the orchestrator to report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kesto::llm {

using Json = nlohmann::ordered_json;

struct TextDelta {
  std::string text;
};

struct ToolUse {
  std::string id;
  std::string name;
  Json arguments = Json::object();
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

struct TurnComplete {
  std::optional<std::string> stop_reason;  // "tool_use" asks for the calls to be run
  std::optional<Usage> usage;
};

using LLMEvent = std::variant<TextDelta, ToolUse, TurnComplete>;

// Receives the events of a turn in order; returns false to stop the turn.
using EventSink = std::function<bool(const LLMEvent&)>;

struct TurnOptions {
  std::optional<std::int64_t> max_tokens;  // the adapter's default when absent
  // Polled while the turn streams, also while the provider sends nothing; true stops the turn.
  std::function<bool()> cancelled;
  // The tools stay defined, but the model may not call them: Anthropic tool_choice
  // {"type": "none"}, chat completions tool_choice "none", Gemini function calling mode "NONE".
  bool no_tool_use = false;
};

struct LLMError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // The model identifier the client sends.
  virtual const std::string& model() const = 0;
  // The provider's name in the factory's table ("local", "openai", ...).
  virtual std::string provider() const = 0;
  virtual void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                                 const EventSink& sink, const TurnOptions& options = {}) = 0;
};

inline constexpr std::int64_t DEFAULT_MAX_TOKENS = 2048;

}  // namespace kesto::llm
