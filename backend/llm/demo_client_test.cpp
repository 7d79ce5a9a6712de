#include "llm/demo_client.h"

#include <gtest/gtest.h>

#include "event_text.h"

#include <climits>

#include "net/readers.h"
#include "standin.h"

namespace kesto::llm {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// A key in the form the distribution uses: 64 hexadecimal digits, used as text.
const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The word "null" stands in for an absent stop reason, as in "done:null:-", where the "-" marks
// absent usage.
std::string describe(const LLMEvent& e) {
  return describe_event(e, "null");
}

// A failed turn can fill both fields: events delivered before the throw stay in `events`. An empty
// `failure` means that the call returned normally.
struct Turn {
  std::vector<std::string> events;
  std::optional<std::string> failure;
};

// The sink accepts every event, so a turn run here is never stopped by its receiver. Only LLMError
// is caught; another exception type escapes and fails the test.
Turn run_turn(DemoLLMClient& client,
              const Json& messages = Json::array({{{"role", "user"}, {"content", "hi"}}}),
              TurnOptions options = {}) {
  Turn t;
  try {
    client.stream_with_tools(
        "sys", messages, Json::array(),
        [&](const LLMEvent& e) {
          t.events.push_back(describe(e));
          return true;
        },
        options);
  } catch (const LLMError& e) {
    t.failure = e.what();
  }
  return t;
}

// The blank line after each object ends the event in the stream format. The reader meets it as a
// line without "data:" and skips it.
std::string sse(const std::vector<Json>& events) {
  std::string body;
  for (const auto& e : events) body += "data: " + e.dump() + "\n\n";
  return body;
}

TEST(DemoSignature, SignsTimestampColonCountWithTheKeyText) {
  EXPECT_EQ(demo_signed_text(1700000000, 3), "1700000000:3");
  // openssl dgst -sha256 -hmac <key text> over "1700000000:3"; keyed with the bytes the hex
  // digits encode it would be ccab4266...
  EXPECT_EQ(demo_signature(KEY, 1700000000, 3),
            "f549c20beb563c76f5598c910c381d982d5cf9ce1134e1f779b2ffa088bddd6e");
  const std::string good = demo_signature(KEY, 1700000000, 3);
  std::string flipped = good;
  // The digit at index 10 is '5' and becomes '0'. The conditional makes sure that the text changes
  // whatever digit stands there.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(demo_signature_matches(KEY, 1700000000, 3, good));
  // The flipped and upper-case texts have the right length and so reach the byte comparison, where
  // case counts. The texts of 63, 0 and 65 characters are refused on length alone.
  for (const std::string& bad : {flipped, upper, good.substr(0, 63), std::string(), good + "0"})
    EXPECT_FALSE(demo_signature_matches(KEY, 1700000000, 3, bad)) << bad;
  EXPECT_FALSE(demo_signature_matches(KEY, 1700000000, 4, good)) << "the count is signed";
  EXPECT_FALSE(demo_signature_matches(KEY, 1700000001, 3, good));
}

TEST(DemoSignature, TimestampWindowIsSixtySecondsInclusive) {
  const std::int64_t now = 1700000000;
  // The window runs from 1699999940 to 1700000060, both ends included. The int64 extremes are
  // there because `now - ts` would overflow for INT64_MIN, so the check has to compare against
  // bounds taken from `now`.
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {now, true},           {now - 60, true},
      {now + 60, true},      {now - 61, false},
      {now + 61, false},     {0, false},
      {-1, false},           {INT64_MIN, false},
      {INT64_MAX, false},    {INT64_MIN + 1, false},
      {INT64_MAX - 1, false}};
  for (const auto& [ts, fresh] : cases) EXPECT_EQ(demo_timestamp_fresh(now, ts), fresh) << ts;
}

TEST(DemoStreamReader, ReadsKindEventsAndSkipsTheRest) {
  std::vector<std::string> seen;
  EventSink sink = [&](const LLMEvent& e) {
    seen.push_back(describe(e));
    return true;
  };
  DemoStreamReader reader(sink);
  // Lines that yield no event are skipped without ending the stream: a comment, another field, an
  // empty payload, "[DONE]", broken JSON, an unknown kind and a wrong prefix. The unknown kind has
  // no space after "data:", a form the reader accepts too. The second tool call has no arguments
  // and must still arrive, with an empty object.
  const std::vector<std::string> lines = {
      ": keep-alive",
      "event: message",
      R"(data: {"kind":"text_delta","text":"Your genotype "})",
      "data:",
      "data: [DONE]",
      "data: {not json",
      R"(data:{"kind":"something_new","x":1})",
      R"(text: {"kind":"text_delta","text":"not a data line"})",
      R"(data: {"kind":"tool_use","id":"toolu_1","name":"get_user_variants","arguments":{"rsids":["rs4680"]}})",
      R"(data: {"kind":"tool_use","id":"toolu_2","name":"lookup_snpedia"})",
      R"(data: {"kind":"turn_complete","stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":5}})",
      R"(data: {"kind":"text_delta","text":"after the end"})"};
  // The return value is ignored on purpose here: lines keep coming after turn_complete, and the
  // reader itself has to drop the last text.
  for (const auto& l : lines) reader.line(l);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"text:Your genotype ",
                                      R"(tool:toolu_1:get_user_variants:{"rsids":["rs4680"]})",
                                      "tool:toolu_2:lookup_snpedia:{}", "done:tool_use:12/5"}));
  EXPECT_TRUE(reader.complete());

  // All three readers write to `seen` through the same sink, so it is emptied before the next
  // comparison.
  seen.clear();
  // A completed reader refuses every further line, so each stream needs a reader of its own.
  DemoStreamReader second(sink);
  second.line(R"(data: {"kind":"turn_complete","stop_reason":null,"usage":null})");
  EXPECT_EQ(seen, std::vector<std::string>{"done:null:-"});

  // An error is not passed to the sink as an event; the caller has to look for it in failure()
  // once line() has returned false.
  DemoStreamReader failing(sink);
  EXPECT_FALSE(failing.line(
      R"(data: {"kind":"error","message":"Anthropic answered HTTP 529: Overloaded"})"));
  EXPECT_EQ(failing.failure(), "Anthropic answered HTTP 529: Overloaded");
}

TEST(DemoClient, SendsASignedTurnToTheEndpoint) {
  StandinServer service;
  service.on("POST", "/demo/chat", [](const RecordedRequest&) {
    StandinResponse r =
        StandinResponse::text(sse({{{"kind", "text_delta"}, {"text", "Hello"}},
                                   {{"kind", "turn_complete"},
                                    {"stop_reason", "end_turn"},
                                    {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}),
                              200, "text/event-stream");
    return r;
  });
  DemoLLMClient client(service.base_url() + "/", KEY, "claude-haiku-4-5-20251001");
  EXPECT_EQ(client.target(), service.base_url() + "/demo/chat") << "trailing slash dropped";
  EXPECT_EQ(client.model(), "claude-haiku-4-5-20251001");
  // Three messages, so the signed count is 3 in the first and third requests, while the default
  // conversation of the second has one.
  const Json messages = Json::array({{{"role", "user"}, {"content", "a"}},
                                     {{"role", "assistant"}, {"content", "b"}},
                                     {{"role", "user"}, {"content", "c"}}});
  // A limit of 4000 is above the demo cap, so 1024 must be sent.
  auto turn = run_turn(client, messages, {.max_tokens = 4000});
  EXPECT_EQ(turn.events, (std::vector<std::string>{"text:Hello", "done:end_turn:3/1"}));
  run_turn(client);                                   // no limit given: the demo default
  run_turn(client, messages, {.no_tool_use = true});  // a closing turn

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  Json body = Json::parse(requests[0].body);
  std::vector<std::string> keys;
  // The expected order is the order of insertion, not the alphabetical one, so this also checks
  // that Json keeps the order in which the body is built.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"system", "messages", "tools", "max_tokens", "ts", "sig"}))
      << "the model is not sent";
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["messages"], messages);
  const std::int64_t ts = body["ts"];
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The clock is read after three turns have run, hence the few seconds of tolerance, still well
  // inside the 60 seconds that the time window allows.
  EXPECT_LE(std::abs(now - ts), 5);
  // Recomputed from the timestamp in the body rather than from this test's clock, since a second
  // may have passed between the two.
  EXPECT_EQ(body["sig"], demo_signature(KEY, ts, 3));
  EXPECT_EQ(Json::parse(requests[1].body)["max_tokens"], 1024);
  EXPECT_EQ(Json::parse(requests[2].body)["tool_choice"], "none");
  // The signature is derived from the key, but the key's own text must not appear in a request
  // body.
  for (const auto& r : requests) EXPECT_EQ(r.body.find(KEY), std::string::npos);
}

TEST(DemoClient, StatusAndTransportFailures) {
  StandinServer service;
  // The handler reads both variables at the time of each request, so one server can play every
  // case below.
  int status = 0;
  std::string error_body;
  service.on("POST", "/demo/chat", [&](const RecordedRequest&) {
    return StandinResponse::text(error_body, status, "application/json");
  });
  DemoLLMClient client(service.base_url(), KEY, "m");
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> events;
    std::optional<std::string> failure;
  };
  // The first two statuses end the turn normally with a text and no usage, and the error body is
  // not shown. The other two deliver no events and throw, with the service's `detail` after the
  // status.
  const std::vector<Case> cases = {
      {429,
       R"({"detail":"quota"})",
       {std::string("text:") + DEMO_QUOTA_TEXT, "done:end_turn:-"},
       {}},
      {401,
       R"({"detail":"Invalid signature."})",
       {std::string("text:") + DEMO_AUTH_TEXT, "done:end_turn:-"},
       {}},
      {503,
       R"({"detail":"Demo LLM key not configured."})",
       {},
       "Demo service answered HTTP 503: Demo LLM key not configured."},
      // A service echoing the key back never gets it into the failure text.
      {500,
       R"({"detail":"bad key )" + KEY + R"("})",
       {},
       "Demo service answered HTTP 500: bad key [redacted]"},
  };
  for (const auto& c : cases) {
    status = c.status;
    error_body = c.body;
    auto turn = run_turn(client);
    EXPECT_EQ(turn.events, c.events) << c.status;
    EXPECT_EQ(turn.failure, c.failure) << c.status;
  }

  // A quota refusal whose body is cut off is still the quota refusal.
  StandinServer cut;
  // With the cut after the first chunk, the body received is `{"detail":`, which is not valid
  // JSON. The status alone has to decide the outcome, and the broken transfer must not turn it
  // into a failure.
  cut.on("POST", "/demo/chat", [](const RecordedRequest&) {
    StandinResponse r;
    r.status = 429;
    r.headers = {{"Content-Type", "application/json"}};
    r.chunks = {R"({"detail":)", R"("quota"})"};
    r.cut_after = 1;
    return r;
  });
  DemoLLMClient cut_client(cut.base_url(), KEY, "m");
  EXPECT_EQ(run_turn(cut_client).events,
            (std::vector<std::string>{std::string("text:") + DEMO_QUOTA_TEXT, "done:end_turn:-"}));

  // Nothing listening at the address.
  std::string closed_url;
  {
    // The inner scope destroys the server before the client is built, while `closed_url` keeps its
    // address.
    StandinServer gone;
    closed_url = gone.base_url();
  }
  DemoLLMClient offline(closed_url, KEY, "m");
  EXPECT_EQ(
      run_turn(offline).events,
      (std::vector<std::string>{std::string("text:") + DEMO_OFFLINE_TEXT, "done:end_turn:-"}));
}

TEST(DemoClient, SilenceBeyondTheIdleTimeOutEndsWithTheTimeOutText) {
  StandinServer service;
  // False delays the whole answer; true sends one event at once and then falls silent before the
  // closing one.
  bool mid_stream = false;
  service.on("POST", "/demo/chat", [&](const RecordedRequest&) {
    StandinResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    if (mid_stream) {
      r.chunks = {
          sse({{{"kind", "text_delta"}, {"text", "Partial"}}}),
          sse({{{"kind", "turn_complete"}, {"stop_reason", "end_turn"}, {"usage", nullptr}}})};
      r.chunk_delay = std::chrono::milliseconds(3000);
    } else {
      r.delay = std::chrono::milliseconds(3000);
      r.body = sse({{{"kind", "text_delta"}, {"text", "late"}}});
    }
    return r;
  });
  // The service stays silent for 3000 ms against a limit of 500 ms, so both cases time out with a
  // wide margin and without waiting for the default of 90 seconds.
  DemoLLMClient client(service.base_url(), KEY, "m", std::chrono::milliseconds(500));
  const std::string timed_out = std::string("text:") + DEMO_TIMEOUT_TEXT;
  EXPECT_EQ(run_turn(client).events, (std::vector<std::string>{timed_out, "done:end_turn:-"}));
  mid_stream = true;
  // Text delivered before the silence is kept, and the time-out text follows it as a further delta
  // before the turn is closed.
  EXPECT_EQ(run_turn(client).events,
            (std::vector<std::string>{"text:Partial", timed_out, "done:end_turn:-"}));
}

TEST(DemoClient, ServiceErrorEventFailsTheTurn) {
  StandinServer service;
  service.on("POST", "/demo/chat", [](const RecordedRequest&) {
    return StandinResponse::text(
        sse({{{"kind", "text_delta"}, {"text", "Part"}},
             {{"kind", "error"}, {"message", "Anthropic answered HTTP 529: Overloaded"}}}),
        200, "text/event-stream");
  });
  DemoLLMClient client(service.base_url(), KEY, "m");
  auto turn = run_turn(client);
  // The partial text had already reached the sink, and no closing event follows it: the exception
  // is what ends the turn.
  EXPECT_EQ(turn.events, std::vector<std::string>{"text:Part"});
  EXPECT_EQ(turn.failure,
            "Demo service reported an error: Anthropic answered HTTP 529: Overloaded");
}

}  // namespace
}  // namespace kesto::llm
