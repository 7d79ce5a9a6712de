// HTTP client for black-box tests, straight on libcurl (not the product's own client).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::testing {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  long status = 0;
  HeaderList headers;
  std::string body;
  Json json() const { return Json::parse(body); }
  std::optional<std::string> header(const std::string& name) const;
};

struct Upload {
  std::string field = "file";
  std::string filename;
  std::string data;
  std::string content_type = "text/plain";
};

class Client {
 public:
  explicit Client(std::string base_url) : base_(std::move(base_url)) {}

  Reply get(const std::string& path, const HeaderList& headers = {}) const;
  Reply post(const std::string& path, const std::string& body,
             const HeaderList& headers = {}) const;
  Reply post_json(const std::string& path, const Json& body, const HeaderList& headers = {}) const;
  Reply upload(const std::string& path, const Upload& file, const HeaderList& headers = {}) const;
  Reply request(const std::string& method, const std::string& path, const std::string& body,
                const HeaderList& headers) const;
  // Reads a streamed answer, calling `on_chunk` for every piece; false stops reading.
  Reply stream(const std::string& method, const std::string& path, const std::string& body,
               const HeaderList& headers,
               const std::function<bool(const std::string&)>& on_chunk) const;

  std::chrono::milliseconds timeout{60000};

 private:
  std::string base_;
};

// The JSON of every complete "data: ..." event of a server-sent-event body, in order (frames end at
// a blank line; other lines and an unfinished tail are skipped).
std::vector<Json> parse_sse_events(const std::string& raw);

// A streamed chat answer as read: its status, the raw body and its events.
struct EventStream {
  long status = 0;
  std::string raw;
  std::vector<Json> events;
  std::vector<std::string> types() const;  // each event's "type", in order
  std::string text() const;                // the "delta" events' texts joined
  std::vector<Json> of(const std::string& type) const;
};

// The status of one request written byte for byte on a fresh loopback connection (so that headers
// an HTTP client library would add can be left out).
long raw_status(std::uint16_t port, const std::string& request);

// A keep-alive connection as a browser leaves it: one request (GET `path`) answered in full, the
// connection kept open and idle. Throws when the answer does not keep the connection alive.
class IdleConnection {
 public:
  explicit IdleConnection(std::uint16_t port, const std::string& path = "/health");
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  // Whether the server closed the connection within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Minimal WebSocket client (text and binary frames, masked as clients must).
class WsClient {
 public:
  // Connects and performs the opening handshake; throws on failure. `status` receives the HTTP
  // status when the server refused the upgrade.
  WsClient(std::uint16_t port, const std::string& path, const HeaderList& headers = {});
  ~WsClient();
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  // Next text or binary message; nullopt on close or time-out.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The code of the server's close frame, once read() has met one (1005 when it carried none).
  std::optional<int> close_code() const { return close_code_; }
  std::string close_reason() const { return close_reason_; }
  // Reads until the server closes; its close code, or nullopt after the time-out.
  std::optional<int> wait_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

 private:
  void send_frame(int opcode, const std::string& payload);
  int fd_ = -1;
  std::string pending_;
  std::optional<int> close_code_;
  std::string close_reason_;
};

// Status of a refused WebSocket upgrade (0 when it was accepted).
long websocket_refusal_status(std::uint16_t port, const std::string& path,
                              const HeaderList& headers);

}  // namespace kesto::testing
