// The HTTP layer end to end: a real Server on a loopback socket, driven by the libcurl test client
// and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "http/server.h"
#include "http/service.h"

namespace kesto::http {
namespace {

using kesto::testing::Client;
using kesto::testing::Upload;
using kesto::testing::WsClient;

// Leaves sin_port at zero so the kernel picks a free port, which lets tests run side by side
// without clashing. The chosen number is known only after bind, so getsockname reads it back into
// port, converted from network byte order. The socket is already listening on return, so a client
// may connect before serve has started: its connection waits in the backlog.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Runs a complete server for one test, on its own thread and port. Members are destroyed in
// reverse order, so the server goes before the service and the service before the router it refers
// to. The flags, the counter and the mutex are public because route lambdas change them on server
// threads while the test watches.
class TestServer {
 public:
  // Registers the routes before building the Service, whose constructor renders the API
  // description from the router. The default idle time-out of five seconds is replaced by tests
  // that need a longer one.
  explicit TestServer(bool hosted = false, ServerOptions options = {.idle_timeout_ms = 5000}) {
    auto& g = router_.group("test");
    g.get("/hello", [](Request& r) {
      return Response::json({{"path", r.path}, {"q", r.query_param("q").value_or("")}});
    });
    g.get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
    g.get("/refuse", [](Request&) -> Response { throw HttpError(409, "nope"); });
    g.post("/upload",
           [](Request& r) {
             // The pointer is used without a null check because the route declares the part as
             // required: a request without it is answered 422 and does not get here.
             const FormPart* f = r.form_part("file");
             // Returns the size and the last three bytes instead of the content, enough to show
             // that a large part arrived whole. The part must hold at least three bytes, or the
             // subtraction wraps and substr throws.
             return Response::json({{"bytes", f->data.size()},
                                    {"filename", *f->filename},
                                    {"last", std::string(f->data.substr(f->data.size() - 3))}});
           },
           {.form = {{.name = "file", .required = true, .file = true}},
            .max_body = 110u << 20,
            .too_large_detail = "file too large"});
    g.post("/small",
           [](Request& r) {
             return Response::json({{"n", r.body.size()}});
           },
           {.max_body = 1000, .too_large_detail = "too big"});
    // One at a time, admitted before the body is read.
    g.post("/gated",
           [](Request& r) {
             return Response::json({{"n", r.body.size()}, {"admitted", r.admission != nullptr}});
           },
           {.max_body = 4u << 20, .too_large_detail = "too big", .admission = [this] {
              // Counted before the lock is tried, so a test can tell that a request is already
              // waiting at the gate.
              ++admissions_asked_;
              // The lock lives as long as the shared pointer kept in the request. A std::mutex
              // must be unlocked by the thread that locked it, so the last reference has to go on
              // that same thread.
              return std::make_shared<std::unique_lock<std::mutex>>(gate_);
            }});
    g.get("/events", [](Request&) {
      return Response::sse([](SseWriter& w) {
        for (int i = 0; i < 3; ++i) w.send({{"type", "delta"}, {"n", i}});
      });
    });
    g.get("/forever", [this](Request&) {
      return Response::sse([this](SseWriter& w) {
        w.send({{"type", "start"}});
        // At most 500 turns of 10 ms, about five seconds, so the producer ends even if a departed
        // client goes unnoticed.
        for (int i = 0; i < 500 && w.alive(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Stays false when the loop merely ran out, so true proves that the departure was seen.
        client_left_ = !w.alive();
      });
    });
    // An answer whose writing fails part-way, with work accepted behind it.
    g.post("/accept", [this](Request&) {
      Response res = Response::json({{"accepted", true}});
      res.stream = [](ChunkSink&) { throw std::runtime_error("the client went away"); };
      res.after_sent = [this] { accepted_work_ran_ = true; };
      return res;
    });
    g.websocket("/echo", [](Request&, WebSocket& ws) {
      while (auto msg = ws.read()) ws.send_text("echo:" + msg->data);
    });
    ServiceOptions opts;
    opts.info = {"KESTO", "0.9.0", "test"};
    if (hosted) {
      // Hosted mode opens both rules together: any origin is allowed, and neither Host nor Origin
      // is held against the loopback rule.
      opts.cors.allow_any = true;
      opts.loopback_guard = false;
    } else {
      opts.cors.origins = {"kesto://localhost"};
    }
    service_ = std::make_unique<Service>(router_, opts);
    int fd = listen_loopback(port_);
    // Has to precede serving: the Host check compares against this number, and with the initial 0
    // every client that names its port would get 403.
    service_->set_port(port_);
    server_ = std::make_unique<Server>(*service_, options);
    thread_ = std::thread([this, fd] { server_->serve(fd); });
  }
  ~TestServer() {
    // Stop comes before join, because the thread is inside serve until the server ends. The join
    // is needed as well: destroying a std::thread that is still joinable terminates the process.
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  Client client() const { return Client("http://127.0.0.1:" + std::to_string(port_)); }
  Server& server() { return *server_; }
  std::atomic<bool> client_left_{false};
  std::atomic<bool> accepted_work_ran_{false};
  // Holding this from a test makes /gated look busy.
  std::mutex gate_;
  std::atomic<int> admissions_asked_{0};

 private:
  Router router_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpServer, AnswersAndMapsErrors) {
  TestServer s;
  auto c = s.client();
  // Both spellings of a space are covered: "%20" and, in a query, "+".
  auto hello = c.get("/hello?q=a%20b+c");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.json()["q"], "a b c");
  EXPECT_EQ(*hello.header("Content-Type"), "application/json");

  auto boom = c.get("/boom");
  EXPECT_EQ(boom.status, 500);
  // The exception text "kaput" must not reach the client. No map_error is set here, so the plain
  // 500 applies.
  EXPECT_EQ(boom.body, "Internal Server Error");

  auto refuse = c.get("/refuse");
  EXPECT_EQ(refuse.status, 409);
  EXPECT_EQ(refuse.json(), (testing::Json{{"detail", "nope"}}));

  EXPECT_EQ(c.get("/missing").status, 404);
  // The path exists for GET alone, hence 405 and not 404.
  EXPECT_EQ(c.post("/hello", "").status, 405);
  auto spec = c.get("/openapi.json");
  EXPECT_EQ(spec.status, 200);
  EXPECT_EQ(spec.json()["info"]["title"], "KESTO");
}

// Sends both requests in a single write, so the second may already sit in the server's read buffer
// while the first is answered. Bytes read ahead must be kept for the next request, or the second
// answer would never come.
TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  std::string two =
      "GET /hello?q=1 HTTP/1.1\r\n" + host + "\r\nGET /hello?q=2 HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string got;
  char buf[4096];
  while (got.find("\"q\":\"2\"") == std::string::npos) {
    // The poll limit turns a missing answer into a failure after five seconds; a bare recv would
    // hang the test.
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << got;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("\"q\":\"1\""), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, BodyLimitIsExactAndAnswered413) {
  TestServer s;
  auto c = s.client();
  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  auto at_limit = c.post("/small", std::string(1000, 'x'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.json()["n"], 1000);
  auto over = c.post("/small", std::string(1001, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["detail"], "too big");

  // Refused from the header alone, the answer still carries the cross-origin headers an allowed
  // page needs to read it, and a foreign page still gets the loopback refusal.
  auto from_page = c.post("/small", std::string(5000, 'x'), {{"Origin", "kesto://localhost"}});
  EXPECT_EQ(from_page.status, 413);
  EXPECT_EQ(from_page.json()["detail"], "too big");
  EXPECT_EQ(from_page.header("Access-Control-Allow-Origin"), "kesto://localhost");
  // The body is oversize here too, but the guard runs first inside too_large, so 403 wins over
  // 413.
  auto foreign = c.post("/small", std::string(5000, 'x'), {{"Origin", "https://evil.test"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());
}

// A route that runs one request at a time admits the next one before reading its body; a body
// over the limit is refused from the header at once, without waiting for the admission.
TEST(HttpServer, AdmissionIsTakenBeforeTheBodyAndOversizeIsNotQueued) {
  TestServer s;
  // Taken before the client thread starts, so its request is certain to find the gate closed.
  std::unique_lock busy(s.gate_);  // a request of the route is running
  std::atomic<long> status{0};
  std::string answer;
  std::thread waiting([&] {
    auto r = s.client().post("/gated", std::string(3u << 20, 'x'));
    // A plain string is enough: the main thread reads it only after join, which orders the two
    // accesses.
    answer = r.body;
    status = r.status;
  });
  while (s.admissions_asked_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One byte above the 4 MiB limit. This call returns while the gate is still locked, which shows
  // that the refusal did not wait for it.
  auto over = s.client().post("/gated", std::string((4u << 20) + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["detail"], "too big");
  EXPECT_EQ(s.admissions_asked_.load(), 1) << "an oversize body must not queue for the admission";
  EXPECT_EQ(status.load(), 0) << "the waiting request must not be served while the route is busy";
  busy.unlock();
  waiting.join();
  EXPECT_EQ(status.load(), 200);
  // 3 MiB is 3145728 bytes; "admitted" shows that the handler ran with the admission still in the
  // request.
  EXPECT_EQ(answer, R"({"n":3145728,"admitted":true})");
}

TEST(HttpServer, AcceptedWorkRunsWhenTheAnswerCannotBeWritten) {
  TestServer s;
  EXPECT_ANY_THROW(s.client().post("/accept", "")) << "the answer is cut short";
  // The client can see the broken answer before after_sent has run on the server's thread, so the
  // flag is polled for up to two seconds.
  for (int i = 0; i < 200 && !s.accepted_work_ran_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(s.accepted_work_ran_);
}

TEST(HttpServer, MultipartHandlesA100MegabyteFilePart) {
  TestServer s;
  Upload up;
  up.filename = "genome.txt";
  // 100 MiB of data under a 110 MiB limit leaves room for the multipart boundaries and part
  // headers, which count as body too.
  up.data.assign(100u << 20, 'A');
  // Marks the tail, so a part cut short or with boundary bytes left on it would show in "last".
  up.data.replace(up.data.size() - 3, 3, "END");
  auto r = s.client().upload("/upload", up);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["bytes"], 100u << 20);
  EXPECT_EQ(r.json()["filename"], "genome.txt");
  EXPECT_EQ(r.json()["last"], "END");

  auto missing = s.client().post("/upload", "plain body");
  EXPECT_EQ(missing.status, 422);
  // The first listed error must point at the missing part by its place in the body.
  EXPECT_EQ(missing.json()["detail"][0]["loc"], testing::Json::parse(R"(["body","file"])"));
}

TEST(HttpServer, ServerSentEventsAndVanishedClient) {
  TestServer s;
  auto r = s.client().get("/events");
  EXPECT_EQ(r.status, 200);
  // rfind from position 0 is a prefix test, so the charset after the media type does not matter.
  EXPECT_EQ(r.header("Content-Type")->rfind("text/event-stream", 0), 0u);
  // Compared byte for byte: keys keep their insertion order, and a blank line closes each event.
  EXPECT_EQ(r.body,
            "data: {\"type\":\"delta\",\"n\":0}\n\ndata: {\"type\":\"delta\",\"n\":1}\n\n"
            "data: {\"type\":\"delta\",\"n\":2}\n\n");

  // The client reads the first event and goes away; the producer must notice long before its
  // five seconds are up.
  auto c = s.client();
  // Returning false from the callback drops the connection after the first piece.
  c.stream("GET", "/forever", "", {}, [](const std::string&) { return false; });
  // Waits two seconds at most, well short of the producer's five, so a loop that simply ran out
  // cannot pass for a noticed departure.
  for (int i = 0; i < 200 && !s.client_left_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(s.client_left_);
}

TEST(HttpServer, WebSocketEcho) {
  TestServer s;
  WsClient ws(s.port(), "/echo");
  ws.send_text("hello");
  EXPECT_EQ(ws.read(), "echo:hello");
  // More than 65535 bytes, beyond what a 16-bit WebSocket frame length can hold. The echo adds the
  // five characters of "echo:", giving 70005.
  ws.send_text(std::string(70000, 'z'));
  auto big = ws.read();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 70005u);
  ws.close();
  EXPECT_EQ(testing::websocket_refusal_status(s.port(), "/nope", {}), 404);
  // The path is valid this time, so the 403 comes from the origin check made before the upgrade.
  EXPECT_EQ(testing::websocket_refusal_status(s.port(), "/echo", {{"Origin", "https://evil.test"}}),
            403);
}

TEST(HttpServer, CrossOriginRuleAndLoopbackGuard) {
  TestServer s;
  auto c = s.client();
  auto allowed = c.get("/hello", {{"Origin", "kesto://localhost"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "kesto://localhost");
  EXPECT_FALSE(allowed.header("Access-Control-Allow-Credentials").has_value());

  // Asks about POST on a path that has only GET: a preflight is answered before routing, so it
  // still succeeds.
  auto preflight = c.request("OPTIONS", "/hello", "",
                             {{"Origin", "kesto://localhost"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type,x-custom"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "kesto://localhost");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type,x-custom");
  EXPECT_NE(preflight.header("Access-Control-Allow-Methods")->find("POST"), std::string::npos);
  EXPECT_FALSE(preflight.header("Access-Control-Allow-Credentials").has_value());

  auto foreign = c.get("/hello", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());
  // A text/plain POST is sent by browsers without a preflight, so the server must refuse the
  // request itself; withholding the cross-origin headers would only hide the answer after the
  // handler had run.
  auto foreign_simple_post =
      c.post("/small", "x", {{"Origin", "https://evil.test"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(foreign_simple_post.status, 403);

  // Three Host cases: a foreign name with the right port, a loopback name with the right port, and
  // a loopback name with the wrong port.
  EXPECT_EQ(c.get("/hello", {{"Host", "evil.test:" + std::to_string(s.port())}}).status, 403);
  EXPECT_EQ(c.get("/hello", {{"Host", "localhost:" + std::to_string(s.port())}}).status, 200);
  EXPECT_EQ(c.get("/hello", {{"Host", "127.0.0.1:1"}}).status, 403);
}

TEST(HttpServer, HostedModeAllowsAnyOriginWithoutGuard) {
  TestServer s(/*hosted=*/true);
  // Both headers would be refused in loopback mode; here the answer carries the wildcard instead
  // of echoing the origin.
  auto r = s.client().get("/hello", {{"Origin", "https://app.example"}, {"Host", "api.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

TEST(HttpServer, StopClosesIdleConnectionsPromptly) {
  // Idle keep-alive connections would only end by their own time-out after a minute, and a request
  // still running may hold the stop for the ten-second drain limit.
  auto s = std::make_unique<TestServer>(
      false, ServerOptions{.idle_timeout_ms = 60000, .drain_timeout_ms = 10000});
  kesto::testing::IdleConnection idle(s->port(), "/hello");
  auto start = std::chrono::steady_clock::now();
  s.reset();  // stop + join
  // An idle connection is closed at once, not waited for like a busy one: the stop ends well
  // within the drain limit. The figure itself is benchmarked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Checks the client's end as well, since a quick stop alone would not show that the connection
  // was closed.
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace kesto::http
