// Outgoing HTTP over libcurl: whole answers, streamed answers with early stop, per-request
// time-outs, redirects, query building with proper escaping, multipart upload; and the one way a
// streamed request keeps the body of a bad status (`stream_request`).
//
// One HttpClient may be used by many threads at once; every request gets its own curl handle.
// Transport failures (connection refused, DNS, time-out, a stream cut short) throw NetError;
// an HTTP status of 400 or above is an ordinary answer that the caller judges.
//
// Time-outs: a request either has a cap on the whole transfer (`timeout`, the default) or, for
// answers that stream for as long as they like (model turns, downloads), an idle time-out: the
// transfer fails only when no byte has moved for `idle_timeout`. Both have a connect time-out.
// A `cancelled` predicate, polled while the transfer runs (also while the peer sends nothing),
// stops it: the way a relay lets go of its upstream once its own client has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::net {

struct NetError : std::runtime_error {
  using std::runtime_error::runtime_error;
  bool timed_out = false;
  bool cancelled = false;       // the request's `cancelled` predicate or close() stopped it
  bool connect_failed = false;  // nothing answered at the address ("connect error: ...")
};

// Thrown by raise_for_status for an answer of 400 or above.
struct HttpStatusError : std::runtime_error {
  HttpStatusError(long status, std::string body)
      : std::runtime_error("HTTP status " + std::to_string(status)),
        status(status),
        body(std::move(body)) {}
  long status;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

struct FilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  QueryList query;  // appended to url, escaped
  HeaderList headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> form_fields;  // multipart text fields
  std::vector<FilePart> files;                                   // multipart file fields
  // Cap on the whole transfer; ignored when `idle_timeout` is set.
  std::chrono::milliseconds timeout{30000};
  // When set: no cap on the whole transfer, but a failure once no byte was sent or received for
  // this long (checked at least once a second, so it acts with up to a second of delay).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Establishing the connection; never longer than `timeout` when that applies.
  std::chrono::milliseconds connect_timeout{10000};
  // Polled during the transfer from the transferring thread; returning true stops it: stream()
  // then reports stopped_early, request() throws NetError with `cancelled`.
  std::function<bool()> cancelled;
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  std::string effective_url;
  std::optional<std::string> header(std::string_view name) const;
};

// Called once with the status and headers before the first body chunk; return false to stop.
using HeadersCallback = std::function<bool(long status, const HeaderList& headers)>;
// Called for every body chunk as it arrives; return false to stop the transfer early.
using ChunkCallback = std::function<bool(std::string_view chunk)>;

struct StreamResult {
  long status = 0;
  bool stopped_early = false;  // a callback returned false, or `cancelled` answered true
};

class HttpClient {
 public:
  explicit HttpClient(std::string user_agent = "KESTO/0.9.0");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const HttpRequest& req) const;
  StreamResult stream(const HttpRequest& req, const ChunkCallback& on_chunk,
                      const HeadersCallback& on_headers = nullptr) const;

  // After close() every new request fails with NetError("client closed"), and transfers still
  // running end within about a second with the same error.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  std::string user_agent_;
  std::atomic<bool> closed_{false};
};

// url + "?" + escaped query (or "&" when the url already has a query).
std::string build_url(const std::string& url, const QueryList& query);
std::string url_escape(std::string_view text);

void raise_for_status(const HttpResponse& res);

// What a streamed request keeps of an answer with a bad status: its first 64 KiB.
inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

// The one rule for a streamed answer: a status of 2xx is good; any other is a refusal whose body
// is kept, not streamed.
inline bool good_status(long status) {
  return status >= 200 && status < 300;
}

struct StreamedAnswer {
  long status = 0;             // 0 when none arrived
  bool stopped_early = false;  // `on_chunk` or the request's `cancelled` stopped it
  std::string error_body;      // the body of a bad status, its first ERROR_BODY_LIMIT bytes
  bool good() const { return good_status(status); }
};

// A streamed request that failed in transport (see NetError), with what had arrived: a failing
// answer cut while its body came still tells its status.
struct StreamFailed : NetError {
  StreamFailed(const NetError& failure, StreamedAnswer answer)
      : NetError(failure), answer(std::move(answer)) {}
  StreamedAnswer answer;
};

// Streams `req`: `on_status` (when given) sees the status before any body, and may stop the
// transfer by returning false; the body of a good answer goes to `on_chunk` as it arrives
// (return false to stop); the body of any other answer is kept in `error_body`. Throws
// StreamFailed when the request or the stream failed.
StreamedAnswer stream_request(const HttpClient& http, const HttpRequest& req,
                              const ChunkCallback& on_chunk,
                              const std::function<bool(long status)>& on_status = nullptr);

}  // namespace kesto::net
