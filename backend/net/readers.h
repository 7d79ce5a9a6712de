// Incremental readers for streamed bodies: lines, and server-sent events on top of lines.
// Feed them chunks as they arrive; they call back for every complete item.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kesto::net {

class LineReader {
 public:
  // Called with each line, without its "\n" or "\r\n"; return false to stop.
  using OnLine = std::function<bool(std::string_view line)>;
  explicit LineReader(OnLine on_line) : on_line_(std::move(on_line)) {}
  bool feed(std::string_view chunk);  // false once a callback asked to stop
  bool finish();                      // delivers a last line without a newline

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
