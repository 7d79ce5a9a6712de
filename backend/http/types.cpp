/*
 * Builds and reads the plain values the HTTP layer passes around: header lists, decoded queries,
 * ready answers and event streams. Incoming text goes through parse_query, which splits before it
 * decodes, while json_nesting_exceeds can judge a JSON text before it is parsed. Outgoing events
 * pass from send to send_data to the sink, and the first failed write turns the writer off for
 * good.
 */
#include "http/types.h"

#include <algorithm>
#include <cctype>

namespace kesto::http {

// Replaces every entry of that name, whatever its case, with one entry at the end of the list. The
// removal comes first because add moves the name away.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// The pointer refers into form and is valid only while that vector is unchanged; of parts with
// equal names the first wins.
const FormPart* Request::form_part(std::string_view name) const {
  for (const auto& part : form)
    if (part.name == name) return &part;
  return nullptr;
}

// Stops at the first bracket that goes too deep: "[[1]]" with a limit of 1 is true at the second
// one. Quotes are tracked with their escapes, so brackets inside strings do not count.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool SseWriter::send(const Json& event) {
  // Invalid UTF-8 is replaced instead of making dump throw in mid-stream.
  return send_data(event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// "a\nb" becomes "data: a\ndata: b\n\n"; the empty last line ends the event.
bool SseWriter::send_data(std::string_view data) {
  if (!alive_) return false;
  std::string block;
  block.reserve(data.size() + 8);
  // A multi-line payload becomes several "data:" lines of one event.
  std::size_t start = 0;
  while (true) {
    auto nl = data.find('\n', start);
    block += "data: ";
    block += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    block += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  block += '\n';
  alive_ = sink_.write(block);
  return alive_;
}

bool SseWriter::comment(std::string_view text) {
  if (!alive_) return false;
  alive_ = sink_.write(": " + std::string(text) + "\n\n");
  return alive_;
}

Response Response::json(const Json& body, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::sse(std::function<void(SseWriter&)> producer) {
  Response r;
  r.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache");
  // Asks an nginx proxy to pass events on at once instead of buffering them.
  r.headers.set("X-Accel-Buffering", "no");
  r.stream = [producer = std::move(producer)](ChunkSink& sink) {
    SseWriter writer(sink);
    producer(writer);
  };
  return r;
}

std::string url_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // An incomplete or non-hex escape stays as literal text, so "%4" and "%zz" come out unchanged.
    // "%2B" gives 2 * 16 + 11 = 43, a plus sign that is not turned into a space.
    if (c == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splitting first keeps an encoded "&" or "=" inside its value. "a=1&&b&c=x=y" gives (a, 1), (b,
// empty) and (c, x=y): empty pieces are dropped and only the first "=" divides.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(piece, true), "");
      } else {
        out.emplace_back(url_decode(piece.substr(0, eq), true),
                         url_decode(piece.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace kesto::http
