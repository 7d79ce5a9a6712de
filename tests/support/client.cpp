/*
 * Sends test traffic in two ways: Client's HTTP calls go through libcurl, while the WebSocket, raw
 * and idle-connection helpers write to loopback sockets themselves. Every Client request method
 * only chooses a method, body and callback and hands them to perform(), whose two libcurl
 * callbacks fill one Reply. The socket half is built on connect_loopback(), send_all(),
 * recv_some() and read_status(), which report trouble by throwing, except that recv_some() returns
 * false. For a WebSocket the handshake must come first, because read_status() passes on the bytes
 * that follow the answer's head, and WsClient::read() cuts its frames from there.
 */
#include "client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace kesto::testing {
namespace {

// What the libcurl callbacks write to during one perform() call. `on_chunk` is borrowed from the
// caller and stays null unless the answer is streamed.
struct State {
  Reply reply;
  const std::function<bool(const std::string&)>* on_chunk = nullptr;
};

// libcurl calls this once for each header line, status lines included. The return value must equal
// the bytes given, or libcurl aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  std::string line(data, size * n);
  // A status line starts a new header block, so after an interim "100 Continue" only the final
  // answer's headers remain.
  if (line.rfind("HTTP/", 0) == 0) s->reply.headers.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    // The line still has its line end: "Content-Type: text/plain\r\n" is stored as "Content-Type"
    // and "text/plain".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    s->reply.headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  std::string chunk(data, size * n);
  if (s->on_chunk != nullptr) {
    // Taking 0 bytes of a non-empty chunk makes libcurl stop with CURLE_WRITE_ERROR, which
    // perform() accepts for streamed requests. The chunk that was refused is not added to the
    // body.
    if (!(*s->on_chunk)(chunk)) return 0;
  }
  s->reply.body += chunk;
  return size * n;
}

// Runs one blocking request. `make_mime` takes precedence over `body`, and with neither no body is
// sent. An HTTP error status is returned like any other; only a failed transfer throws.
Reply perform(const std::string& method, const std::string& url, const std::string* body,
              curl_mime* (*make_mime)(CURL*, const void*), const void* mime_arg,
              const HeaderList& headers, std::chrono::milliseconds timeout,
              const std::function<bool(const std::string&)>* on_chunk) {
  static std::once_flag once;
  // Global initialisation has to happen once, before the first handle, even if several threads
  // make requests.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  CURL* c = h.get();
  State s;
  s.on_chunk = on_chunk;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, so a streamed answer has to end within it too.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // libcurl does not copy the list, so it must stay alive until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);
  if (make_mime != nullptr) {
    mime.reset(make_mime(c, mime_arg));
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (body != nullptr) {
    // libcurl keeps only this pointer, so `body` must outlive the transfer. The explicit size lets
    // the body hold zero bytes. Setting the fields also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  // Replaces only the method word: a PUT is still sent the way libcurl sends a POST body.
  if (method != "GET" && method != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET" && body == nullptr) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  CURLcode rc = curl_easy_perform(c);
  // A write error in a streamed request means that `on_chunk` asked to stop, so what was received
  // up to then is returned as a normal reply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && on_chunk != nullptr)) {
    throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.reply.status);
  return std::move(s.reply);
}

// Matches perform()'s `make_mime` parameter; `arg` must point to an Upload. The caller owns the
// returned form, and perform() frees it after the transfer.
curl_mime* upload_mime(CURL* c, const void* arg) {
  const auto* up = static_cast<const Upload*>(arg);
  curl_mime* m = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(m);
  curl_mime_name(part, up->field.c_str());
  curl_mime_filename(part, up->filename.c_str());
  curl_mime_type(part, up->content_type.c_str());
  curl_mime_data(part, up->data.data(), up->data.size());
  return m;
}

}  // namespace

std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Header names compare without regard to case, and the first match wins. Comparing the sizes
    // first keeps std::equal from running past the end of `name`.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

Reply Client::get(const std::string& path, const HeaderList& headers) const {
  return perform("GET", base_ + path, nullptr, nullptr, nullptr, headers, timeout, nullptr);
}

Reply Client::post(const std::string& path, const std::string& body,
                   const HeaderList& headers) const {
  return perform("POST", base_ + path, &body, nullptr, nullptr, headers, timeout, nullptr);
}

Reply Client::post_json(const std::string& path, const Json& body,
                        const HeaderList& headers) const {
  HeaderList all = headers;
  all.emplace_back("Content-Type", "application/json");
  std::string text = body.dump();
  return perform("POST", base_ + path, &text, nullptr, nullptr, all, timeout, nullptr);
}

Reply Client::upload(const std::string& path, const Upload& file, const HeaderList& headers) const {
  return perform("POST", base_ + path, nullptr, upload_mime, &file, headers, timeout, nullptr);
}

Reply Client::request(const std::string& method, const std::string& path, const std::string& body,
                      const HeaderList& headers) const {
  // An empty body is left out only for GET; other methods send it as a body of length 0.
  return perform(method, base_ + path, body.empty() && method == "GET" ? nullptr : &body, nullptr,
                 nullptr, headers, timeout, nullptr);
}

Reply Client::stream(const std::string& method, const std::string& path, const std::string& body,
                     const HeaderList& headers,
                     const std::function<bool(const std::string&)>& on_chunk) const {
  // `body` is ignored for GET.
  return perform(method, base_ + path, method == "GET" ? nullptr : &body, nullptr, nullptr, headers,
                 timeout, &on_chunk);
}

// ---- WebSocket -------------------------------------------------------------------------------

namespace {

// The caller owns the returned descriptor and has to close it.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

// Appends whatever one recv() delivers, up to 8192 bytes. False covers a time-out, the end of the
// connection and an error alike.
bool recv_some(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string handshake_request(std::uint16_t port, const std::string& path,
                              const HeaderList& headers) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

// Reads up to the blank line that ends the head; `rest` gets the bytes after it, which may already
// be WebSocket frames. The 10 seconds apply to each wait, not to the whole answer.
long read_status(int fd, std::string& rest) {
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos)
    if (!recv_some(fd, data, 10000)) throw std::runtime_error("no handshake answer");
  auto end = data.find("\r\n\r\n");
  rest = data.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 101 ..." gives 101.
  return std::stol(data.substr(9, 3));
}

}  // namespace

long raw_status(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  send_all(fd, request);
  std::string rest;
  long status = read_status(fd, rest);
  ::close(fd);
  return status;
}

IdleConnection::IdleConnection(std::uint16_t port, const std::string& path)
    : fd_(connect_loopback(port)) {
  try {
    send_all(fd_,
             "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    std::string data;
    while (data.find("\r\n\r\n") == std::string::npos)
      if (!recv_some(fd_, data, 10000)) throw std::runtime_error("no answer to the first request");
    const auto head_end = data.find("\r\n\r\n");
    std::string head = data.substr(0, head_end);
    // Lowercasing the head lets the searches below match however the server writes its header
    // names.
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head.find("connection: close") != std::string::npos)
      throw std::runtime_error("the server did not keep the connection alive");
    const auto length_at = head.find("content-length:");
    if (length_at == std::string::npos) throw std::runtime_error("the answer has no length");
    // "content-length:" has 15 characters; stoul skips the space after it and stops at the line
    // end.
    const std::size_t length = std::stoul(head.substr(length_at + 15));
    // The body is read to its end so that none of it is left to make the socket readable in
    // closed_by_server(). The 4 is the blank line's "\r\n\r\n".
    while (data.size() < head_end + 4 + length)
      if (!recv_some(fd_, data, 10000)) throw std::runtime_error("the answer was cut short");
  } catch (...) {
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the socket is closed here first.
    throw;
  }
}

IdleConnection::~IdleConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool IdleConnection::closed_by_server(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // poll() also reports a closed connection as readable; recv() returning 0 tells that from data.
  // MSG_PEEK leaves a waiting byte in place.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

std::vector<std::string> EventStream::types() const {
  std::vector<std::string> t;
  // Each event must be an object with a "type".
  for (const auto& e : events) t.push_back(e["type"]);
  return t;
}

std::string EventStream::text() const {
  std::string t;
  for (const auto& e : events)
    if (e["type"] == "delta") t += e["text"].get<std::string>();
  return t;
}

std::vector<Json> EventStream::of(const std::string& type) const {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

WsClient::WsClient(std::uint16_t port, const std::string& path, const HeaderList& headers) {
  fd_ = connect_loopback(port);
  send_all(fd_, handshake_request(port, path, headers));
  // Frames that arrived together with the handshake answer land in `pending_`, where read() looks
  // first.
  long status = read_status(fd_, pending_);
  if (status != 101) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("upgrade refused with status " + std::to_string(status));
  }
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

void WsClient::send_text(const std::string& text) {
  send_frame(0x1, text);
}

void WsClient::send_binary(const std::string& data) {
  send_frame(0x2, data);
}

// Sends the payload as one unfragmented frame: 0x80 in the first byte marks it final, 0x80 in the
// second marks it masked. "Hi" as text becomes 81 82, the mask 12 34 56 78, then 5A 5D.
void WsClient::send_frame(int opcode, const std::string& text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  std::size_t len = text.size();
  if (len < 126) {
    frame.push_back(static_cast<char>(0x80 | len));
  } else if (len < 65536) {
    // 126 announces a two-byte length, high byte first: 300 is written as 01 2C. From 65536 on,
    // 127 announces eight bytes.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < len; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  send_all(fd_, frame);
}

std::optional<int> WsClient::wait_close(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!close_code_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // read() returns nullopt both for a close and for a time-out; only the close sets
    // `close_code_`. Messages that arrive in the meantime are dropped.
    if (!read(left) && !close_code_) break;
  }
  return close_code_;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  // Fills `pending_` to at least `n` bytes. A frame is erased only once it is complete, so a
  // time-out in its middle leaves its bytes for the next call. `timeout` limits each wait for
  // data, not the whole read.
  auto need = [&](std::size_t n) {
    while (pending_.size() < n)
      if (!recv_some(fd_, pending_, static_cast<int>(timeout.count()))) return false;
    return true;
  };
  std::string message;
  bool in_message = false;
  while (true) {
    if (!need(2)) return std::nullopt;
    auto b0 = static_cast<unsigned char>(pending_[0]);
    auto b1 = static_cast<unsigned char>(pending_[1]);
    // The low seven bits hold the length or the marker 126 or 127; the high bit is the mask flag,
    // which servers leave clear.
    std::size_t len = b1 & 0x7f;
    std::size_t header = 2;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      len =
          (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
      header = 4;
    } else if (len == 127) {
      if (!need(10)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[2 + i]);
      header = 10;
    }
    if (!need(header + len)) return std::nullopt;
    std::string payload = pending_.substr(header, len);
    pending_.erase(0, header + len);
    bool fin = (b0 & 0x80) != 0;
    int opcode = b0 & 0x0f;
    if (opcode == 0x8) {  // close
      // The code is the first two bytes, high byte first: 03 E8 gives 1000. Any bytes after them
      // are the reason.
      close_code_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1])
                                        : 1005;
      close_reason_ = payload.size() > 2 ? payload.substr(2) : "";
      return std::nullopt;
    }
    if (opcode == 0x1 || opcode == 0x2) {
      message = std::move(payload);
      in_message = true;
    } else if (opcode == 0x0 && in_message) {
      message += payload;  // continuation of a fragmented message
    } else {
      // Skips the `fin` test below, since a control frame may come between fragments and its own
      // final bit must not end the message.
      continue;  // ping / pong
    }
    if (fin) return message;
  }
}

void WsClient::close() {
  if (fd_ < 0) return;
  // An empty, final close frame with an all-zero mask. The server's answer is not awaited, and a
  // failed send is ignored because the peer may be gone already.
  std::string frame = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
  try {
    send_all(fd_, frame);
  } catch (...) {
  }
  ::close(fd_);
  // Makes a second close() and the destructor do nothing.
  fd_ = -1;
}

long websocket_refusal_status(std::uint16_t port, const std::string& path,
                              const HeaderList& headers) {
  int fd = connect_loopback(port);
  send_all(fd, handshake_request(port, path, headers));
  std::string rest;
  long status = read_status(fd, rest);
  ::close(fd);
  return status == 101 ? 0 : status;
}

std::vector<Json> parse_sse_events(const std::string& raw) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (true) {
    auto end = raw.find("\n\n", start);
    // Text after the last blank line is an unfinished event and is left out.
    if (end == std::string::npos) break;
    std::string frame = raw.substr(start, end - start);
    start = end + 2;
    // "data: " is 6 characters long; a frame that starts otherwise, such as a ": ping" comment, is
    // skipped. Data that is not valid JSON throws.
    if (frame.rfind("data: ", 0) == 0) out.push_back(Json::parse(frame.substr(6)));
  }
  return out;
}

}  // namespace kesto::testing
