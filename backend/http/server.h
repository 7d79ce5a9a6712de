// HTTP/1.1 + WebSocket server over Boost.Beast. Blocking I/O, one thread per connection (bounded),
// keep-alive, read time-outs. The only file of the code base that includes Beast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "http/service.h"

namespace kesto::http {

struct ServerOptions {
  std::size_t max_connections = 64;  // further connections wait in the accept queue
  int idle_timeout_ms = 30000;       // keep-alive: time allowed between requests
  int read_timeout_ms = 60000;       // time allowed for each read while a request arrives
  int drain_timeout_ms = 10000;      // on stop: how long open requests may take to finish
};

class Server {
 public:
  Server(Service& service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listen_fd`, a bound and listening IPv4 socket that the server adopts (it does not
  // bind again). Blocks until stop() was called and open requests finished (or the drain time
  // ran out). Closes the socket before it returns.
  void serve(int listen_fd);

  // Asks serve() to stop: no new connections; idle keep-alive connections are closed; requests
  // in progress finish. Thread-safe; not async-signal-safe (call it from a normal thread).
  void stop();

  bool stopping() const { return stopping_.load(); }

  // After serve() returned: waits up to `timeout` for the connection threads still running (a
  // handler that outlived the drain time) to end. True when none is left. The server must not be
  // destroyed while one runs; the destructor waits for them.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void handle_connection(int fd);
  void register_connection(int fd);
  void unregister_connection(int fd);
  void set_busy(int fd, bool busy);

  Service& service_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  int wake_pipe_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
  std::map<int, bool> connections_;  // fd -> busy
};

}  // namespace kesto::http
