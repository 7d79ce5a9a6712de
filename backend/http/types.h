// Plain request and response types of the HTTP layer. Route handlers see only these; nothing in
// here depends on Beast.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text.h"

namespace kesto::http {

using Json = nlohmann::ordered_json;

// Header list with case-insensitive lookup; keeps the order and the spelling it was given.
class Headers {
 public:
  void add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using text::iequals;

// One part of a multipart/form-data body. `data` points into the request body, which outlives it.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view data;
};

struct Request {
  std::string method;                                      // upper case
  std::string target;                                      // as sent: path and query
  std::string path;                                        // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::string remote_address;

  // Filled by the router before the handler runs.
  std::map<std::string, std::string> path_params;
  Json params = Json::object();  // validated query parameters with their defaults applied
  Json json;                     // validated JSON body (an object), when the route declares one
  std::vector<FormPart> form;    // parsed multipart body, when the route declares one
  std::map<std::string, std::any> locals;  // values left by route dependencies (the caller)
  std::shared_ptr<void> admission;         // the route's admission, while it is held
  bool dependencies_done = false;          // the route's dependencies ran before the body came

  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  const std::string& path_param(const std::string& name) const { return path_params.at(name); }
  const FormPart* form_part(std::string_view name) const;
};

// Writes the body of a streamed response in chunks. Methods return false once the client is
// gone; the producer should stop then.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::string_view data) = 0;
  // True when the peer has closed its side of the connection (checked without blocking).
  virtual bool client_gone() = 0;
};

// Server-sent events over a ChunkSink: each event is one "data: <json>" block.
class SseWriter {
 public:
  explicit SseWriter(ChunkSink& sink) : sink_(sink) {}
  bool send(const Json& event);
  bool send_data(std::string_view data);  // a "data:" block with the text as it is
  bool comment(std::string_view text);    // a ": ..." keep-alive line
  bool alive() { return alive_ && !sink_.client_gone(); }

 private:
  ChunkSink& sink_;
  bool alive_ = true;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Streamed body: when set, the server sends the headers, then calls it with a chunk sink and
  // ends the chunked body when it returns.
  std::function<void(ChunkSink&)> stream;
  // Runs on the connection's thread once the answer has been written, or once writing it failed
  // (background work that must not start before the client has its answer, and that was accepted
  // whether or not the client stayed to read it).
  std::function<void()> after_sent;

  static Response json(const Json& body, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response sse(std::function<void(SseWriter&)> producer);
};

// A refusal with a status and {"detail": detail}.
struct HttpError : std::runtime_error {
  HttpError(int status, Json detail, Headers headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status(status),
        detail(std::move(detail)),
        headers(std::move(headers)) {}
  int status;
  Json detail;
  Headers headers;
};

// Request validation failure: answered 422 with {"detail": errors}.
struct ValidationError : std::runtime_error {
  explicit ValidationError(Json errors)
      : std::runtime_error("request validation failed"), errors(std::move(errors)) {}
  Json errors;  // list of {"type", "loc", "msg", "input", ["ctx"]}
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// A server-side WebSocket connection, used from the connection's own thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Next message, or nullopt when the peer closed the connection or it broke.
  virtual std::optional<WsMessage> read() = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  virtual void close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
};

// Nesting allowed in a JSON text that a client sends: far beyond any body or message of this
// service, and shallow enough that the JSON library's recursive copies and comparisons stay safe.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// True when arrays and objects in `text` nest deeper than `max_depth`. Counts brackets outside
// strings without parsing, so it can run before the parser on text of any shape.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Percent-decoding of a path segment or query component ('+' means space only in queries).
std::string url_decode(std::string_view in, bool plus_is_space);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace kesto::http
