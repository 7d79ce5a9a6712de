/*
 * Translates between the neutral conversation, whose content is a list of typed blocks, and
 * chat-completions JSON, and turns the streamed answer back into events. Requests are shaped by
 * to_oai_messages and to_oai_tools. Answers pass through OaiStreamReader::line, which pushes text
 * at once but holds tool calls until finish, because their arguments arrive in pieces. Once the
 * reader is stopped, done or failed, it takes no more lines. The retry helper edits the request
 * body and resets the reader between two attempts, so both attempts must work on that same body
 * and reader.
 */
#include "llm/openai_compat.h"

#include "json_member.h"
#include "text.h"

namespace kesto::llm {
namespace {

// A tool result's content as chat-completions text: text stays text, anything else its JSON.
std::string result_text(const Json& block) {
  // Missing or null content gives an empty string, so the result still answers its call id. The
  // replace handler substitutes invalid UTF-8, where the default one would throw.
  auto it = block.find("content");
  if (it == block.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string provider_failure_text(std::string_view failure) {
  return "\n\n" + std::string(PROVIDER_FAILURE_MARK) + " " + std::string(failure);
}

// The pushes are nested because a sink that returned false wants nothing more, not even the
// closing record.
void end_turn_with_failure(const EventSink& sink, std::string_view failure) {
  if (sink(TextDelta{provider_failure_text(failure)})) sink(TurnComplete{"end_turn", std::nullopt});
}

Json parse_arguments(std::string_view text) {
  if (text::trim(text).empty()) return Json::object();
  // With the last argument false, the parser returns a discarded value for bad text instead of
  // throwing.
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

Json to_oai_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    // A tool without an object as its schema is offered as taking an object with no properties.
    Json parameters = t.contains("input_schema") && t["input_schema"].is_object()
                          ? t["input_schema"]
                          : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", text_member(t, "name").value_or("")},
                     {"description", text_member(t, "description").value_or("")},
                     {"parameters", parameters}}}});
  }
  return out;
}

Json to_oai_messages(const std::string& system, const Json& messages) {
  Json out = Json::array();
  out.push_back({{"role", "system"}, {"content", system}});
  if (!messages.is_array()) throw LLMError("the conversation is not a list of messages");
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string())
      throw LLMError("a message of the conversation has no role");
    const std::string role = m["role"].get<std::string>();
    // Absent content counts as an empty string, but an explicit null is neither string nor array
    // and throws below.
    const Json content = m.contains("content") ? m["content"] : Json("");
    if (content.is_string()) {
      out.push_back({{"role", role}, {"content", content}});
      continue;
    }
    if (!content.is_array())
      throw LLMError("a message of the conversation has content of an unknown form");
    // Blocks are sorted by kind first, because the kinds present decide what the message becomes.
    std::vector<std::string> texts;
    Json calls = Json::array();
    Json results = Json::array();
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      const std::string type = text_member(block, "type").value_or("");
      if (type == "text") {
        texts.push_back(text_member(block, "text").value_or(""));
      } else if (type == "tool_use") {
        // Chat completions carries arguments as a string of JSON, so the input is serialized; a
        // missing or null input becomes "{}".
        Json input =
            block.contains("input") && !block["input"].is_null() ? block["input"] : Json::object();
        calls.push_back(
            {{"id", text_member(block, "id").value_or("")},
             {"type", "function"},
             {"function",
              {{"name", text_member(block, "name").value_or("")},
               {"arguments", input.dump(-1, ' ', false, Json::error_handler_t::replace)}}}});
      } else if (type == "tool_result") {
        results.push_back({{"role", "tool"},
                           {"tool_call_id", text_member(block, "tool_use_id").value_or("")},
                           {"content", result_text(block)}});
      }
    }
    std::string joined;
    for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
    // Results take precedence: a message with two results becomes two "tool" messages, one per
    // call id, and its text and calls are left out.
    if (!results.empty()) {
      for (auto& r : results) out.push_back(std::move(r));
    } else if (!calls.empty()) {
      Json msg = {{"role", "assistant"}};
      // Without a text block the key is omitted; a single empty text block still sends an empty
      // string.
      if (!texts.empty()) msg["content"] = joined;
      msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
    } else {
      out.push_back({{"role", role}, {"content", joined}});
    }
  }
  return out;
}

// The reader reaches the sink only through here. The first refusal latches stopped_, so nothing is
// pushed after it, not even by finish.
bool OaiStreamReader::push(LLMEvent event) {
  if (stopped_) return false;
  if (!sink_(event)) stopped_ = true;
  return !stopped_;
}

bool OaiStreamReader::line(std::string_view raw) {
  if (stopped_ || done_ || failure_) return false;
  // Blank separators, comments such as ": keep-alive" and other event-stream fields are skipped,
  // and reading goes on.
  if (raw.rfind("data:", 0) != 0) return true;
  std::string_view payload = text::trim(raw.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return false;
  }
  auto chunk = Json::parse(payload, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return true;
  if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) {
    std::string message;
    if (e->is_string()) message = e->get<std::string>();
    if (e->is_object()) message = text_member(*e, "message").value_or("");
    // An error without a usable message is kept as its JSON, so {"code":500} becomes the failure
    // text itself and the text is never empty.
    if (message.empty()) message = e->dump(-1, ' ', false, Json::error_handler_t::replace);
    failure_ = std::move(message);
    return false;
  }
  // Usage comes in a chunk of its own; Groq puts it under "x_groq" in the last chunk.
  const Json* usage_json = nullptr;
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    usage_json = &*u;
  } else if (auto x = chunk.find("x_groq"); x != chunk.end() && x->is_object()) {
    if (auto xu = x->find("usage"); xu != x->end() && xu->is_object()) usage_json = &*xu;
  }
  if (usage_json != nullptr) {
    Usage usage;
    if (auto p = usage_json->find("prompt_tokens");
        p != usage_json->end() && p->is_number_integer())
      usage.input_tokens = p->get<std::int64_t>();
    if (auto c = usage_json->find("completion_tokens");
        c != usage_json->end() && c->is_number_integer())
      usage.output_tokens = c->get<std::int64_t>();
    usage_ = usage;
  }
  auto choices = chunk.find("choices");
  // This return must stay below the usage block: a usage chunk often has an empty "choices", and
  // its counts would be lost.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const Json& choice = choices->front();
  if (!choice.is_object()) return true;
  // Null and empty reasons are passed over, so a later chunk cannot wipe out a reason already
  // given.
  if (auto f = choice.find("finish_reason");
      f != choice.end() && f->is_string() && !f->get<std::string>().empty())
    finish_reason_ = f->get<std::string>();
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return true;
  if (auto c = delta->find("content");
      c != delta->end() && c->is_string() && !c->get<std::string>().empty()) {
    if (!push(TextDelta{c->get<std::string>()})) return false;
  }
  if (auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array()) {
    for (const auto& fragment : *tc) {
      if (!fragment.is_object()) continue;
      std::int64_t index = 0;
      if (auto i = fragment.find("index"); i != fragment.end() && i->is_number_integer())
        index = i->get<std::int64_t>();
      // Only the first fragment of an index adds to order_. Fragments for 0, 1, 0, 0, 1 leave
      // order_ as 0, 1 and two gathered calls.
      auto [it, fresh] = calls_.try_emplace(index);
      if (fresh) order_.push_back(index);
      PendingCall& call = it->second;
      // Later fragments usually carry no id or name, so only non-empty values replace these, while
      // arguments are appended.
      if (auto id = fragment.find("id");
          id != fragment.end() && id->is_string() && !id->get<std::string>().empty())
        call.id = id->get<std::string>();
      if (auto fn = fragment.find("function"); fn != fragment.end() && fn->is_object()) {
        if (auto n = fn->find("name");
            n != fn->end() && n->is_string() && !n->get<std::string>().empty())
          call.name = n->get<std::string>();
        if (auto a = fn->find("arguments"); a != fn->end()) {
          if (a->is_string())
            call.arguments += a->get<std::string>();
          else if (a->is_object())
            call.arguments += a->dump();  // servers that send the object itself
        }
      }
    }
  }
  return true;
}

bool OaiStreamReader::finish(bool with_usage) {
  for (auto index : order_) {
    PendingCall& call = calls_[index];
    // A call that came without an id is named after its index, for example "call_3", so that its
    // result has an id to refer to.
    std::string id = call.id.empty() ? "call_" + std::to_string(index) : call.id;
    if (!push(ToolUse{id, call.name, parse_arguments(call.arguments)})) return false;
  }
  TurnComplete done;
  // The calls above are pushed even when the turn closes with "end_turn"; the stop reason tells
  // whether they are to be run.
  done.stop_reason = asks_for_tools() ? "tool_use" : "end_turn";
  if (with_usage) done.usage = usage_;
  return push(done);
}

bool OaiStreamReader::asks_for_tools() const {
  // An absent finish reason matches neither value, so a stream that broke off early does not ask
  // for tools.
  if (finish_reason_ == "tool_calls") return true;
  // Some compatible servers close a turn of tool calls with "stop". The calls are then run when
  // every one of them came whole: a name, and arguments that are empty or one JSON object. Left
  // unrun, the user would see the tools announced and then no answer at all. "length" and other
  // reasons stay final: arguments cut by the token limit must not be run.
  if (finish_reason_ != "stop" || order_.empty()) return false;
  for (const auto& [index, call] : calls_) {
    if (call.name.empty()) return false;
    if (text::trim(call.arguments).empty()) continue;
    auto parsed = Json::parse(call.arguments, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
  }
  return true;
}

// stopped_ is kept on purpose, so a stop outlasts the retry. done_ and failure_ must be cleared,
// or line would refuse the second answer at once.
void OaiStreamReader::forget_tool_calls() {
  calls_.clear();
  order_.clear();
  finish_reason_.reset();
  usage_.reset();
  failure_.reset();
  done_ = false;
}

bool run_dropping_tools_on_refusal(Json& body, OaiStreamReader& reader,
                                   const std::function<void()>& attempt,
                                   const std::function<bool()>& gone,
                                   const std::function<void(const LLMError&)>& fail) {
  try {
    attempt();
  } catch (const LLMError& first) {
    // The stop is checked first, so that a stopped turn is neither reported as a failure nor sent
    // again.
    if (gone()) return false;
    if (!(body.contains("tools") && std::string_view(first.what()).find("does not support tools") !=
                                        std::string_view::npos)) {
      fail(first);
      return false;
    }
    // The caller's body is changed in place because attempt sends it again. tool_choice goes too,
    // as it has no meaning without tools.
    body.erase("tools");
    body.erase("tool_choice");
    reader.forget_tool_calls();
    try {
      attempt();
    } catch (const LLMError& second) {
      if (gone()) return false;
      fail(second);
      return false;
    }
  }
  // An attempt can also return normally after a stop, so success alone is not enough.
  return !gone();
}

}  // namespace kesto::llm
