#include "llm/demo_client.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "json_member.h"
#include "llm/hosted.h"
#include "net/readers.h"
#include "text.h"

namespace kesto::llm {
namespace {

constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// The service refuses with {"detail": text}; anything else as the hosted providers read it.
std::string service_message(std::string_view body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto detail = text_member(parsed, "detail")) return *detail;
  }
  return provider_error_message(body);
}

}  // namespace

std::string demo_signed_text(std::int64_t ts, std::size_t message_count) {
  return std::to_string(ts) + ":" + std::to_string(message_count);
}

std::string demo_signature(std::string_view secret, std::int64_t ts, std::size_t message_count) {
  const std::string message = demo_signed_text(ts, message_count);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    throw LLMError("cannot compute the demo request signature");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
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
  return CRYPTO_memcmp(expected.data(), sig.data(), expected.size()) == 0;
}

bool demo_timestamp_fresh(std::int64_t now, std::int64_t ts) {
  // `now` is a real clock reading, far from the int64 limits, so these bounds cannot overflow;
  // subtracting a client's value could.
  return ts >= now - DEMO_WINDOW_SECONDS && ts <= now + DEMO_WINDOW_SECONDS;
}

bool DemoStreamReader::line(std::string_view raw) {
  if (stopped_ || complete_ || failure_) return false;
  if (raw.rfind("data:", 0) != 0) return true;
  const std::string payload(text::trim(raw.substr(5)));
  if (payload.empty() || payload == "[DONE]") return true;
  auto event = Json::parse(payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return true;
  const std::string kind = text_member(event, "kind").value_or("");
  auto push = [&](LLMEvent e) {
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
    if (auto a = event.find("arguments"); a != event.end() && a->is_object()) call.arguments = *a;
    return push(std::move(call));
  }
  if (kind == "turn_complete") {
    TurnComplete done;
    done.stop_reason = text_member(event, "stop_reason");
    if (auto u = event.find("usage"); u != event.end() && u->is_object()) {
      Usage usage;
      if (auto i = u->find("input_tokens"); i != u->end() && i->is_number_integer())
        usage.input_tokens = i->get<std::int64_t>();
      if (auto o = u->find("output_tokens"); o != u->end() && o->is_number_integer())
        usage.output_tokens = o->get<std::int64_t>();
      done.usage = usage;
    }
    complete_ = true;
    push(std::move(done));
    return false;
  }
  if (kind == "error") {
    // The service's model call failed: the turn fails with its text rather than ending without a
    // closing record, which would only make the orchestrator ask again.
    failure_ = text_member(event, "message").value_or("");
    return false;
  }
  return true;
}

DemoLLMClient::DemoLLMClient(std::string endpoint_url, std::string secret, std::string model,
                             std::chrono::milliseconds idle_timeout)
    : secret_(std::move(secret)), model_(std::move(model)), idle_timeout_(idle_timeout) {
  while (!endpoint_url.empty() && endpoint_url.back() == '/') endpoint_url.pop_back();
  target_ = endpoint_url + "/demo/chat";
}

void DemoLLMClient::stream_with_tools(const std::string& system, const Json& messages,
                                      const Json& tools, const EventSink& sink,
                                      const TurnOptions& options) {
  const std::size_t count = messages.is_array() ? messages.size() : 0;
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const std::int64_t max_tokens =
      std::min(options.max_tokens.value_or(DEMO_MAX_TOKENS), DEMO_MAX_TOKENS);
  Json body = {{"system", system},
               {"messages", messages.is_array() ? messages : Json::array()},
               {"tools", tools.is_array() ? tools : Json::array()},
               {"max_tokens", max_tokens},
               {"ts", ts},
               {"sig", demo_signature(secret_, ts, count)}};
  // Sent only to switch tool use off, so an ordinary turn reads as it always did.
  if (options.no_tool_use) body["tool_choice"] = "none";

  net::HttpRequest req;
  req.method = "POST";
  req.url = target_;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.idle_timeout = idle_timeout_;
  req.connect_timeout = CONNECT_TIMEOUT;
  req.cancelled = options.cancelled;
  req.follow_redirects = false;

  // A bracketed text the user can act on, closing the turn normally.
  auto answer_with = [&](const char* text) {
    if (sink(TextDelta{text})) sink(TurnComplete{"end_turn", std::nullopt});
  };

  DemoStreamReader reader(sink);
  net::LineReader lines([&](std::string_view line) { return reader.line(line); });
  net::HttpClient http;
  net::StreamedAnswer answer;
  try {
    answer =
        net::stream_request(http, req, [&](std::string_view chunk) { return lines.feed(chunk); });
  } catch (const net::StreamFailed& e) {
    if (reader.stopped() || e.cancelled) return;
    const long status = e.answer.status;
    // A refusal cut short while its body came still counts as that refusal.
    if (status == 429) return answer_with(DEMO_QUOTA_TEXT);
    if (status == 401) return answer_with(DEMO_AUTH_TEXT);
    if (e.connect_failed) return answer_with(DEMO_OFFLINE_TEXT);
    if (e.timed_out) return answer_with(DEMO_TIMEOUT_TEXT);
    if (status != 0 && !net::good_status(status)) {
      throw LLMError(redact("Demo service answered HTTP " + std::to_string(status), secret_));
    }
    throw LLMError(redact(std::string("Demo service: ") + e.what(), secret_));
  }
  if (answer.status == 429) return answer_with(DEMO_QUOTA_TEXT);
  if (answer.status == 401) return answer_with(DEMO_AUTH_TEXT);
  if (!answer.good()) {
    std::string text = "Demo service answered HTTP " + std::to_string(answer.status);
    const std::string message = service_message(answer.error_body);
    if (!message.empty()) text += ": " + message;
    throw LLMError(redact(std::move(text), secret_));
  }
  if (reader.stopped() || (options.cancelled && options.cancelled())) return;
  if (!answer.stopped_early) lines.finish();
  if (reader.failure()) {
    throw LLMError(redact("Demo service reported an error: " + *reader.failure(), secret_));
  }
  // A stream that ended without its closing record adds nothing: the orchestrator repeats the turn.
}

}  // namespace kesto::llm
