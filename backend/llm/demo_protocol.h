// The demo protocol, both sides of it in one place:
//   - the signed turn the desktop app's demo proxy (llm/demo_client.h) sends to the hosted demo
//     service (POST {endpoint}/demo/chat, served by api/demo.cpp): its body, the signed text, the
//     signature with its constant-time check, and the time window a signed turn stays valid in;
//   - the events the service streams back, one JSON object per "data:" line told apart by `kind`
//     ("text_delta", "tool_use", "turn_complete", "error"): written by `demo_event`, read by
//     `DemoStreamReader`;
//   - the web demo's replay cache, one file per persona and sample question (the catalogue names
//     them, demo/catalogue.h): written by the kesto-demo-cache tool, read by POST /demo/stream.
// Pure code, safe on any thread; no text here ever holds the signing key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace kesto::llm {

inline constexpr std::int64_t DEMO_MAX_TOKENS = 1024;
inline constexpr std::int64_t DEMO_WINDOW_SECONDS = 60;

// "{ts}:{message_count}", the text a demo turn signs.
std::string demo_signed_text(std::int64_t ts, std::size_t message_count);

// Lower-case hexadecimal HMAC-SHA256 of the signed text, keyed with the UTF-8 bytes of `secret`
// (the key's text as it is, not the bytes its hex digits encode).
std::string demo_signature(std::string_view secret, std::int64_t ts, std::size_t message_count);

// Compares `sig` with the expected signature in constant time.
bool demo_signature_matches(std::string_view secret, std::int64_t ts, std::size_t message_count,
                            std::string_view sig);

// True when |now − ts| ≤ 60 s. Safe for every `ts`, the extremes of int64 included.
bool demo_timestamp_fresh(std::int64_t now, std::int64_t ts);

// One turn as the proxy sends it.
struct DemoTurn {
  std::string system;
  Json messages = Json::array();
  Json tools = Json::array();
  std::int64_t max_tokens = DEMO_MAX_TOKENS;  // capped at DEMO_MAX_TOKENS
  bool no_tool_use = false;                   // "tool_choice": "none"
};

// The body of POST /demo/chat for `turn`, signed at `ts` with `secret`: system, messages, tools,
// max_tokens, ts, sig, and "tool_choice": "none" only to switch tool use off (so an ordinary turn
// reads as it always did).
Json demo_turn_body(const DemoTurn& turn, std::string_view secret, std::int64_t ts);

// The service's event for one event of its model's turn, and for its model call's failure.
Json demo_event(const LLMEvent& event);
Json demo_error_event(std::string_view message);

// Reads the service's answer line by line: "data:" lines with a JSON object told apart by `kind`;
// every other line, and every object of an unknown kind, is skipped.
class DemoStreamReader {
 public:
  explicit DemoStreamReader(const EventSink& sink) : sink_(sink) {}
  // False once reading should stop: the sink asked to, the turn completed or the service
  // reported an error.
  bool line(std::string_view line);
  bool stopped() const { return stopped_; }
  bool complete() const { return complete_; }
  // The service's "error" event, when one came.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const EventSink& sink_;
  bool stopped_ = false;
  bool complete_ = false;
  std::optional<std::string> failure_;
};

// One recorded answer of the replay cache: the answer's text fragments in order, its source list
// and the question's intent.
struct DemoCachedAnswer {
  std::vector<std::string> tokens;
  Json citations = Json::array();
  std::string intent = "low";
};

// The file text of `answer` (indented JSON, ending in a line break).
std::string demo_cache_text(const DemoCachedAnswer& answer);

// Reads a cache file; a missing `citations` is an empty list and a missing `intent` "low". Throws
// (a std::exception) when the file cannot be read or does not hold a recorded answer.
DemoCachedAnswer read_demo_cache_file(const std::filesystem::path& file);

}  // namespace kesto::llm
