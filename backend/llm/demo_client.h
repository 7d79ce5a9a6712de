// The demo proxy: an adapter that runs no model itself but forwards each turn to the hosted demo
// service (POST {endpoint}/demo/chat), signed with the key shared by the desktop distribution and
// that service, and relays the service's events. The factory picks it when a hosted provider has
// no key and a demo service is configured; the skills still run on this side.
// What both sides of the protocol share is llm/demo_protocol.h.
//
// Failures the user can act on end the turn with a bracketed text and TurnComplete("end_turn"):
// quota used up (429), authentication refused (401), no connection, time-out. Any other error
// status, a broken stream and an "error" event from the service fail the turn with LLMError. No
// failure text ever holds the signing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "llm/demo_protocol.h"
#include "net/http_client.h"

namespace kesto::llm {

inline constexpr const char* DEMO_QUOTA_TEXT =
    "[Demo quota reached. Please add your own API key in Settings to continue.]";
inline constexpr const char* DEMO_AUTH_TEXT =
    "[Demo authentication failed. Please restart the app or contact support.]";
inline constexpr const char* DEMO_OFFLINE_TEXT =
    "[Demo mode unavailable — no internet connection. Add an API key in Settings to use the app "
    "offline.]";
inline constexpr const char* DEMO_TIMEOUT_TEXT = "[Demo request timed out. Please try again.]";

class DemoLLMClient : public LLMClient {
 public:
  // `endpoint_url`: the service's base address (a trailing "/" is dropped). `model`: the
  // `demo_model` setting; it is not sent, the service chooses its own. `idle_timeout`: the longest
  // the service may stay silent, before the answer and within it.
  DemoLLMClient(std::string endpoint_url, std::string secret, std::string model,
                std::chrono::milliseconds idle_timeout = std::chrono::seconds(90));

  const std::string& model() const override { return model_; }
  std::string provider() const override { return "demo"; }
  const std::string& target() const { return target_; }

  // `options.max_tokens` defaults to 1024 and is capped there; `options.no_tool_use` goes to the
  // service as "tool_choice": "none".
  void stream_with_tools(const std::string& system, const Json& messages, const Json& tools,
                         const EventSink& sink, const TurnOptions& options = {}) override;

 private:
  std::string target_;
  std::string secret_;
  std::string model_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace kesto::llm
