/*
 * Sends one streamed POST for a hosted model and turns what goes wrong into an LLMError.
 * stream_call copies the ProviderCall into a request, hands chunks to the callback, and sorts the
 * outcome into read to the end, stopped early or failed. For an error status, status_failure
 * builds the text from provider_error_message and passes it through redact.
 */
#include "llm/hosted.h"

#include "text.h"

namespace kesto::llm {
namespace {

constexpr std::chrono::seconds IDLE_TIMEOUT{120};
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

std::string status_failure(const ProviderCall& call, long status, std::string_view body);

}  // namespace

std::string provider_error_message(std::string_view body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto e = parsed.find("error"); e != parsed.end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object()) {
        // An error object without a string message falls through to the top-level message, then to
        // the body text.
        if (auto m = e->find("message"); m != e->end() && m->is_string())
          return m->get<std::string>();
      }
    }
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string())
      return m->get<std::string>();
  }
  return text::utf8_prefix(text::utf8_replace_invalid(text::trim(body)), 300);
}

std::string redact(std::string text, std::string_view secret) {
  // An empty string is found at each position, so the loop below would insert markers without end.
  if (secret.empty()) return text;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[redacted]");
    // Steps over the 10 characters of the marker; a secret such as "act" would otherwise be found
    // inside it again and again.
    pos += 10;
  }
  return text;
}

namespace {

std::string status_failure(const ProviderCall& call, long status, std::string_view body) {
  std::string text = call.provider + " answered HTTP " + std::to_string(status);
  const std::string message = provider_error_message(body);
  if (!message.empty()) text += ": " + message;
  return redact(std::move(text), call.secret);
}

}  // namespace

bool stream_call(const net::HttpClient& http, const ProviderCall& call, const TurnOptions& options,
                 const std::function<bool(std::string_view chunk)>& on_chunk) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = call.url;
  req.query = call.query;
  req.headers = call.headers;
  req.body = call.body;
  req.idle_timeout = IDLE_TIMEOUT;
  req.connect_timeout = CONNECT_TIMEOUT;
  req.cancelled = options.cancelled;
  req.follow_redirects = false;

  net::StreamedAnswer answer;
  try {
    answer = net::stream_request(http, req, on_chunk);
  } catch (const net::StreamFailed& e) {
    // A failing answer that was cut while its body came still reports its status.
    if (e.answer.status != 0 && !e.answer.good())
      throw LLMError(status_failure(call, e.answer.status, e.answer.error_body));
    throw LLMError(redact(call.provider + ": " + e.what(), call.secret));
  }
  // Checked before the status: a stop by on_chunk or `cancelled` is a result, not a failure.
  if (answer.stopped_early) return false;
  if (!answer.good()) throw LLMError(status_failure(call, answer.status, answer.error_body));
  return true;
}

}  // namespace kesto::llm
