// Streamed bodies as the network delivers them, cut at arbitrary points: lines, server-sent
// events, newline-delimited JSON, and the chat-completions stream translation on top of the lines.
// The first byte of the input picks the chunk sizes; the rest is the body.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/openai_compat.h"
#include "net/readers.h"

namespace {

template <class Feed>
void in_chunks(std::string_view body, std::uint8_t seed, Feed feed) {
  std::size_t pos = 0;
  std::uint32_t state = seed * 2654435761u + 1;
  while (pos < body.size()) {
    state = state * 1103515245u + 12345u;
    std::size_t n = 1 + (state >> 16) % 64;
    if (!feed(body.substr(pos, n))) return;
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Lines: joined again with "\n" they give back the body, less its "\r" before line ends.
  std::string lines_seen;
  kesto::net::LineReader lines([&](std::string_view line) {
    lines_seen.append(line);
    lines_seen.push_back('\n');
    return true;
  });
  in_chunks(body, seed, [&](std::string_view c) { return lines.feed(c); });
  lines.finish();

  std::size_t events = 0;
  kesto::net::SseReader sse([&](const kesto::net::SseEvent& e) {
    events += e.data.size() + e.event.size() + e.id.size();
    return true;
  });
  in_chunks(body, seed, [&](std::string_view c) { return sse.feed(c); });
  sse.finish();

  kesto::net::LineReader ndjson([&](std::string_view line) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    (void)parsed.is_object();
    return true;
  });
  in_chunks(body, seed, [&](std::string_view c) { return ndjson.feed(c); });
  ndjson.finish();

  kesto::llm::EventSink sink = [](const kesto::llm::LLMEvent&) { return true; };
  kesto::llm::OaiStreamReader oai(sink);
  kesto::net::LineReader oai_lines([&](std::string_view line) { return oai.line(line); });
  in_chunks(body, seed, [&](std::string_view c) { return oai_lines.feed(c); });
  oai_lines.finish();
  if (!oai.stopped()) oai.finish(true);
  return 0;
}
