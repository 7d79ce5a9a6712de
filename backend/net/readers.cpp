/*
 * Cuts a chunked byte stream into lines and builds server-sent events from them. SseReader passes
 * its chunks to a LineReader, which calls back into on_line for each complete line; a blank line
 * there sends the gathered event on. A false from the callback travels back up through feed() or
 * finish().
 */
#include "net/readers.h"

#include "net/http_client.h"

namespace kesto::net {
namespace {

[[noreturn]] void line_too_long() {
  throw NetError("a line of the stream is longer than " +
                 std::to_string(MAX_LINE_BYTES / (1024 * 1024)) + " MiB");
}

}  // namespace

bool LineReader::feed(std::string_view chunk) {
  // The length of the line made of what is pending and `piece`, without a closing "\r".
  auto line_length = [&](std::string_view piece) {
    std::size_t length = pending_.size() + piece.size();
    if (length == 0) return length;
    const char last = piece.empty() ? pending_.back() : piece.back();
    // The "\r" may be half of a line break still to come, so a line of exactly 1 MiB plus "\r"
    // passes.
    return last == '\r' ? length - 1 : length;
  };
  std::size_t start = 0;
  while (true) {
    auto nl = chunk.find('\n', start);
    std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Checked before appending, so `pending_` never outgrows the limit by more than that "\r".
    if (line_length(piece) > MAX_LINE_BYTES) line_too_long();
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    bool keep_going;
    // A line that lies wholly within the chunk is passed as a view, without copying.
    if (pending_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      keep_going = on_line_(piece);
    } else {
      pending_.append(piece);
      std::string_view line = pending_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      keep_going = on_line_(line);
      // Cleared only after the callback, because `line` points into it.
      pending_.clear();
    }
    if (!keep_going) return false;
    start = nl + 1;
  }
}

bool LineReader::finish() {
  if (pending_.empty()) return true;
  // Emptied before the callback, so a second finish() delivers nothing.
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && last.back() == '\r') last.pop_back();
  return on_line_(last);
}

SseReader::SseReader(OnEvent on_event)
    : on_event_(std::move(on_event)), lines_([this](std::string_view l) { return on_line(l); }) {}

bool SseReader::on_line(std::string_view line) {
  if (line.empty()) {
    // Blank line: dispatch the event gathered so far.
    if (!has_data_ && current_.event.empty()) return true;
    SseEvent ev = std::move(current_);
    if (ev.event.empty()) ev.event = "message";
    current_ = {};
    has_data_ = false;
    return on_event_(ev);
  }
  if (line.front() == ':') return true;  // comment
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Tests the flag, not the text, so an empty first data line still counts: "data:" then "data:
    // x" gives "\nx".
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    current_.id = std::string(value);
  }
  return true;
}

bool SseReader::feed(std::string_view chunk) {
  return lines_.feed(chunk);
}

bool SseReader::finish() {
  if (!lines_.finish()) return false;
  // Stands in for the closing blank line the stream may have left out; with nothing gathered it
  // does nothing.
  return on_line("");
}

}  // namespace kesto::net
