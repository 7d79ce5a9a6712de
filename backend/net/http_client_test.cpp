#include "net/http_client.h"

#include <gtest/gtest.h>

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
  req.query = {{"titles", "Rs429358"}, {"q", "a b&c=d/é"}};
  req.headers = {{"Accept", "application/json"}};
  auto res = client.request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}");
  EXPECT_EQ(res.header("content-type"), "application/json");
  auto got = s.requests().at(0);
  EXPECT_EQ(got.query_param("q"), "a b&c=d/é");
  EXPECT_EQ(got.target.find(' '), std::string::npos);
  EXPECT_EQ(got.header("User-Agent"), "KESTO/0.1 (test)");
  EXPECT_EQ(got.header("Accept"), "application/json");

  s.on("GET", "/missing", [](const auto&) { return StandinResponse::text("gone", 404); });
  req.url = s.base_url() + "/missing";
  req.query.clear();
  auto not_found = client.request(req);
  EXPECT_EQ(not_found.status, 404);
  EXPECT_THROW(raise_for_status(not_found), HttpStatusError);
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
    client.request({.url = s.base_url() + "/slow", .timeout = std::chrono::milliseconds(200)});
    FAIL() << "no time-out";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.timed_out);
  }
  EXPECT_THROW(client.request({.url = "http://127.0.0.1:1/"}), NetError);
  client.close();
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
  EXPECT_THROW(client.stream({.url = s.base_url() + "/cut"}, [&](std::string_view c) {
    seen += c;
    return true;
  }), NetError);
  EXPECT_EQ(seen, "data: a\n\n");
}

TEST(HttpClient, MultipartUpload) {
  StandinServer s;
  s.on("POST", "/transcribe", [](const auto&) { return StandinResponse::json({{"text", "hi"}}); });
  HttpClient client;
  HttpRequest req{.method = "POST", .url = s.base_url() + "/transcribe"};
  req.form_fields = {{"language", "en"}};
  req.files = {{.name = "audio_file", .filename = "a.wav", .content_type = "audio/wav", .data = std::string("RIFF\0\1", 6)}};
  auto res = client.request(req);
  EXPECT_EQ(res.status, 200);
  auto got = s.requests().at(0);
  EXPECT_NE(got.header("Content-Type")->find("multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(got.body.find("name=\"audio_file\"; filename=\"a.wav\""), std::string::npos);
  EXPECT_NE(got.body.find(std::string("RIFF\0\1", 6)), std::string::npos);
  EXPECT_NE(got.body.find("name=\"language\"\r\n\r\nen"), std::string::npos);
}

}  // namespace
}  // namespace kesto::net
