// HTTP/1.1 + WebSocket server over Boost.Beast. Blocking I/O, one thread per connection (bounded,
// in all and per client address), keep-alive, a deadline for each request's header and a minimum
// rate for its body. The only file of the code base that includes Beast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "http/service.h"

namespace kesto::http {

struct ServerOptions {
  std::size_t max_connections = 64;  // further connections wait in the accept queue
  // Connections one client address may hold. A new one beyond it replaces that address's oldest
  // connection that is waiting for a request, or is refused (503) when all of them are busy.
  std::size_t max_connections_per_address = 32;
  int idle_timeout_ms = 30000;    // keep-alive: time allowed between requests
  int header_timeout_ms = 10000;  // a request's header: from its first byte (or the connection's
                                  // opening) to its end
  int read_timeout_ms = 60000;    // time allowed for each read while a body arrives
  // A body must arrive at this rate on average, counted from its start after a grace period:
  // a client that trickles a large body cannot hold its connection and buffer for hours.
  std::size_t body_min_bytes_per_second = 8 * 1024;  // 64 kbit/s
  int body_grace_ms = 10000;
  int drain_timeout_ms = 10000;  // on stop: how long open requests may take to finish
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
  // What a connection is doing: the accept loop may replace one that waits for a request, a stop
  // closes all but the busy ones at once.
  enum class Phase { waiting, busy, socket };
  struct Connection {
    Phase phase = Phase::waiting;
    std::string address;
    std::chrono::steady_clock::time_point since;  // waiting since, when waiting
    bool dropped = false;                         // shut down to make room; ending
  };

  void handle_connection(int fd, std::string address);
  // False when the connection is refused (its address holds too many busy connections).
  bool register_connection(int fd, const std::string& address);
  void unregister_connection(int fd);
  void set_phase(int fd, Phase phase);
  // Shuts the oldest waiting connection down (of `address`, or of any when empty); false when
  // there is none. Under the lock.
  bool drop_oldest_waiting(const std::string& address);

  Service& service_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  int wake_pipe_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
  std::map<int, Connection> connections_;
};

}  // namespace kesto::http
