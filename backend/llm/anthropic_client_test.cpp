#include "llm/anthropic_client.h"

#include <gtest/gtest.h>

#include "event_text.h"

#include "standin.h"

namespace kesto::llm {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Feeds a recorded body through the reader, in pieces of `step` bytes as the network might.
std::vector<std::string> read_stream(const std::string& body, std::size_t step = 7) {
  std::vector<std::string> seen;
  EventSink sink = [&](const LLMEvent& e) {
    seen.push_back(describe_event(e));
    return true;
  };
  AnthropicStreamReader reader(sink);
  net::SseReader events([&](const net::SseEvent& e) { return reader.event(e); });
  bool more = true;
  for (std::size_t i = 0; more && i < body.size(); i += step)
    more = events.feed(std::string_view(body).substr(i, step));
  if (more) events.finish();
  reader.finish();
  return seen;
}

// Recorded from the Messages interface: text, a tool block whose input arrives in fragments,
// more text; a ping and an event type the reader does not know in between.
const std::string TEXT_TOOL_TEXT =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4-7","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,"output_tokens":2}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: ping\ndata: {\"type\": \"ping\"}\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me look "}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"that up."}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01A","name":"get_user_variants","input":{}}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"gene\": \"AP"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"OE\", \"limit\": 5}"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":1})"
    "\n\n"
    "event: future_event\ndata: {\"type\": \"future_event\"}\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":" Done."}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":2})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

TEST(AnthropicStream, TextToolTextInTheOrderWritten) {
  const std::vector<std::string> expected = {
      "text:Let me look ", "text:that up.",
      R"(tool:toolu_01A:get_user_variants:{"gene":"APOE","limit":5})", "text: Done.",
      "done:tool_use:472/89"};
  EXPECT_EQ(read_stream(TEXT_TOOL_TEXT), expected);
  EXPECT_EQ(read_stream(TEXT_TOOL_TEXT, 1), expected) << "byte by byte";
  std::string crlf;
  for (char c : TEXT_TOOL_TEXT) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(read_stream(crlf, 64), expected);
}

std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

const std::string START =
    frame("message_start",
          R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
const std::string STOP = frame("message_stop", R"({"type":"message_stop"})");

TEST(AnthropicStream, ToolInputCutOffOrMissingGivesEmptyArguments) {
  auto tool_block = [](const std::string& partial) {
    return frame(
               "content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_9","name":"lookup_snpedia","input":{}}})") +
           (partial.empty()
                ? ""
                : frame(
                      "content_block_delta",
                      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                          Json(partial).dump() + "}}")) +
           frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  };
  for (const std::string& partial :
       {std::string(R"({"rsid": "rs42)"), std::string(""), std::string("[1]")}) {
    auto seen = read_stream(
        START + tool_block(partial) +
        frame(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":4}})") +
        STOP);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"tool:toolu_9:lookup_snpedia:{}", "done:max_tokens:10/4"}))
        << partial;
  }
}

TEST(AnthropicStream, ErrorEventsAndEarlyEndsAreFailuresNeverFinishedTurns) {
  const std::string text = frame(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Part"}})");
  struct Case {
    std::string body;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {START + text +
           frame("error",
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           STOP,
       "Anthropic reported an error: overloaded_error: Overloaded"},
      {START + text, "Anthropic's answer ended before it was complete"},
      {START + text +
           frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
       "Anthropic's answer ended before it was complete"},
      {"", "Anthropic's answer ended before it was complete"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    EventSink sink = [&](const LLMEvent& e) {
      seen.push_back(describe_event(e));
      return true;
    };
    AnthropicStreamReader reader(sink);
    net::SseReader events([&](const net::SseEvent& e) { return reader.event(e); });
    if (events.feed(c.body)) events.finish();
    try {
      reader.finish();
      ADD_FAILURE() << "finished: " << c.body;
    } catch (const LLMError& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
    for (const auto& s : seen) EXPECT_EQ(s.rfind("done:", 0), std::string::npos) << c.body;
  }
}

TEST(AnthropicStream, NoUsageAndNoStopReasonStayAbsent) {
  auto seen =
      read_stream(frame("message_start", R"({"type":"message_start","message":{}})") + STOP);
  EXPECT_EQ(seen, (std::vector<std::string>{"done:?:-"}));
}

TEST(AnthropicRequest, PassesTheConversationThroughAndToolsOnlyWhenOffered) {
  Json messages = Json::parse(R"([{"role":"user","content":"hi"},
    {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"{}"}]}])");
  Json tools = Json::parse(
      R"([{"name":"n","description":"d","input_schema":{"type":"object","properties":{}}}])");
  Json body = anthropic_request("claude-x", 2048, "SYS", messages, tools);
  EXPECT_EQ(body.dump(), Json({{"model", "claude-x"},
                               {"max_tokens", 2048},
                               {"system", "SYS"},
                               {"messages", messages},
                               {"stream", true},
                               {"tools", tools}})
                             .dump());
  EXPECT_FALSE(anthropic_request("claude-x", 5, "SYS", messages, Json::array()).contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  // A closing turn: the tools stay, their use is switched off.
  Json closing = anthropic_request("claude-x", 5, "SYS", messages, tools, true);
  EXPECT_EQ(closing["tools"], tools);
  EXPECT_EQ(closing["tool_choice"], Json({{"type", "none"}}));
}

TEST(AnthropicClient, SpeaksToTheServiceAndKeepsTheKeyOutOfFailures) {
  const std::string key = "sk-ant-unit-7d1e";
  StandinServer server;
  std::atomic<int> calls{0};
  server.on("POST", "/v1/messages", [&](const RecordedRequest&) {
    if (calls++ == 0) {
      std::vector<std::string> chunks = {
          START,
          frame(
              "content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"),
          frame(
              "message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})"),
          STOP};
      StandinResponse r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.chunks = chunks;
      return r;
    }
    // The service's 401 names the key it refused (worst case for a failure text).
    return StandinResponse::json(
        {{"type", "error"},
         {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key " + key}}}},
        401);
  });
  AnthropicClient client(key, "claude-y", server.base_url() + "/");
  EXPECT_EQ(client.model(), "claude-y");
  EXPECT_EQ(client.provider(), "anthropic");
  std::vector<std::string> seen;
  auto run = [&] {
    seen.clear();
    client.stream_with_tools("sys", Json::array({{{"role", "user"}, {"content", "hi"}}}),
                             Json::array(), [&](const LLMEvent& e) {
                               seen.push_back(describe_event(e));
                               return true;
                             });
  };
  run();
  EXPECT_EQ(seen, (std::vector<std::string>{"text:ok", "done:end_turn:10/3"}));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), key);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  auto body = Json::parse(request.body);
  EXPECT_EQ(body["model"], "claude-y");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));

  try {
    run();
    FAIL() << "a 401 is a failure";
  } catch (const LLMError& e) {
    EXPECT_STREQ(e.what(), "Anthropic answered HTTP 401: invalid x-api-key [redacted]");
  }
  EXPECT_TRUE(seen.empty());

  // A redirect is not followed: the key stays with the address it was meant for.
  StandinServer elsewhere;
  StandinServer redirecting;
  redirecting.fallback([&](const RecordedRequest&) {
    StandinResponse r = StandinResponse::text("", 307);
    r.headers.push_back({"Location", elsewhere.base_url() + "/v1/messages"});
    return r;
  });
  AnthropicClient moved(key, "claude-y", redirecting.base_url());
  EXPECT_THROW(moved.stream_with_tools("s", Json::array(), Json::array(),
                                       [](const LLMEvent&) { return true; }),
               LLMError);
  EXPECT_TRUE(elsewhere.requests().empty());

  // Nothing listening.
  AnthropicClient nobody(key, "", "http://127.0.0.1:1");
  EXPECT_EQ(nobody.model(), "claude-opus-4-7");
  try {
    nobody.stream_with_tools("s", Json::array(), Json::array(),
                             [](const LLMEvent&) { return true; });
    FAIL();
  } catch (const LLMError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Anthropic: connect error: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kesto::llm
