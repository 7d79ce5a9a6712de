// Stand-in servers for outside services (model providers, SNPedia, NCBI, UCSC, the identity
// service...). A small HTTP/1.1 server on 127.0.0.1 written on plain sockets, independent of the
// product's own HTTP layer so that a fault there cannot hide itself. It records every request so
// tests can assert on what the product sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::standins {

struct RecordedRequest {
  std::string method;
  std::string target;                                      // path and query as sent
  std::string path;                                        // without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

struct StandinResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Streaming: when `chunks` is not empty the body is sent with chunked encoding, one chunk at a
  // time with `chunk_delay` between them (cut short when the reader leaves, which counts as a
  // disconnect); `cut_after` > 0 drops the connection after that many chunks without finishing
  // the body.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  std::size_t cut_after = 0;
  // Wait before answering at all (time-out tests).
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer.
  bool drop = false;

  static StandinResponse json(const nlohmann::json& body, int status = 200);
  static StandinResponse text(std::string body, int status = 200,
                              std::string content_type = "text/plain");
  static StandinResponse sse(const std::vector<std::string>& data_lines);
};

using StandinHandler = std::function<StandinResponse(const RecordedRequest&)>;

class StandinServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks, or at `port`.
  explicit StandinServer(std::uint16_t port = 0);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Exact path match (the query is ignored); the first registration for a path wins.
  void on(std::string method, std::string path, StandinHandler handler);
  // Answers requests that no route matched (default: 404).
  void fallback(StandinHandler handler);

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void clear();
  // Blocks until `n` requests have been recorded or the time-out passes; returns the count.
  std::size_t wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);
  // Streamed answers whose reader closed the connection before the last chunk.
  std::size_t disconnects() const;
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds timeout);
  // The most requests that were being answered at the same time (from handler to last byte).
  std::size_t max_in_flight() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::tuple<std::string, std::string, StandinHandler>> routes_;
  StandinHandler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::size_t disconnects_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

}  // namespace kesto::standins
