/*
 * Drives HttpClient and stream_request against a StandinServer that each test sets up for itself.
 * A test registers handlers by method and path, points requests at base_url(), and checks what the
 * client handed back and, in some tests, what the server recorded. Trouble on the wire is scripted
 * through the answer's delay, chunk_delay and cut_after. Time passes for real here, so the gap
 * between a scripted pause and the limit under test is what gives the timing tests their meaning.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "standin.h"

namespace kesto::net {
namespace {

using standins::StandinResponse;
using standins::StandinServer;

TEST(HttpClient, QueryEscapingHeadersAndStatus) {
  StandinServer s;
  s.on("GET", "/api.php", [](const auto&) { return StandinResponse::json({{"ok", true}}); });
  HttpClient client("KESTO/0.1 (test)");
  HttpRequest req;
  req.url = s.base_url() + "/api.php";
  // The second value holds characters that mean something in a URL: a raw "&" would end the
  // parameter and leave q as "a b".
  req.query = {{"titles", "Rs429358"}, {"q", "a b&c=d/é"}};
  req.headers = {{"Accept", "application/json"}};
  auto res = client.request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}");
  EXPECT_EQ(res.header("content-type"), "application/json");
  auto got = s.requests().at(0);
  EXPECT_EQ(got.query_param("q"), "a b&c=d/é");
  // A request line is split at its spaces, so the target as sent must not hold a raw one.
  EXPECT_EQ(got.target.find(' '), std::string::npos);
  EXPECT_EQ(got.header("User-Agent"), "KESTO/0.1 (test)");
  EXPECT_EQ(got.header("Accept"), "application/json");

  s.on("GET", "/missing", [](const auto&) { return StandinResponse::text("gone", 404); });
  req.url = s.base_url() + "/missing";
  // The request object is reused, and its old query would otherwise be appended to the new url as
  // well.
  req.query.clear();
  auto not_found = client.request(req);
  EXPECT_EQ(not_found.status, 404);
  // The 404 came back from request() as a plain answer; only this helper turns it into an
  // exception.
  EXPECT_THROW(raise_for_status(not_found), HttpStatusError);
}

// The one rule of a streamed request: 2xx streams, any other status keeps its body (up to 64 KiB)
// and streams nothing; a failing answer cut while its body came still tells its status.
TEST(HttpClient, StreamedRequestKeepsTheBodyOfABadStatus) {
  StandinServer s;
  s.on("POST", "/created", [](const auto&) { return StandinResponse::text("made", 201); });
  s.on("POST", "/moved", [](const auto&) { return StandinResponse::text("elsewhere", 302); });
  // 100 KiB is more than the limit, so 65536 of the 102400 bytes must be kept.
  s.on("POST", "/refused",
       [](const auto&) { return StandinResponse::text(std::string(100 * 1024, 'x'), 503); });
  s.on("POST", "/cut", [](const auto&) {
    StandinResponse r = StandinResponse::text("", 500);
    r.chunks = {"{\"error\":", "\"half"};
    // Lets the first chunk out and drops the connection before the second, so the kept body below
    // ends after the colon.
    r.cut_after = 1;
    return r;
  });
  HttpClient client;
  struct Case {
    const char* path;
    long status;
    std::string streamed;
    std::size_t kept;
  } cases[] = {
      {"/created", 201, "made", 0},
      {"/moved", 302, "", 9},
      {"/refused", 503, "", ERROR_BODY_LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string streamed;
    // Redirects are off so that the 302 itself is the final answer; its body "elsewhere" gives the
    // 9 kept bytes in the table.
    HttpRequest req{.method = "POST", .url = s.base_url() + c.path, .follow_redirects = false};
    const StreamedAnswer answer = stream_request(client, req, [&](std::string_view chunk) {
      // Runs for good answers only, so `streamed` must still be empty after the 302 and the 503.
      streamed.append(chunk);
      return true;
    });
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.good(), good_status(c.status));
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(answer.error_body.size(), c.kept);
  }
  try {
    stream_request(client, {.method = "POST", .url = s.base_url() + "/cut"},
                   [](std::string_view) { return true; });
    ADD_FAILURE() << "a cut answer must fail";
  } catch (const StreamFailed& e) {
    // The failure carries the partial answer, so the status and the bytes before the cut outlive
    // the exception.
    EXPECT_EQ(e.answer.status, 500);
    EXPECT_EQ(e.answer.error_body, "{\"error\":");
  }
}

TEST(HttpClient, FollowsRedirects) {
  StandinServer s;
  s.on("GET", "/old", [&](const auto&) {
    StandinResponse r = StandinResponse::text("", 302);
    r.headers.emplace_back("Location", s.base_url() + "/new");
    return r;
  });
  s.on("GET", "/new", [](const auto&) { return StandinResponse::text("arrived"); });
  HttpClient client;
  auto res = client.request({.url = s.base_url() + "/old"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "arrived");
}

TEST(HttpClient, TimeOutAndRefusedConnectionAreNetErrors) {
  StandinServer s;
  s.on("GET", "/slow", [](const auto&) {
    StandinResponse r = StandinResponse::text("late");
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  HttpClient client;
  try {
    // The cap of 200 ms runs out long before the answer, which is held back for 1500 ms.
    client.request({.url = s.base_url() + "/slow", .timeout = std::chrono::milliseconds(200)});
    FAIL() << "no time-out";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.timed_out);
  }
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once.
  EXPECT_THROW(client.request({.url = "http://127.0.0.1:1/"}), NetError);
  client.close();
  // This request keeps the default 30 s cap, which the 1.5 s answer would meet; the failure
  // therefore comes from close(), not from a time-out.
  EXPECT_THROW(client.request({.url = s.base_url() + "/slow"}), NetError);
}

TEST(HttpClient, StreamsChunksAndStopsEarly) {
  StandinServer s;
  s.on("POST", "/stream", [](const auto&) {
    StandinResponse r = StandinResponse::sse({"one", "two", "three", "four"});
    r.chunk_delay = std::chrono::milliseconds(20);
    return r;
  });
  HttpClient client;
  std::string seen;
  long status_seen = 0;
  auto result = client.stream(
      {.method = "POST", .url = s.base_url() + "/stream", .body = "{}"},
      [&](std::string_view chunk) {
        seen += chunk;
        // Searches all the text so far, not just the chunk, so the match does not depend on how
        // the transfer splits the events.
        return seen.find("two") == std::string::npos;
      },
      [&](long status, const HeaderList&) {
        status_seen = status;
        return true;
      });
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(seen.find("three"), std::string::npos);
}

TEST(HttpClient, StreamCutShortIsAnError) {
  StandinServer s;
  s.on("GET", "/cut", [](const auto&) {
    StandinResponse r = StandinResponse::sse({"a", "b", "c"});
    r.cut_after = 1;
    return r;
  });
  HttpClient client;
  std::string seen;
  EXPECT_THROW(client.stream({.url = s.base_url() + "/cut"},
                             [&](std::string_view c) {
                               seen += c;
                               return true;
                             }),
               NetError);
  // What arrived before the cut has already reached the callback; the error comes after it, not in
  // its place.
  EXPECT_EQ(seen, "data: a\n\n");
}

// A stream that keeps delivering runs past any whole-transfer cap; one that goes quiet for longer
// than the idle time-out fails as a time-out.
TEST(HttpClient, IdleTimeOutInsteadOfTransferCap) {
  StandinServer s;
  s.on("GET", "/steady", [](const auto&) {
    StandinResponse r = StandinResponse::sse({"a", "b", "c", "d"});
    r.chunk_delay = std::chrono::milliseconds(300);
    return r;
  });
  s.on("GET", "/stall", [](const auto&) {
    StandinResponse r = StandinResponse::sse({"a", "b"});
    r.chunk_delay = std::chrono::milliseconds(4000);
    return r;
  });
  HttpClient client;
  std::string seen;
  auto collect = [&](std::string_view c) {
    seen += c;
    return true;
  };
  // Three pauses of 300 ms between four events make about 900 ms, past the 500 ms `timeout`, while
  // each pause stays well under the idle limit. The stream can only finish if `idle_timeout`
  // replaces the cap.
  HttpRequest steady{.url = s.base_url() + "/steady",
                     .timeout = std::chrono::milliseconds(500),
                     .idle_timeout = std::chrono::milliseconds(2000)};
  auto result = client.stream(steady, collect);
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.stopped_early);
  EXPECT_NE(seen.find("data: d"), std::string::npos)
      << "the whole stream arrived past the 500 ms cap";

  // `collect` appends to this same string, so the first stream's text has to go before the second
  // check.
  seen.clear();
  HttpRequest stall{.url = s.base_url() + "/stall",
                    .idle_timeout = std::chrono::milliseconds(1000)};
  try {
    client.stream(stall, collect);
    FAIL() << "a stalled stream must fail";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.timed_out) << e.what();
  }
  EXPECT_EQ(seen, "data: a\n\n");
}

// A relay whose own client has gone lets go of its upstream even while the upstream sends nothing.
TEST(HttpClient, CancelledStreamLetsGoOfASilentUpstream) {
  StandinServer s;
  s.on("GET", "/silent", [](const auto&) {
    StandinResponse r = StandinResponse::sse({"first", "never"});
    r.chunk_delay = std::chrono::milliseconds(30000);
    return r;
  });
  HttpClient client;
  std::atomic<bool> gone{false};
  // The server's pause is 30 s and the idle limit 60 s, so a return within 10 s can only come from
  // polling the predicate while nothing arrives.
  HttpRequest req{.url = s.base_url() + "/silent",
                  .idle_timeout = std::chrono::milliseconds(60000),
                  .cancelled = [&] { return gone.load(); }};
  auto started = std::chrono::steady_clock::now();
  auto result = client.stream(req, [&](std::string_view) {
    gone = true;  // the downstream client leaves after the first piece
    return true;
  });
  EXPECT_TRUE(result.stopped_early);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // close() ends a transfer that is still running.
  std::thread closer([&] {
    // Waits for two because the first stream's request is already counted; close() then hits a
    // transfer that has reached the server.
    s.wait_for_requests(2, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.close();
  });
  // With no predicate set, close() is what ends this one, and it shows as a NetError where the
  // predicate gave stopped_early.
  HttpRequest plain{.url = s.base_url() + "/silent",
                    .idle_timeout = std::chrono::milliseconds(60000)};
  try {
    client.stream(plain, [](std::string_view) { return true; });
    // Records the failure and carries on. FAIL() would return from the test and destroy `closer`
    // unjoined, which terminates the program.
    ADD_FAILURE() << "close() must end the transfer";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.cancelled) << e.what();
  }
  closer.join();
}

TEST(HttpClient, MultipartUpload) {
  StandinServer s;
  s.on("POST", "/transcribe", [](const auto&) { return StandinResponse::json({{"text", "hi"}}); });
  HttpClient client;
  HttpRequest req{.method = "POST", .url = s.base_url() + "/transcribe"};
  req.form_fields = {{"language", "en"}};
  // The explicit length of 6 keeps the zero byte and the byte after it; built from the bare
  // literal, the string would end at "RIFF".
  req.files = {{.name = "audio_file",
                .filename = "a.wav",
                .content_type = "audio/wav",
                .data = std::string("RIFF\0\1", 6)}};
  auto res = client.request(req);
  EXPECT_EQ(res.status, 200);
  auto got = s.requests().at(0);
  EXPECT_NE(got.header("Content-Type")->find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(got.body.find("name=\"audio_file\"; filename=\"a.wav\""), std::string::npos);
  EXPECT_NE(got.body.find(std::string("RIFF\0\1", 6)), std::string::npos);
  // A blank line parts a field's headers from its value, so this match ties "en" to the right
  // field.
  EXPECT_NE(got.body.find("name=\"language\"\r\n\r\nen"), std::string::npos);
}

}  // namespace
}  // namespace kesto::net
