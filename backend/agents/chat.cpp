/*
 * Turns one chat request into a stream of JSON events by looping between the model and the skills.
 * The conversation lives in one growing message array: a round streams the model's turn, records
 * it as an assistant message, runs the requested skills in order and appends their results as a
 * user message for the next round. One Ctx serves the whole request, so sources registered in
 * different rounds share one numbering and are sent once, just before the closing event. Two
 * helpers feed the loop: one writes the genome line of the system prompt, the other shortens a
 * skill's result for the listener.
 */
#include "agents/chat.h"

#include "agents/prompts.h"
#include "agents/router.h"
#include "agents/skills.h"
#include "llm/factory.h"
#include "store/repository.h"
#include "telemetry/log.h"

namespace kesto::agents {

// Appended to the system prompt for the forced last turn only. The extern declaration in the
// header gives this constant external linkage; a const pointer at namespace scope would otherwise
// be private to this translation unit.
const char* const CLOSING_INSTRUCTION =
    "\n\nYou have already gathered enough information from the tools above. Do NOT request any "
    "more tools. "
    "Write your final answer to the user's question now, in clear prose, citing sources with [N] "
    "where relevant.";

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.agents.chat");
  return l;
}

// Thrown inside a turn once the listener has gone, to leave the loop without another event.
struct ListenerGone {};

// The replace handler puts U+FFFD where a result holds invalid UTF-8; the default handler would
// throw, and one bad byte from a source would then end the answer.
std::string dump_result(const Json& result) {
  return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct PendingCall {
  std::string id;
  std::string name;
  Json arguments;
};

}  // namespace

std::string genome_summary(const std::string& user_id) {
  std::optional<store::Genome> genome;
  std::int64_t count = 0;
  try {
    genome = store::latest_genome_meta(user_id);
    count = genome ? store::count_variants(genome->id, user_id) : 0;
  } catch (const std::exception&) {
    // If counting fails after the metadata was read, both are dropped, so the prompt does not pair
    // a real build with a count of 0.
    genome.reset();
    count = 0;
  }
  std::string out = "\n\nUser genome: " + std::to_string(count) + " variants loaded";
  out += genome ? " (" + genome->build + ", uploaded " + genome->uploaded_at + "). "
                : std::string(". ");
  out +=
      "Notable genes covered include APOE, BDNF, COMT, MTHFR, MCM6, FTO, ACE, ACTN3, FOXO3, "
      "CYP2C19, CYP2D6, VKORC1.";
  return out;
}

// The order of the tests matters. A failed search {"hits":[],"error":"no query provided"} gives
// "error: no query provided", not "0 PubMed hits", and a ClinVar result holding both found and two
// variants but no count gives "2 variants".
std::string result_summary(const Json& result) {
  if (result.is_object()) {
    if (auto e = result.find("error"); e != result.end())
      return "error: " + (e->is_string() ? e->get<std::string>() : e->dump());
    if (auto v = result.find("variants"); v != result.end()) {
      auto c = result.find("count");
      std::string n = c != result.end() ? (c->is_string() ? c->get<std::string>() : c->dump())
                                        : std::to_string(v->is_array() ? v->size() : 0);
      return n + " variants";
    }
    if (auto h = result.find("hits"); h != result.end())
      return std::to_string(h->is_array() ? h->size() : 0) + " PubMed hits";
    if (auto f = result.find("found"); f != result.end()) return *f == true ? "found" : "no entry";
  }
  return "ok";
}

void run_chat(const ChatRequest& request, std::shared_ptr<llm::LLMClient> client,
              const ChatSink& emit, const std::function<bool()>& cancelled) {
  // Inside a model turn events go out through `relay`, which asks the adapter to stop once the
  // listener has gone; between turns `send` leaves the loop at once.
  bool gone = false;
  auto relay = [&](const Json& event) {
    if (!gone && !emit(event)) gone = true;
    return !gone;
  };
  auto send = [&](const Json& event) {
    if (!relay(event)) throw ListenerGone{};
  };
  try {
    const std::string specialist = route(request.message, request.specialist);
    send({{"type", "router"}, {"specialist", specialist}});

    Ctx ctx;
    ctx.user_id = request.user_id;
    ctx.cancelled = cancelled;
    if (!client) client = llm::get_llm();
    const std::string system = prompt_for(specialist) + genome_summary(request.user_id);

    Json messages = request.history.is_array() ? request.history : Json::array();
    messages.push_back({{"role", "user"}, {"content", request.message}});

    const llm::TurnOptions options{.max_tokens = std::nullopt, .cancelled = cancelled};
    auto finish = [&] {
      send({{"type", "citations"}, {"list", ctx.registry.flush()}});
      send({{"type", "done"}});
    };

    for (int round = 0; round < MAX_TOOL_ROUNDS; ++round) {
      std::vector<PendingCall> pending;
      Json blocks = Json::array();
      std::string buffer;
      std::optional<llm::TurnComplete> complete;
      client->stream_with_tools(
          system, messages, tool_schemas(),
          [&](const llm::LLMEvent& event) {
            if (const auto* d = std::get_if<llm::TextDelta>(&event)) {
              buffer += d->text;
              return relay({{"type", "delta"}, {"text", d->text}});
            } else if (const auto* call = std::get_if<llm::ToolUse>(&event)) {
              // Text before a call becomes its own block first, so the replayed turn keeps the
              // model's order: text, call, text gives three blocks, the last added after the
              // stream.
              if (!buffer.empty()) {
                blocks.push_back({{"type", "text"}, {"text", buffer}});
                buffer.clear();
              }
              blocks.push_back({{"type", "tool_use"},
                                {"id", call->id},
                                {"name", call->name},
                                {"input", call->arguments}});
              pending.push_back({call->id, call->name, call->arguments});
              return relay(
                  {{"type", "tool_start"}, {"name", call->name}, {"args", call->arguments}});
            } else {
              complete = std::get<llm::TurnComplete>(event);
              return false;  // the turn is over; nothing after its closing record counts
            }
            return true;
          },
          options);
      // Tested before the missing closing record: a listener that left also cuts the stream short,
      // and that must end quietly instead of as a model error.
      if (gone || (cancelled && cancelled())) return;
      if (!complete) throw llm::LLMError("the model's answer ended before the turn was complete");

      if (!buffer.empty()) blocks.push_back({{"type", "text"}, {"text", buffer}});
      if (complete->usage) {
        send({{"type", "usage"},
              {"input_tokens", complete->usage->input_tokens},
              {"output_tokens", complete->usage->output_tokens}});
      }
      // Calls run only when the turn also stopped for tool use; with another stop reason the
      // answer ends here and the collected calls are not run.
      if (pending.empty() || complete->stop_reason != "tool_use") {
        finish();
        return;
      }
      messages.push_back({{"role", "assistant"}, {"content", blocks}});
      Json results = Json::array();
      // Unless the answer is cancelled, each call gets one result under its own id, in request
      // order. Unknown names and throwing skills get an error object, so the model can react and
      // no call stays unanswered.
      for (const auto& call : pending) {
        if (cancelled && cancelled()) return;
        Json result;
        auto skill = skill_table().find(call.name);
        if (skill == skill_table().end()) {
          result = {{"error", "unknown tool " + call.name}};
        } else {
          try {
            result = skill->second(call.arguments, ctx);
          } catch (const std::exception& e) {
            logger().warning("skill.error", {{"tool", call.name}, {"error", e.what()}});
            result = {{"error", e.what()}};
          }
        }
        // The model's arguments can overwrite rendered, so its value is tested rather than
        // assumed. The object test comes first because value() throws on other JSON types.
        if (call.name == "render_visualization" && result.is_object() &&
            result.value("rendered", Json(false)) == true) {
          send({{"type", "viz"},
                {"chart_type", result.contains("chart_type") ? result["chart_type"] : Json("bar")},
                {"title", result.contains("title") ? result["title"] : Json("")},
                {"items", result.contains("items") ? result["items"] : Json::array()}});
        }
        send({{"type", "tool_end"}, {"name", call.name}, {"summary", result_summary(result)}});
        results.push_back(
            {{"type", "tool_result"}, {"tool_use_id", call.id}, {"content", dump_result(result)}});
      }
      messages.push_back({{"role", "user"}, {"content", results}});
    }

    // Every round asked for tools: one last turn in which the model may not call them. The tools
    // stay defined: the conversation holds calls and results, which the hosted services refuse
    // without their definitions.
    llm::TurnOptions closing = options;
    closing.no_tool_use = true;
    std::optional<llm::TurnComplete> complete;
    client->stream_with_tools(
        system + CLOSING_INSTRUCTION, messages, tool_schemas(),
        [&](const llm::LLMEvent& event) {
          if (const auto* d = std::get_if<llm::TextDelta>(&event)) {
            return relay({{"type", "delta"}, {"text", d->text}});
          } else if (const auto* done = std::get_if<llm::TurnComplete>(&event)) {
            complete = *done;
            return false;
          }
          // A tool call that arrives here all the same is passed over; no blocks are collected,
          // since no further request follows.
          return true;
        },
        closing);
    if (gone || (cancelled && cancelled())) return;
    if (!complete) throw llm::LLMError("the model's answer ended before the turn was complete");
    if (complete->usage) {
      send({{"type", "usage"},
            {"input_tokens", complete->usage->input_tokens},
            {"output_tokens", complete->usage->output_tokens}});
    }
    finish();
  } catch (const ListenerGone&) {
    // Nobody reads the answer any more: stop without a word.
  }
}

}  // namespace kesto::agents
