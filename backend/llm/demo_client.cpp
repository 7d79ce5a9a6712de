#include "llm/demo_client.h"

#include "json_member.h"
#include "llm/hosted.h"
#include "net/readers.h"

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

DemoLLMClient::DemoLLMClient(std::string endpoint_url, std::string secret, std::string model,
                             std::chrono::milliseconds idle_timeout)
    : secret_(std::move(secret)), model_(std::move(model)), idle_timeout_(idle_timeout) {
  while (!endpoint_url.empty() && endpoint_url.back() == '/') endpoint_url.pop_back();
  target_ = endpoint_url + "/demo/chat";
}

void DemoLLMClient::stream_with_tools(const std::string& system, const Json& messages,
                                      const Json& tools, const EventSink& sink,
                                      const TurnOptions& options) {
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const Json body = demo_turn_body({.system = system,
                                    .messages = messages,
                                    .tools = tools,
                                    .max_tokens = options.max_tokens.value_or(DEMO_MAX_TOKENS),
                                    .no_tool_use = options.no_tool_use},
                                   secret_, ts);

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
