// The sidecar as a process: announcement, parent watch, signals, start failures, hardening.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client.h"
#include "sidecar.h"
#include "standin.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Every sidecar started by this test program must end cleanly and print no sanitizer report; the
// check runs when its Sidecar object goes away, inside the test that started it.
const bool g_failures_reported = [] {
  Sidecar::failure_reporter() = [](const std::string& what) { ADD_FAILURE() << what; };
  return true;
}();

TEST(Process, AnnouncesItsPortFirstAndWritesNothingElseToStdout) {
  Sidecar s;
  std::string out = s.stdout_text();
  EXPECT_EQ(out, "KESTO_PORT=" + std::to_string(s.port()) + "\n");
  Client c(s.base_url());
  auto health = c.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"service":"kesto"})");
  c.get("/nowhere");
  c.get("/boom?x=rs1");
  s.stop();
  EXPECT_EQ(s.stdout_text(), out);
  // The data directory tree exists after start, owner-only.
  for (const char* sub : {"", "cache", "logs"}) {
    auto dir = s.data_dir() / sub;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
}

// A stand-in for the desktop shell: a child process that waits until it is killed.
struct FakeParent {
  FakeParent() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      _exit(0);
    }
  }
  ~FakeParent() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
};

TEST(Process, StopsGracefullyWhenTheWatchedParentIsGone) {
  FakeParent parent;
  Sidecar s({.env = {{"KESTO_PARENT_PID", std::to_string(parent.pid)}}});
  ASSERT_TRUE(s.wait_for_stderr("parent.watching", std::chrono::seconds(10))) << s.stderr_text();
  EXPECT_EQ(Client(s.base_url()).get("/health").status, 200)
      << "a live parent keeps the service running";
  parent.end();
  // How soon it notices is a figure of the start-up benchmark; here it only has to stop, and
  // cleanly.
  auto status = s.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the parent ended";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(s.stderr_text().find("service.stopped"), std::string::npos) << s.stderr_text();
}

// A browser keeps its connection open after an answer. SIGTERM closes such an idle connection at
// once instead of waiting for it like a request still running (up to the ten-second drain limit):
// the process is gone well within that limit, cleanly.
TEST(Process, StopWithAnIdleKeepAliveConnectionOpenEndsWithinTheDrainLimit) {
  Sidecar s;
  IdleConnection idle(s.port());
  const auto t0 = std::chrono::steady_clock::now();
  s.signal(SIGTERM);
  auto status = s.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.stderr_text();
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(1)));
}

TEST(Process, MalformedParentPidStartsNoWatch) {
  for (const char* value : {"12a", "0", "99999999999"}) {
    Sidecar s({.env = {{"KESTO_PARENT_PID", value}}});
    EXPECT_TRUE(s.wait_for_stderr("parent.watch_refused", std::chrono::seconds(10))) << value;
    EXPECT_EQ(s.stderr_text().find("parent.watching"), std::string::npos) << value;
    EXPECT_EQ(Client(s.base_url()).get("/health").status, 200) << value;
  }
}

// SIGTERM while a knowledge request waits on a source that does not answer and an upload is still
// sending its body: the stop sequence ends both (the outgoing request is cancelled, the upload's
// connection closed) and the process exits cleanly, with no thread left touching the server.
TEST(Process, StopEndsRequestsStillInFlightAndExitsCleanly) {
  StandinServer wiki;
  wiki.on("GET", "/w/api.php", [](const RecordedRequest&) {
    StandinResponse r = StandinResponse::json({{"error", {{"code", "missingtitle"}}}});
    r.delay = std::chrono::minutes(5);
    return r;
  });
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"}}});
  std::atomic<long> fetch_status{-1};
  std::thread fetch([&] {
    try {
      fetch_status =
          Client(s.base_url()).post_json("/enrich/snpedia", {{"rsid", "rs429358"}}).status;
    } catch (const std::exception&) {
      fetch_status = 0;  // the connection was closed without an answer
    }
  });
  ASSERT_TRUE(wiki.wait_for_requests(1, std::chrono::seconds(20)));

  // Half of a 1 MB upload, sent by hand so that the rest never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string head =
      "POST /upload/genome HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"g.txt\"\r\n\r\n";
  head += std::string(512 * 1024, '#');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));

  s.signal(SIGTERM);
  auto status = s.wait_exit(std::chrono::seconds(60));
  ::close(fd);
  fetch.join();
  ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << s.stderr_text();
  EXPECT_NE(s.stderr_text().find("service.stopped"), std::string::npos) << s.stderr_text();
  EXPECT_EQ(s.stderr_text().find("service.requests_still_running"), std::string::npos)
      << s.stderr_text();
  EXPECT_NE(fetch_status.load(), 200);
  EXPECT_TRUE(wiki.wait_for_disconnects(1, std::chrono::seconds(10)))
      << "the outgoing request was not cancelled";
}

// A local store file that cannot be opened does not stop the service: it starts, says what is
// wrong on every data route and the store probe, and leaves the file alone.
TEST(Process, UnopenableStoreAtStartIsReportedNotFatal) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".kesto");
  const auto db = home.path() / ".kesto" / "db.sqlite";
  const std::string garbage(8192, 'x');
  {
    std::ofstream out(db, std::ios::binary);
    out << garbage;
  }
  Sidecar s({.home = home.path()});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/health").status, 200);
  for (const char* path : {"/health/db", "/summary", "/variants?limit=5", "/genes"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 503) << path << " " << r.body;
    EXPECT_NE(
        r.json()["detail"].get<std::string>().find("KESTO could not open your genome store: "),
        std::string::npos)
        << path << " " << r.body;
  }
  // The chat refuses before its stream with the same answer.
  auto chat = c.post_json("/chat", {{"message", "What is my APOE genotype?"}});
  EXPECT_EQ(chat.status, 503) << chat.body;
  EXPECT_NE(chat.body.find("KESTO could not open your genome store: "), std::string::npos)
      << chat.body;
  EXPECT_NE(s.stderr_text().find("store.open_failed"), std::string::npos);
  s.stop();
  std::ifstream in(db, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, garbage) << "the file must be left as it was";
}

TEST(Process, SigtermRunsTheStopSequence) {
  Sidecar s;
  s.signal(SIGTERM);
  auto status = s.wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(s.stderr_text().find("service.stopped"), std::string::npos);
}

TEST(Process, UnconvertibleSettingPreventsTheStart) {
  Sidecar s({.env = {{"KESTO_STT_WINDOW_SECONDS", "abc"}}, .wait_for_port = false});
  auto status = s.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(s.stdout_text(), "");
  EXPECT_NE(s.stderr_text().find("stt_window_seconds"), std::string::npos) << s.stderr_text();
}

TEST(Process, CrossOriginRuleInLocalMode) {
  Sidecar s({.env = {{"KESTO_CORS_EXTRA_ORIGINS", R"(["http://extra.test"])"}}});
  Client c(s.base_url());
  for (const char* origin : {"kesto://localhost", "https://kesto.localhost", "http://extra.test"}) {
    auto r = c.get("/health", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
  // The UI's development server is no origin of a built service unless a setting says so.
  for (const char* origin :
       {"https://evil.test", "http://localhost:5173", "http://127.0.0.1:5173"}) {
    auto foreign = c.get("/health", {{"Origin", origin}});
    EXPECT_EQ(foreign.status, 403) << origin;
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_EQ(c.get("/health", {{"Host", "rebound.evil.test:" + std::to_string(s.port())}}).status,
            403);

  Sidecar dev({.env = {{"KESTO_DEV_UI_SERVER", "1"}}});
  for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:5173"}) {
    auto r = Client(dev.base_url()).get("/health", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
}

// Requests a browser page could forge, or that no client may send, against the routes that change
// the store, the lock and the settings: each is refused and changes nothing.
TEST(Process, LoopbackEdgesAreRefusedWithoutSideEffects) {
  Sidecar s;
  Client c(s.base_url());
  ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", "horse battery"}}).status, 200);
  const std::string port = std::to_string(s.port());
  struct Edge {
    const char* name;
    std::string headers;  // the header lines besides Content-Type and Content-Length
    long status;
  };
  const std::vector<Edge> edges = {
      {"no Host", "", 400},
      {"opaque origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"foreign origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 403},
      {"rebound name", "Host: rebound.evil.test:" + port + "\r\n", 403},
      {"loopback name on another port", "Host: 127.0.0.1:1\r\n", 403},
  };
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"/auth/lock", ""},
      {"/upload/reference?sex=female", ""},
      {"/settings", R"({"provider":"openai"})"}};
  for (const auto& edge : edges) {
    for (const auto& [path, body] : changes) {
      std::string request =
          "POST " + path + " HTTP/1.1\r\n" + edge.headers +
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      EXPECT_EQ(raw_status(s.port(), request), edge.status) << edge.name << " " << path;
    }
  }
  EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], false) << "the store was locked";
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 0) << "a genome was loaded";
  EXPECT_EQ(c.get("/settings").json()["provider"], "local") << "the provider changed";

  // The IPv6 loopback name is this machine too, and the page's own origin is served.
  const std::string lock =
      "POST /auth/lock HTTP/1.1\r\nHost: [::1]:" + port +
      "\r\nOrigin: kesto://localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw_status(s.port(), lock), 200);
  EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
}

TEST(Process, HostedIdentityAllowsAnyOrigin) {
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", "test-secret"}}});
  auto r = Client(s.base_url()).get("/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

TEST(Process, ApiDescription) {
  Sidecar s;
  auto doc = Client(s.base_url()).get("/openapi.json").json();
  EXPECT_EQ(doc["info"]["title"], "KESTO");
  EXPECT_EQ(doc["info"]["version"], "0.9.0");
  EXPECT_EQ(doc["info"]["description"], "DNA insights — BYO LLM key.");
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"auth", "system", "demo", "upload", "variants", "chat",
                                            "settings", "genes", "tags", "enrich", "admin", "voice",
                                            "local-ai"}));
}

}  // namespace
}  // namespace kesto::testing

namespace kesto::testing {
namespace {

TEST(Process, FailingDatabaseBringUpPrintsTheBannerAndNeverServes) {
  Sidecar s({.env = {{"DATABASE_URL", "postgresql://kesto@127.0.0.1:1/unreachable"}},
             .wait_for_health = false});
  auto status = s.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the service kept running";
  EXPECT_NE(WEXITSTATUS(*status), 0);
  std::string err = s.stderr_text();
  EXPECT_NE(err.find(std::string(60, '=') + "\nSTARTUP ERROR — lifespan raised:\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cannot connect to PostgreSQL"), std::string::npos) << err;
  EXPECT_THROW(Client(s.base_url()).get("/health"), std::runtime_error);
}

TEST(Process, StoreProbeAnswersWhileOpen) {
  Sidecar s;
  Client c(s.base_url());
  auto db = c.get("/health/db");
  EXPECT_EQ(db.status, 200);
  EXPECT_EQ(db.body, R"({"ok":true,"db":"ok"})");
  EXPECT_TRUE(std::filesystem::exists(s.data_dir() / "db.sqlite"));
}

}  // namespace
}  // namespace kesto::testing
