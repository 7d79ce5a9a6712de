/*
 * Builds, signs and checks demo turns, converts model events to and from JSON lines, and stores
 * recorded answers as files. The sender's path runs through demo_turn_body, which signs the
 * timestamp and message count it puts in the body; a receiver takes the same two values back out
 * for demo_signature_matches and checks the age separately with demo_timestamp_fresh. Events
 * written by demo_event come back through DemoStreamReader::line, which gets one line per call and
 * passes events to its sink until the stream is finished. Only the reader keeps state between
 * calls.
 */
#include "llm/demo_protocol.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "json_member.h"
#include "text.h"

namespace kesto::llm {

// A timestamp of 1700000000 and three messages give "1700000000:3". Both sides must build the same
// bytes, so a change of format on one side alone makes every signature fail.
std::string demo_signed_text(std::int64_t ts, std::size_t message_count) {
  return std::to_string(ts) + ":" + std::to_string(message_count);
}

std::string demo_signature(std::string_view secret, std::int64_t ts, std::size_t message_count) {
  const std::string message = demo_signed_text(ts, message_count);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fills 32 bytes of the buffer, which gives 64 digits. A null result means that nothing
  // usable was computed, so the function throws instead of signing with unset bytes.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    throw LLMError("cannot compute the demo request signature");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xf5 becomes "f5".
    out.push_back(HEX[mac[i] >> 4]);
    out.push_back(HEX[mac[i] & 0x0f]);
  }
  return out;
}

bool demo_signature_matches(std::string_view secret, std::int64_t ts, std::size_t message_count,
                            std::string_view sig) {
  const std::string expected = demo_signature(secret, ts, message_count);
  // The length of a signature is public; only its content must not leak through timing.
  if (sig.size() != expected.size()) return false;
  // Reads expected.size() bytes from both sides, so the length check above must come first.
  return CRYPTO_memcmp(expected.data(), sig.data(), expected.size()) == 0;
}

bool demo_timestamp_fresh(std::int64_t now, std::int64_t ts) {
  // `now` is a real clock reading, far from the int64 limits, so these bounds cannot overflow;
  // subtracting a client's value could.
  return ts >= now - DEMO_WINDOW_SECONDS && ts <= now + DEMO_WINDOW_SECONDS;
}

Json demo_turn_body(const DemoTurn& turn, std::string_view secret, std::int64_t ts) {
  // The conditional yields a temporary copy, which the reference keeps alive until the function
  // returns. Anything but an array becomes an empty one, and the signed count is then 0.
  const Json& messages = turn.messages.is_array() ? turn.messages : Json::array();
  // The count is taken from the same array that goes into the body, so the receiver can recompute
  // the signature from what it gets. A max_tokens of 4000 is cut to 1024, while 500 passes
  // unchanged.
  Json body = {{"system", turn.system},
               {"messages", messages},
               {"tools", turn.tools.is_array() ? turn.tools : Json::array()},
               {"max_tokens", std::min(turn.max_tokens, DEMO_MAX_TOKENS)},
               {"ts", ts},
               {"sig", demo_signature(secret, ts, messages.size())}};
  if (turn.no_tool_use) body["tool_choice"] = "none";
  return body;
}

Json demo_event(const LLMEvent& event) {
  if (const auto* d = std::get_if<TextDelta>(&event)) {
    return {{"kind", "text_delta"}, {"text", d->text}};
  }
  if (const auto* call = std::get_if<ToolUse>(&event)) {
    return {{"kind", "tool_use"},
            {"id", call->id},
            {"name", call->name},
            {"arguments", call->arguments}};
  }
  // Whatever is neither text nor a tool call is taken as the end of the turn. std::get throws for
  // another alternative, so a new event type needs its own branch above.
  const auto& done = std::get<TurnComplete>(event);
  Json usage = nullptr;
  if (done.usage) {
    usage = {{"input_tokens", done.usage->input_tokens},
             {"output_tokens", done.usage->output_tokens}};
  }
  return {{"kind", "turn_complete"},
          {"stop_reason", done.stop_reason ? Json(*done.stop_reason) : Json(nullptr)},
          {"usage", usage}};
}

Json demo_error_event(std::string_view message) {
  return {{"kind", "error"}, {"message", std::string(message)}};
}

bool DemoStreamReader::line(std::string_view raw) {
  // Each of these end states is final; no later line can reopen the stream.
  if (stopped_ || complete_ || failure_) return false;
  if (raw.rfind("data:", 0) != 0) return true;
  const std::string payload(text::trim(raw.substr(5)));
  if (payload.empty() || payload == "[DONE]") return true;
  // Parsing with exceptions off returns a discarded value for broken JSON, so a damaged line is
  // skipped instead of failing the turn.
  auto event = Json::parse(payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return true;
  const std::string kind = text_member(event, "kind").value_or("");
  auto push = [&](LLMEvent e) {
    // The refusal is remembered, so the sink is not called again even if the caller goes on
    // feeding lines.
    if (!sink_(e)) stopped_ = true;
    return !stopped_;
  };
  if (kind == "text_delta") {
    return push(TextDelta{text_member(event, "text").value_or("")});
  }
  if (kind == "tool_use") {
    ToolUse call;
    call.id = text_member(event, "id").value_or("");
    call.name = text_member(event, "name").value_or("");
    // Arguments that are missing or not an object leave the field at its default.
    if (auto a = event.find("arguments"); a != event.end() && a->is_object()) call.arguments = *a;
    return push(std::move(call));
  }
  if (kind == "turn_complete") {
    TurnComplete done;
    done.stop_reason = text_member(event, "stop_reason");
    if (auto u = event.find("usage"); u != event.end() && u->is_object()) {
      Usage usage;
      // A count that is not an integer, such as 12.5 or "12", is ignored, and the field keeps its
      // default.
      if (auto i = u->find("input_tokens"); i != u->end() && i->is_number_integer())
        usage.input_tokens = i->get<std::int64_t>();
      if (auto o = u->find("output_tokens"); o != u->end() && o->is_number_integer())
        usage.output_tokens = o->get<std::int64_t>();
      done.usage = usage;
    }
    // Set before the push, so the turn counts as complete even when the sink answers false to this
    // last event.
    complete_ = true;
    push(std::move(done));
    return false;
  }
  // A missing message still sets `failure_`, to an empty text, so callers must test whether it
  // holds a value and not whether it is empty.
  if (kind == "error") {
    // The service's model call failed: the turn fails with its text rather than ending without a
    // closing record, which would only make the orchestrator ask again.
    failure_ = text_member(event, "message").value_or("");
    return false;
  }
  return true;
}

std::string demo_cache_text(const DemoCachedAnswer& answer) {
  const Json file = {
      {"tokens", answer.tokens}, {"citations", answer.citations}, {"intent", answer.intent}};
  return file.dump(2) + "\n";
}

DemoCachedAnswer read_demo_cache_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty file inserts no characters and sets the fail bit, so an empty file is
  // reported as unreadable too.
  if (!in || !(text << in.rdbuf())) throw std::runtime_error("cannot read " + file.string());
  Json j = Json::parse(text.str());  // throws on text that is not JSON
  if (!j.is_object()) throw std::runtime_error("not a JSON object");
  DemoCachedAnswer a;
  // The conversion throws when `tokens` is not a list of strings; a missing `tokens` leaves the
  // answer without text.
  if (auto t = j.find("tokens"); t != j.end()) a.tokens = t->get<std::vector<std::string>>();
  if (auto c = j.find("citations"); c != j.end()) {
    // Citations are copied as raw JSON with no conversion that would check their type, so an
    // object such as {} has to be refused here.
    if (!c->is_array()) throw std::runtime_error("citations is not a list");
    a.citations = *c;
  }
  if (auto i = j.find("intent"); i != j.end()) a.intent = i->get<std::string>();
  return a;
}

}  // namespace kesto::llm
