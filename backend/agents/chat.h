// Answers one chat question: routes it to a specialist, builds the system prompt with a summary of
// the caller's stored genome, and runs the tool loop — one model turn, the skills it asked for,
// their results back to the model — until the model answers without tools or MAX_TOOL_ROUNDS
// turns have asked for tools, after which one forced final turn ends the answer: the tools still
// defined (the conversation holds their calls), their use switched off.
// Every step goes out as a chat event (JSON with a `type`): router, delta, tool_start, viz,
// tool_end, usage, citations, done.
//
// Failures that end the answer (a model failure the adapter lets through, a turn whose stream ends
// before it completed) are thrown; the caller turns them into the "error" event. A skill that
// fails does not end the answer: the model gets {"error": ...} for that call.
//
// Runs on the caller's thread; the skills run one after another.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/client.h"

namespace kesto::agents {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_TOOL_ROUNDS = 6;
extern const char* const CLOSING_INSTRUCTION;

struct ChatRequest {
  std::string message;
  Json history = Json::array();  // earlier turns, oldest first; copied, never changed
  std::optional<std::string> specialist;
  std::string user_id = "local";  // the caller: whose genome grounds the answer
};

// Receives each event as it happens; returns false when nobody listens any more (the answer
// then stops: no further model request, no further skill).
using ChatSink = std::function<bool(const Json& event)>;

// `llm` null: the process-wide client. `cancelled` is polled while a model turn streams.
void run_chat(const ChatRequest& request, std::shared_ptr<llm::LLMClient> llm, const ChatSink& emit,
              const std::function<bool()>& cancelled = nullptr);

// "\n\nUser genome: ..." for the caller's latest genome (0 variants when it cannot be read).
std::string genome_summary(const std::string& user_id);

// The `summary` of a "tool_end" event for a skill's result.
std::string result_summary(const Json& result);

}  // namespace kesto::agents
