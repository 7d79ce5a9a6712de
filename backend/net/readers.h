// Incremental readers for streamed bodies: lines, and server-sent events on top of lines.
// Feed them chunks as they arrive; they call back for every complete item. A line longer than
// MAX_LINE_BYTES (far above any real event) fails the stream: feed() throws NetError, as any other
// broken stream does, instead of buffering without bound.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kesto::net {

inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;

class LineReader {
 public:
  // Called with each line, without its "\n" or "\r\n"; return false to stop.
  using OnLine = std::function<bool(std::string_view line)>;
  explicit LineReader(OnLine on_line) : on_line_(std::move(on_line)) {}
  // False once a callback asked to stop; throws NetError for a line past MAX_LINE_BYTES.
  bool feed(std::string_view chunk);
  bool finish();  // delivers a last line without a newline

 private:
  OnLine on_line_;
  std::string pending_;
};

struct SseEvent {
  std::string event;  // "message" unless the stream named one
  std::string data;   // "data:" lines joined by "\n"
  std::string id;
};

class SseReader {
 public:
  using OnEvent = std::function<bool(const SseEvent& event)>;
  explicit SseReader(OnEvent on_event);
  bool feed(std::string_view chunk);
  bool finish();

 private:
  bool on_line(std::string_view line);
  OnEvent on_event_;
  LineReader lines_;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace kesto::net
