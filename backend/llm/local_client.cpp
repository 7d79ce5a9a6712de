#include "llm/local_client.h"

#include "llm/openai_compat.h"
#include "net/readers.h"
#include "text.h"

namespace kesto::llm {
namespace {

constexpr std::chrono::seconds IDLE_TIMEOUT{120};
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// A failed attempt: its text, and whether nothing answered at the address.
struct AttemptFailed {
  std::string text;
  bool connect_failed = false;
};

// The server's own message out of an error body ({"error": "..."} or {"error": {"message"}}),
// else the body's first 300 characters.
std::string error_message(const std::string& body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto e = parsed.find("error"); e != parsed.end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
        return (*e)["message"].get<std::string>();
    }
  }
  return text::utf8_prefix(text::utf8_replace_invalid(text::trim(body)), 300);
}

}  // namespace

std::string local_failure_text(const std::string& failure, bool connect_failed) {
  const std::string lowered = text::lower(failure);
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
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.idle_timeout = IDLE_TIMEOUT;
    req.connect_timeout = CONNECT_TIMEOUT;
    req.cancelled = options.cancelled;
    long status = 0;
    std::string error_body;
    net::LineReader lines([&](std::string_view line) { return reader.line(line); });
    try {
      http_->stream(
          req,
          [&](std::string_view chunk) {
            if (status >= 400) {
              if (error_body.size() < 64 * 1024) error_body.append(chunk);
              return true;
            }
            return lines.feed(chunk);
          },
          [&](long s, const net::HeaderList&) {
            status = s;
            return true;
          });
      if (status < 400 && !reader.stopped() && !reader.done() && !reader.failure()) lines.finish();
    } catch (const net::NetError& e) {
      throw AttemptFailed{e.what(), e.connect_failed};
    }
    if (status >= 400) {
      throw AttemptFailed{"Local model server answered HTTP " + std::to_string(status) + ": " +
                          error_message(error_body)};
    }
    if (reader.failure())
      throw AttemptFailed{"Local model server reported an error: " + *reader.failure()};
  };

  auto fail = [&](const AttemptFailed& f) {
    if (sink(TextDelta{local_failure_text(f.text, f.connect_failed)}))
      sink(TurnComplete{"end_turn", std::nullopt});
  };

  try {
    attempt();
  } catch (const AttemptFailed& first) {
    if (reader.stopped() || (options.cancelled && options.cancelled())) return;
    if (!(with_tools && first.text.find("does not support tools") != std::string::npos)) {
      fail(first);
      return;
    }
    body.erase("tools");
    body.erase("tool_choice");
    reader.forget_tool_calls();
    try {
      attempt();
    } catch (const AttemptFailed& second) {
      if (reader.stopped() || (options.cancelled && options.cancelled())) return;
      fail(second);
      return;
    }
  }
  if (reader.stopped() || (options.cancelled && options.cancelled())) return;
  reader.finish(false);
}

}  // namespace kesto::llm
