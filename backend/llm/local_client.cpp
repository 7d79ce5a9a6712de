/*
 * Streams one turn from an OpenAI-compatible server and reports failures as text in the
 * conversation. stream_with_tools builds the body and hands run_dropping_tools_on_refusal three
 * closures: attempt sends the body and reads the answer, gone tells whether the turn was stopped
 * or cancelled, and fail writes the closing text. The body and the reader are shared by reference,
 * so a repeated attempt works on the same two objects.
 */
#include "llm/local_client.h"

#include "llm/hosted.h"
#include "llm/openai_compat.h"
#include "net/readers.h"
#include "text.h"

namespace kesto::llm {
namespace {

constexpr std::chrono::seconds IDLE_TIMEOUT{120};
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// A failed attempt, and whether nothing answered at the address.
struct AttemptFailed : LLMError {
  explicit AttemptFailed(const std::string& text, bool connect_failed = false)
      : LLMError(text), connect_failed(connect_failed) {}
  bool connect_failed;
};

}  // namespace

std::string local_failure_text(const std::string& failure, bool connect_failed) {
  const std::string lowered = text::lower(failure);
  // The text is searched as well as the flag, in lower case so that "Connection refused" matches
  // too.
  if (connect_failed || lowered.find("connection refused") != std::string::npos ||
      lowered.find("connect error") != std::string::npos ||
      lowered.find("connecterror") != std::string::npos) {
    return provider_failure_text(
        "Local Ollama is not reachable at the configured endpoint.\n"
        "\n"
        "**To fix:** go to **Settings** and add your API key (Anthropic / OpenAI / Groq), or "
        "run `ollama serve` "
        "locally and ensure the model is pulled:\n"
        "```\n"
        "ollama pull qwen2.5:7b\n"
        "```");
  }
  return provider_failure_text(failure);
}

LocalClient::LocalClient(std::string model, std::string base_url)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      http_(std::make_shared<net::HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void LocalClient::stream_with_tools(const std::string& system, const Json& messages,
                                    const Json& tools, const EventSink& sink,
                                    const TurnOptions& options) {
  Json body = {{"model", model_},
               {"max_tokens", options.max_tokens.value_or(DEFAULT_MAX_TOKENS)},
               {"messages", to_oai_messages(system, messages)},
               {"stream", true}};
  bool with_tools = tools.is_array() && !tools.empty();
  if (with_tools) {
    body["tools"] = to_oai_tools(tools);
    // "none" keeps the tools declared while forbidding calls to them.
    body["tool_choice"] = options.no_tool_use ? "none" : "auto";
  }
  OaiStreamReader reader(sink);

  // One request and its reading; throws AttemptFailed.
  auto attempt = [&] {
    net::HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/chat/completions";
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer local"},
                   {"Accept", "text/event-stream"}};
    // Serialised anew in each attempt, so a change made to `body` between attempts is sent.
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.idle_timeout = IDLE_TIMEOUT;
    req.connect_timeout = CONNECT_TIMEOUT;
    req.cancelled = options.cancelled;
    // Made per attempt, so an unfinished line of a failed answer cannot run into the next one.
    net::LineReader lines([&](std::string_view line) { return reader.line(line); });
    net::StreamedAnswer answer;
    try {
      answer = net::stream_request(*http_, req,
                                   [&](std::string_view chunk) { return lines.feed(chunk); });
      // After an error status, or once the reader has stopped, is done or has failed, the lines
      // get no closing finish().
      if (answer.good() && !reader.stopped() && !reader.done() && !reader.failure()) lines.finish();
    } catch (const net::NetError& e) {
      throw AttemptFailed(e.what(), e.connect_failed);
    }
    if (!answer.good()) {
      throw AttemptFailed("Local model server answered HTTP " + std::to_string(answer.status) +
                          ": " + provider_error_message(answer.error_body));
    }
    // Covers an error the server sends inside a successful answer, which the status check above
    // lets through.
    if (reader.failure())
      throw AttemptFailed("Local model server reported an error: " + *reader.failure());
  };

  auto gone = [&] { return reader.stopped() || (options.cancelled && options.cancelled()); };
  // An LLMError of another kind has no connect_failed flag and counts as a server that was
  // reached. TurnComplete is skipped when the sink answers false to the text, since that asks to
  // stop.
  auto fail = [&](const LLMError& e) {
    const auto* attempt_failed = dynamic_cast<const AttemptFailed*>(&e);
    if (sink(TextDelta{
            local_failure_text(e.what(), attempt_failed && attempt_failed->connect_failed)}))
      sink(TurnComplete{"end_turn", std::nullopt});
  };
  // fail sends its own TurnComplete, so reader.finish() is left to the case where this call
  // returns true.
  if (run_dropping_tools_on_refusal(body, reader, attempt, gone, fail)) reader.finish(false);
}

}  // namespace kesto::llm
