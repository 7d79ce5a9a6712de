// What the hosted model adapters (Anthropic, OpenAI, Gemini, Groq) share: one streamed POST to
// the provider with the user's key in a header, and failure texts that name the provider, the
// HTTP status and the provider's own message, but never the key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "net/http_client.h"
#include "net/readers.h"

namespace kesto::llm {

struct ProviderCall {
  std::string provider;  // how failure texts name the provider: "Anthropic", "OpenAI", ...
  std::string url;
  net::QueryList query;
  net::HeaderList headers;  // the key's header among them
  std::string body;
  std::string secret;  // the key: removed from every failure text
};

// The provider's own message out of an error body: {"error": {"message"}} (every hosted provider
// answers so), {"error": "..."} or {"message": "..."}; else the body's first 300 characters.
std::string provider_error_message(std::string_view body);

// `text` with every occurrence of `secret` replaced by "[redacted]" (an empty secret changes
// nothing).
std::string redact(std::string text, std::string_view secret);

// POSTs the call and hands each chunk of a successful answer to `on_chunk` as it arrives. Streams
// with a connect time-out and an idle time-out, never a cap on the whole answer, and stops when
// `options.cancelled` answers true. Redirects are not followed, so the key never travels to
// another address. Returns true when the answer was read to its end, false when `on_chunk` or
// `cancelled` stopped it.
//
// Throws LLMError, with the key redacted:
//   "{provider} answered HTTP {status}: {message}" for an answer outside 2xx;
//   "{provider}: {transport failure}" when the request or the stream failed (no connection,
//   nothing received for the idle time, the connection cut before the answer's end).
bool stream_call(const net::HttpClient& http, const ProviderCall& call, const TurnOptions& options,
                 const std::function<bool(std::string_view chunk)>& on_chunk);

// A turn whose answer is server-sent events: streams the call into `reader` (which offers
// event(), stopped() and finish()) and closes the turn with reader.finish() unless the reader or
// `options.cancelled` stopped it. Failures reach the caller with the key redacted.
template <class Reader>
void stream_sse_turn(const net::HttpClient& http, const ProviderCall& call,
                     const TurnOptions& options, Reader& reader) {
  net::SseReader events([&](const net::SseEvent& e) { return reader.event(e); });
  bool ended =
      stream_call(http, call, options, [&](std::string_view chunk) { return events.feed(chunk); });
  if (reader.stopped() || (options.cancelled && options.cancelled())) return;
  if (ended) events.finish();
  try {
    reader.finish();
  } catch (const LLMError& e) {
    throw LLMError(redact(e.what(), call.secret));
  }
}

}  // namespace kesto::llm
