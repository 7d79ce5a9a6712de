/*
 * Runs a small HTTP server for tests: one thread accepts connections and gives each its own
 * worker, which reads a single request, records it, asks the matching handler for a response,
 * sends that and closes. Routes, records, counters and the worker list are shared between these
 * threads and the test, and mutex_ guards them; cv_ wakes tests waiting for a request or a
 * disconnect. Handlers run without that lock, possibly several at once, so they must guard their
 * own state. Routes have to be registered before the request they should answer arrives.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kesto::standins {
namespace {

// For header names, which HTTP treats without regard to case. The cast matters because tolower is
// undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Undoes query encoding: a%3Bb+c becomes "a;b c". A percent sign with fewer than two characters
// after it is copied as it is.
std::string decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; otherwise SIGPIPE could end the whole test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

StandinResponse StandinResponse::json(const nlohmann::json& body, int status) {
  StandinResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

StandinResponse StandinResponse::text(std::string body, int status, std::string content_type) {
  StandinResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// Each event is a chunk of its own, so chunk_delay and cut_after work on whole events. With no
// events, chunks stays empty and serve sends an ordinary empty body.
StandinResponse StandinResponse::sse(const std::vector<std::string>& data_lines) {
  StandinResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (const auto& d : data_lines) r.chunks.push_back("data: " + d + "\n\n");
  return r;
}

namespace {

// Waits `delay` between two chunks; true as soon as the client closes its side (or the stand-in
// stops) instead, so a stalled stream does not outlive its reader.
bool peer_left_within(int fd, std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Incoming data is deliberately not polled for: unread bytes would make poll return at once,
    // over and over. POLLHUP and POLLERR are reported without being asked for. A client that only
    // closes its sending side also counts as gone.
    pollfd p{fd, POLLRDHUP, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
}

}  // namespace

StandinServer::StandinServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("stand-in cannot listen");
  }
  // With port 0 the system chooses at bind, so the real number has to be read back.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses members that are declared after acceptor_ and need to be
  // constructed first.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag is set before the shutdown that wakes the acceptor, and the socket
// is closed only after that thread has ended. Joining can take as long as a worker does, such as
// 10 seconds in a silent read or the rest of a response's delay.
StandinServer::~StandinServer() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // Workers lock mutex_ themselves, so joining them while holding it would deadlock. The list is
  // moved out first; with the acceptor gone nothing adds to it.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

void StandinServer::on(std::string method, std::string path, StandinHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void StandinServer::fallback(StandinHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> StandinServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t StandinServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const auto& r) { return r.path == path; }));
}

// Forgets the requests only; the disconnect count and the in-flight maximum carry on.
void StandinServer::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// A request is recorded before its handler runs, so reaching n does not mean that n answers were
// sent. On a time-out the result is below n.
std::size_t StandinServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_.size();
}

std::size_t StandinServer::disconnects() const {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

bool StandinServer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return disconnects_ >= n; });
}

std::size_t StandinServer::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void StandinServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The limited wait lets the loop look at stopping_ even when nobody connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StandinServer::serve(int fd) {
  std::string data;
  char buf[65536];
  // False means 10 seconds of silence, a closed connection or an error.
  auto read_more = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) {
      ::close(fd);
      return;
    }
  RecordedRequest req;
  // This view points into data, which read_more may reallocate. Everything needed from the head is
  // therefore copied into req before the body is read.
  std::string_view head(data.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view query(req.target);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto piece = query.substr(0, amp);
      auto eq = piece.find('=');
      // Splitting comes before decoding, so an encoded separator stays in its value: q=a%26b gives
      // q and "a&b". A name without "=" gets an empty value.
      req.query.emplace_back(decode(piece.substr(0, eq)),
                             eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    auto line = head.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = eol + 2;
  }
  // Without a Content-Length the body is recorded as empty.
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);
  // Such a client holds its body back until it gets this interim answer.
  if (auto expect = req.header("Expect"); expect && iequal(*expect, "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Part of the body may have come in with the head. If the client stops early, the shorter body
  // is still recorded and answered.
  while (data.size() < header_end + 4 + length)
    if (!read_more()) break;
  req.body = data.substr(header_end + 4, length);

  StandinHandler handler;
  {
    // The handler is copied out so that it can be called after the lock is released.
    std::lock_guard lock(mutex_);
    for (const auto& [method, path, h] : routes_) {
      if (method == req.method && path == req.path) {
        handler = h;
        break;
      }
    }
    if (!handler) handler = fallback_;
    requests_.push_back(req);
  }
  cv_.notify_all();

  {
    std::lock_guard lock(mutex_);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  StandinResponse res;
  // Running unlocked lets a handler query this server or block without holding up other
  // connections. An exception leaving the thread would end the process, so it becomes a 500 with
  // its message.
  if (handler) {
    try {
      res = handler(req);
    } catch (const std::exception& e) {
      res = StandinResponse::text(std::string("stand-in handler failed: ") + e.what(), 500);
    }
  } else {
    res = StandinResponse::json({{"error", "not found"}}, 404);
  }
  // The wait ends early when the client gives up (a time-out, a cancelled request): that counts as
  // a disconnect, and no answer is sent.
  if (res.delay.count() > 0 && peer_left_within(fd, res.delay)) {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      ++disconnects_;
    }
    cv_.notify_all();
    ::close(fd);
    return;
  }
  // A request stops counting as in flight just before its last bytes go out: the client cannot
  // have the whole answer (and start another request) any earlier.
  bool counted = true;
  // The flag makes repeated calls harmless, so each way out can call this and the count still
  // drops once per request.
  auto leave_flight = [&] {
    if (!counted) return;
    counted = false;
    std::lock_guard lock(mutex_);
    --in_flight_;
  };
  if (res.drop) {
    leave_flight();
    ::close(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  // Chunks take precedence: when there are some, res.body is not sent.
  if (res.chunks.empty()) {
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n" + res.body;
    leave_flight();
    send_all(fd, out);
  } else {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = send_all(fd, out);
    std::size_t sent = 0;
    for (const auto& chunk : res.chunks) {
      if (!ok) break;
      if (chunk.empty()) continue;  // an empty chunk would end the body
      // With cut_after 2 and three chunks, two go out and the third pass stops here. Clearing ok
      // also withholds the end marker, so the client sees an unfinished body.
      if (res.cut_after > 0 && sent == res.cut_after) {
        ok = false;
        break;
      }
      char size_line[32];
      // Chunk sizes are hexadecimal: 1600 bytes are announced as 640.
      std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk.size());
      ok = send_all(fd, std::string(size_line) + chunk + "\r\n");
      ++sent;
      if (ok && res.chunk_delay.count() > 0 && peer_left_within(fd, res.chunk_delay)) {
        ok = false;
        std::lock_guard lock(mutex_);
        ++disconnects_;
        cv_.notify_all();
      }
    }
    leave_flight();
    if (ok) send_all(fd, "0\r\n\r\n");
  }
  leave_flight();
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 500);
  ::close(fd);
}

}  // namespace kesto::standins
