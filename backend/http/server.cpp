#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <openssl/crypto.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "telemetry/log.h"

namespace kesto::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// A blocking stream over a socket descriptor with a time-out on every read and write. Asio's own
// sockets retry a timed-out blocking read with an unbounded poll, so time-outs are done here.
class FdStream {
 public:
  using executor_type = net::io_context::executor_type;

  using Clock = std::chrono::steady_clock;

  FdStream(int fd, net::io_context& ioc) : fd_(fd), ioc_(ioc) {}
  executor_type get_executor() { return ioc_.get_executor(); }
  int fd() const { return fd_; }
  // Time allowed for each read and write.
  void set_timeout(int ms) { timeout_ms_ = ms; }
  // Reads fail with timed_out once this point has passed, however much arrived before it.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // From `grace` on, what is read from now must have arrived at `bytes_per_second` on average,
  // or reads fail with timed_out. 0 turns it off.
  void set_rate_floor(std::size_t bytes_per_second, std::chrono::milliseconds grace) {
    rate_ = bytes_per_second;
    rate_start_ = Clock::now() + grace;
    counted_ = 0;
  }
  // Waits up to `ms` for something to read (or the peer's end); false when nothing came.
  bool wait_readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    while (true) {
      int r = ::poll(&p, 1, ms <= 0 ? -1 : ms);
      if (r >= 0) return r > 0;
      if (errno != EINTR) return false;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLIN, ec)) return 0;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (n < 0) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      counted_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    if (!wait(POLLOUT, ec)) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

 private:
  // Milliseconds a read may still wait for, by the deadline and the rate floor; -1: no limit.
  long long read_allowance() const {
    long long limit = -1;
    const auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      const long long left =
          std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), 0);
      limit = limit < 0 ? left : std::min(limit, left);
    };
    if (deadline_) until(*deadline_);
    if (rate_ > 0) {
      until(rate_start_ +
            std::chrono::milliseconds(static_cast<long long>(counted_ * 1000 / rate_)));
    }
    return limit;
  }

  bool wait(short events, error_code& ec) {
    pollfd p{fd_, events, 0};
    while (true) {
      long long ms = timeout_ms_ <= 0 ? -1 : timeout_ms_;
      if (events == POLLIN) {
        const long long allowed = read_allowance();
        if (allowed == 0) {
          ec = net::error::timed_out;
          return false;
        }
        if (allowed > 0) ms = ms < 0 ? allowed : std::min(ms, allowed);
      }
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (r > 0) return true;
      if (r == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  net::io_context& ioc_;
  int timeout_ms_ = 30000;
  std::optional<Clock::time_point> deadline_;
  std::size_t rate_ = 0;
  Clock::time_point rate_start_{};
  std::size_t counted_ = 0;
};

// Closing handshake support for websocket::stream<FdStream&>.
void teardown(beast::role_type, FdStream& stream, error_code& ec) {
  ec = {};
  ::shutdown(stream.fd(), SHUT_WR);
}

template <class TeardownHandler>
void async_teardown(beast::role_type, FdStream&, TeardownHandler&& handler) {
  handler(error_code{});
}

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.http.server");
  return l;
}

class FdChunkSink final : public ChunkSink {
 public:
  explicit FdChunkSink(FdStream& stream) : stream_(stream) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    error_code ec;
    net::write(stream_, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    if (ec) failed_ = true;
    return !failed_;
  }
  bool client_gone() override {
    if (failed_) return true;
    char c;
    ssize_t n = ::recv(stream_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) failed_ = true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed_ = true;
    return failed_;
  }
  bool failed() const { return failed_; }

 private:
  FdStream& stream_;
  bool failed_ = false;
};

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(websocket::stream<FdStream&>& ws) : ws_(ws) {}
  std::optional<WsMessage> read() override {
    if (closed_) return std::nullopt;
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      closed_ = true;
      return std::nullopt;
    }
    WsMessage msg;
    msg.binary = ws_.got_binary();
    msg.data = beast::buffers_to_string(buffer.data());
    return msg;
  }
  bool send_text(std::string_view text) override { return send(text, true); }
  bool send_binary(std::string_view data) override { return send(data, false); }
  void close(std::uint16_t code, std::string_view reason) override {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    websocket::close_reason why(code);
    auto cut = reason.substr(0, 120);
    why.reason.assign(cut.data(), cut.size());
    ws_.close(why, ec);
  }
  bool closed() const { return closed_; }

 private:
  bool send(std::string_view data, bool text) {
    if (closed_) return false;
    error_code ec;
    ws_.text(text);
    ws_.write(net::const_buffer(data.data(), data.size()), ec);
    if (ec) closed_ = true;
    return !closed_;
  }
  websocket::stream<FdStream&>& ws_;
  bool closed_ = false;
};

std::string address_text(const sockaddr_in& addr) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
  return buf;
}

template <class Fields>
Request make_request(const bhttp::request_header<Fields>& h, const std::string& address) {
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view target = h.target();
  auto q = target.find('?');
  req.path = url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = parse_query(target.substr(q + 1));
  for (const auto& field : h)
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.remote_address = address;
  return req;
}

bool write_response(FdStream& stream, Response& res, bool keep_alive, unsigned version) {
  error_code ec;
  if (res.stream) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
    for (const auto& [k, v] : res.headers.items()) head.insert(k, v);
    head.keep_alive(keep_alive);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    bhttp::write_header(stream, sr, ec);
    if (ec) return false;
    FdChunkSink sink(stream);
    try {
      res.stream(sink);
    } catch (const std::exception& e) {
      logger().exception("http.stream_failed", e);
      return false;  // the body is cut short; the connection cannot be reused
    }
    if (sink.failed()) return false;
    net::write(stream, bhttp::make_chunk_last(), ec);
    return !ec;
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [k, v] : res.headers.items()) out.insert(k, v);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  out.prepare_payload();
  bhttp::write(stream, out, ec);
  return !ec;
}

// Reads and discards what the client is still sending, so that it sees our answer instead of a
// reset connection, then gives up after a short quiet period, `max_bytes` or ten seconds.
void linger(FdStream& stream, std::size_t max_bytes) {
  ::shutdown(stream.fd(), SHUT_WR);
  stream.set_timeout(1000);
  stream.set_rate_floor(0, {});
  stream.set_deadline(FdStream::Clock::now() + std::chrono::seconds(10));
  char buf[65536];
  std::size_t total = 0;
  while (total < max_bytes) {
    error_code ec;
    auto n = stream.read_some(net::buffer(buf), ec);
    if (ec || n == 0) break;
    total += n;
  }
}

// An answer decided before a request could be read whole (a header too large or too slow): sent
// with a short time-out, and the connection closes.
void refuse(FdStream& stream, int status, const char* detail, unsigned version) {
  Response res = Response::json({{"detail", detail}}, status);
  stream.set_deadline(std::nullopt);
  stream.set_rate_floor(0, {});
  stream.set_timeout(2000);
  write_response(stream, res, false, version);
  linger(stream, 64 * 1024);
}

// A connection refused before its thread starts: a fixed answer if the socket takes it at once.
void refuse_connection(int fd) {
  static constexpr std::string_view answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Content-Length: 48\r\nConnection: close\r\n\r\n"
      "{\"detail\":\"too many connections from this address\"}";
  [[maybe_unused]] auto n = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

Server::Server(Service& service, ServerOptions options) : service_(service), options_(options) {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot create the server's wake-up pipe");
  }
}

Server::~Server() {
  {
    // Connection threads are detached but counted: none may outlive the object they report to.
    std::unique_lock lock(mutex_);
    for (const auto& [fd, conn] : connections_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

void Server::stop() {
  {
    // Under the lock, so that an accept loop waiting for a free connection slot sees the flag.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  cv_.notify_all();
  char c = 1;
  [[maybe_unused]] auto r = ::write(wake_pipe_[1], &c, 1);
}

bool Server::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

bool Server::drop_oldest_waiting(const std::string& address) {
  Connection* oldest = nullptr;
  int oldest_fd = -1;
  for (auto& [fd, conn] : connections_) {
    if (conn.phase != Phase::waiting || conn.dropped) continue;
    if (!address.empty() && conn.address != address) continue;
    if (oldest == nullptr || conn.since < oldest->since) {
      oldest = &conn;
      oldest_fd = fd;
    }
  }
  if (oldest == nullptr) return false;
  // Its thread sees the end of the connection and unregisters it.
  oldest->dropped = true;
  ::shutdown(oldest_fd, SHUT_RDWR);
  return true;
}

bool Server::register_connection(int fd, const std::string& address) {
  std::lock_guard lock(mutex_);
  std::size_t held = 0;
  for (const auto& [other, conn] : connections_)
    if (conn.address == address && !conn.dropped) ++held;
  if (held >= options_.max_connections_per_address && !drop_oldest_waiting(address)) return false;
  ++active_;
  connections_[fd] = {Phase::waiting, address, std::chrono::steady_clock::now(), false};
  return true;
}

void Server::unregister_connection(int fd) {
  std::lock_guard lock(mutex_);
  connections_.erase(fd);
  --active_;
  cv_.notify_all();
}

void Server::set_phase(int fd, Phase phase) {
  std::lock_guard lock(mutex_);
  auto& conn = connections_[fd];
  if (phase == Phase::waiting && conn.phase != Phase::waiting)
    conn.since = std::chrono::steady_clock::now();
  conn.phase = phase;
}

void Server::serve(int listen_fd) {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    {
      // All slots taken: a connection that only waits for a request makes room for the new one;
      // otherwise the new one waits in the accept queue until a request ends.
      std::unique_lock lock(mutex_);
      if (active_ >= options_.max_connections) drop_oldest_waiting({});
      cv_.wait(lock, [&] { return active_ < options_.max_connections || stopping_.load(); });
    }
    if (stopping_.load()) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string address = address_text(peer);
    if (!register_connection(fd, address)) {
      logger().warning("http.connection_refused", {{"reason", "too many from one address"}});
      refuse_connection(fd);
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, fd, address] { handle_connection(fd, address); }).detach();
    } catch (const std::exception& e) {
      logger().exception("http.thread_failed", e);
      ::close(fd);
      unregister_connection(fd);
    }
  }
  ::close(listen_fd);

  // Close idle keep-alive connections (and WebSockets) now; busy ones finish their request.
  std::unique_lock lock(mutex_);
  for (const auto& [fd, conn] : connections_)
    if (conn.phase != Phase::busy) ::shutdown(fd, SHUT_RDWR);
  cv_.wait_for(lock, std::chrono::milliseconds(options_.drain_timeout_ms),
               [&] { return active_ == 0; });
  for (const auto& [fd, conn] : connections_) ::shutdown(fd, SHUT_RDWR);
}

void Server::handle_connection(int fd, std::string address) {
  using std::chrono::milliseconds;
  net::io_context ioc;  // never run; it only gives the stream an executor type
  FdStream stream(fd, ioc);
  beast::flat_buffer buffer;
  bool first_request = true;
  try {
    while (!stopping_.load()) {
      set_phase(fd, Phase::waiting);
      if (stopping_.load()) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      // Beast checks Content-Length against the body limit while parsing the header; the route's
      // own limit is applied once the header is known.
      parser.body_limit(boost::none);
      // A kept-alive connection may wait for its next request; a new one has its header's time.
      if (buffer.size() == 0 && !stream.wait_readable(first_request ? options_.header_timeout_ms
                                                                    : options_.idle_timeout_ms)) {
        break;
      }
      first_request = false;
      stream.set_timeout(options_.header_timeout_ms);
      stream.set_deadline(FdStream::Clock::now() + milliseconds(options_.header_timeout_ms));
      error_code ec;
      bhttp::read_header(stream, buffer, parser, ec);
      stream.set_deadline(std::nullopt);
      if (ec == bhttp::error::header_limit) {
        set_phase(fd, Phase::busy);
        refuse(stream, 431, "Request header fields too large", 11);
        break;
      }
      if (ec == net::error::timed_out) {
        set_phase(fd, Phase::busy);
        refuse(stream, 408, "Request header not received in time", 11);
        break;
      }
      if (ec) break;
      set_phase(fd, Phase::busy);
      stream.set_timeout(options_.read_timeout_ms);
      const auto& header = parser.get();
      Request req = make_request(header, address);
      unsigned version = header.version();

      if (websocket::is_upgrade(header)) {
        Response refusal;
        const Route* route = service_.websocket_route(req, refusal);
        if (route == nullptr) {
          write_response(stream, refusal, false, version);
          break;
        }
        websocket::stream<FdStream&> ws(stream);
        ws.read_message_max(16 * 1024 * 1024);
        ws.accept(parser.release(), ec);
        if (ec) break;
        set_phase(fd, Phase::socket);  // a stop may close it at any time
        stream.set_timeout(0);
        BeastWebSocket socket(ws);
        route->ws_handler(req, socket);
        socket.close(1000, "");
        break;
      }

      auto [limit, detail] = service_.body_limit(req.method, req.path);
      auto too_large = [&, &detail = detail] {
        Response res = service_.too_large(req, detail);
        write_response(stream, res, false, version);
        linger(stream, 256 * 1024 * 1024);
      };
      if (auto len = parser.content_length(); len && *len > limit) {
        too_large();
        break;
      }
      // What the header alone decides (the loopback rule, the caller) is answered before the body
      // is read or the route's admission taken: nobody unknown gets a body buffered or a slot.
      if (auto refusal = service_.before_body(req)) {
        const bool body_follows = !parser.is_done();
        const bool reuse = !body_follows && header.keep_alive() && !stopping_.load();
        if (!write_response(stream, *refusal, reuse, version) || !reuse) {
          if (body_follows) linger(stream, 1024 * 1024);
          break;
        }
        continue;
      }
      service_.admit(req);
      if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(stream, net::const_buffer(cont.data(), cont.size()), ec);
        if (ec) break;
      }
      parser.body_limit(limit);
      stream.set_rate_floor(options_.body_min_bytes_per_second,
                            milliseconds(options_.body_grace_ms));
      bhttp::read(stream, buffer, parser, ec);
      stream.set_rate_floor(0, {});
      if (ec == bhttp::error::body_limit) {
        too_large();
        break;
      }
      if (ec == net::error::timed_out) {
        logger().warning("http.body_too_slow", {{"path", req.path}});
        refuse(stream, 408, "Request body not received in time", version);
        break;
      }
      if (ec) {
        logger().warning("http.read_failed", {{"error", ec.message()}});
        break;
      }
      bool keep_alive = parser.get().keep_alive();
      req.body = std::move(parser.get().body());
      Response res = service_.handle(req);
      // `req`, and with it the route's admission, lives until the answer below has been written.
      bool reuse = keep_alive && !stopping_.load();
      auto after_sent = std::move(res.after_sent);
      bool written = write_response(stream, res, reuse, version);
      // Accepted work runs even when the client has gone before reading its answer.
      if (after_sent) after_sent();
      if (!written || !reuse) break;
    }
  } catch (const std::exception& e) {
    logger().exception("http.connection_failed", e);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The handlers may have used OpenSSL on this thread (outgoing TLS, token and request
  // signatures). Its per-thread state would only be freed as the thread ends, after the count-down
  // below, when a stopping process may already be gone: release it while the thread still counts.
  OPENSSL_thread_stop();
  // Unregister before closing: once closed, accept() may hand out the same descriptor number.
  unregister_connection(fd);
  ::close(fd);
}

}  // namespace kesto::http
