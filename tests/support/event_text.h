// One line of text per model event, for tests that compare a turn's events as a list:
// "text:<delta>", "tool:<id>:<name>:<arguments>", "done:<stop reason>:<in>/<out tokens>".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "llm/client.h"

namespace kesto::llm {

inline std::string describe_event(const LLMEvent& e, std::string_view no_reason = "?") {
  if (auto* d = std::get_if<TextDelta>(&e)) return "text:" + d->text;
  if (auto* t = std::get_if<ToolUse>(&e))
    return "tool:" + t->id + ":" + t->name + ":" + t->arguments.dump();
  const auto& c = std::get<TurnComplete>(e);
  std::string u =
      c.usage ? std::to_string(c.usage->input_tokens) + "/" + std::to_string(c.usage->output_tokens)
              : "-";
  return "done:" + c.stop_reason.value_or(std::string(no_reason)) + ":" + u;
}

}  // namespace kesto::llm
