#include "llm/openai_client.h"

#include <gtest/gtest.h>

#include "event_text.h"

#include "llm/openai_compat.h"
#include "standin.h"

namespace kesto::llm {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Stops feeding as soon as the reader declines a line, then finishes the turn itself, so the
// closing "done" event is recorded even for input without "[DONE]".
std::vector<std::string> read_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> seen;
  EventSink sink = [&](const LLMEvent& e) {
    seen.push_back(describe_event(e));
    return true;
  };
  OaiStreamReader reader(sink);
  for (const auto& l : lines)
    if (!reader.line(l)) break;
  reader.finish(true);
  return seen;
}

// Builds one streamed fragment of a tool call. An empty id or name is left out of the JSON
// entirely, as in the later fragments of a call, which are tied to the first one by index alone.
std::string call_chunk(int index, const std::string& id, const std::string& name,
                       const std::string& arguments) {
  Json fn = {{"arguments", arguments}};
  if (!name.empty()) fn["name"] = name;
  Json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = id;
  return "data: " + Json{{"choices", Json::array({{{"index", 0},
                                                   {"delta", {{"tool_calls", Json::array({call})}}},
                                                   {"finish_reason", nullptr}}})}}
                        .dump();
}

// The delta is empty, so this chunk contributes nothing but the reason the turn ended.
std::string finish_chunk(const std::string& reason) {
  return "data: " +
         Json{{"choices",
               Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}}
             .dump();
}

// Recorded from OpenAI: the id and name first, the arguments in five later fragments, text around
// them; the calls come after all text.
TEST(OpenAIStream, FragmentedArgumentsJoinedAfterAllText) {
  // The five fragments split keys and values at arbitrary places: only joined do they form
  // {"query": "APOE lipids", "max_results": 3}. The first chunk's empty content must not produce a
  // text event.
  auto seen = read_lines({
      R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"content":"Looking"},"finish_reason":null}]})",
      call_chunk(0, "call_Xy", "pubmed_search", ""),
      call_chunk(0, "", "", "{\"qu"),
      call_chunk(0, "", "", "ery\": \"AP"),
      call_chunk(0, "", "", "OE lip"),
      call_chunk(0, "", "", "ids\", \"max_res"),
      call_chunk(0, "", "", "ults\": 3}"),
      R"(data: {"choices":[{"index":0,"delta":{"content":" still"},"finish_reason":null}]})",
      finish_chunk("tool_calls"),
      R"(data: {"choices":[],"usage":{"prompt_tokens":812,"completion_tokens":40,"total_tokens":852}})",
      "data: [DONE]",
  });
  // " still" arrived after the call's fragments yet is expected before the call. The arguments
  // come out without the spaces they were sent with, because they are parsed and written again.
  // The usage 812/40 comes from a chunk whose choices are empty.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "text:Looking", "text: still",
                      R"(tool:call_Xy:pubmed_search:{"query":"APOE lipids","max_results":3})",
                      "done:tool_use:812/40"}));
}

// What a turn's finish reason makes of the calls gathered: run them ("tool_use") or end the turn.
// Servers that close a turn of complete calls with "stop" get the calls run; calls cut short or
// broken never are, and "length" always ends the turn.
TEST(OpenAIStream, FinishReasonDecidesWhetherCallsRun) {
  struct Case {
    std::vector<std::string> lines;
    std::string done;
  };
  // The names are deliberate: a carries index 1 and b index 0, so sending a first separates order
  // of arrival from order of index.
  const std::string a = call_chunk(1, "call_b", "clinvar_lookup", R"({"rsid":"rs7412"})");
  const std::string b = call_chunk(0, "call_a", "lookup_snpedia", R"({"rsid":"rs429358"})");
  // Row three shows that a call with empty arguments still counts as complete. In the rows ending
  // the turn, the causes are the "length" reason, arguments cut inside a string, a call without a
  // name, no finish reason at all, and "stop" with no calls. One broken call is enough to hold
  // back the complete one beside it.
  const std::vector<Case> cases = {
      {{a, b, finish_chunk("tool_calls")}, "done:tool_use:-"},
      {{a, b, finish_chunk("stop")}, "done:tool_use:-"},
      {{a, call_chunk(0, "call_a", "lookup_snpedia", ""), finish_chunk("stop")}, "done:tool_use:-"},
      {{a, b, finish_chunk("length")}, "done:end_turn:-"},
      {{a, call_chunk(0, "call_a", "lookup_snpedia", R"({"rsid":"rs4)"), finish_chunk("stop")},
       "done:end_turn:-"},
      {{a, call_chunk(0, "call_a", "", "{}"), finish_chunk("stop")}, "done:end_turn:-"},
      {{a, b}, "done:end_turn:-"},
      {{finish_chunk("stop")}, "done:end_turn:-"},
  };
  for (const auto& c : cases) {
    auto seen = read_lines(c.lines);
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.done) << c.lines.back();
  }
  // Index 1 seen first is yielded first.
  auto seen = read_lines({a, b, finish_chunk("stop")});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(tool:call_b:clinvar_lookup:{"rsid":"rs7412"})",
                                            R"(tool:call_a:lookup_snpedia:{"rsid":"rs429358"})",
                                            "done:tool_use:-"}));
}

TEST(OpenAIStream, GroqReportsUsageUnderItsOwnMember) {
  auto seen = read_lines({
      R"(data: {"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"x_groq":{"id":"req_1","usage":{"queue_time":0.01,"prompt_tokens":55,"completion_tokens":9,"total_tokens":64}}})",
      "data: [DONE]",
  });
  // Only 55 and 9 are taken from the nested record; queue_time and total_tokens leave no trace in
  // the event.
  EXPECT_EQ(seen, (std::vector<std::string>{"text:hi", "done:end_turn:55/9"}));
}

struct Recorded {
  std::vector<std::string> seen;
  std::string text() const {
    std::string t;
    for (const auto& s : seen)
      if (s.rfind("text:", 0) == 0) t += s.substr(5);
    return t;
  }
};

// Runs one turn with default options and a sink that accepts every event, so a turn ends by the
// server's answer or a failure, never because the receiver stopped it.
Recorded run(LLMClient& client, const Json& tools) {
  Recorded r;
  client.stream_with_tools("sys", Json::array({{{"role", "user"}, {"content", "hi"}}}), tools,
                           [&](const LLMEvent& e) {
                             r.seen.push_back(describe_event(e));
                             return true;
                           });
  return r;
}

// Written in the adapters' input form, with "input_schema"; to_oai_tools turns it into the form
// that is sent.
const Json TOOLS = Json::parse(
    R"([{"name": "t", "description": "d", "input_schema": {"type": "object", "properties": {"a": {"type": "string"}}}}])");

TEST(OpenAIClient, NativeAndCompatibleRequests) {
  StandinServer server;
  // Both routes send a usage chunk whether or not the request asked for one, which lets the
  // compatible run show that unrequested usage is reported too.
  auto answer = [](const RecordedRequest&) {
    return StandinResponse::sse(
        {R"({"choices":[{"delta":{"content":"ok"}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
         R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})", "[DONE]"});
  };
  server.on("POST", "/v1/chat/completions", answer);
  server.on("POST", "/openai/v1/chat/completions", answer);

  // The trailing slash is there on purpose: unless it is stripped, the request would go to
  // "/v1//chat/completions" and miss the route. The empty model name brings in the default.
  OpenAIClient openai("sk-native", "", server.base_url() + "/v1/");
  EXPECT_EQ(openai.model(), "gpt-4o");
  EXPECT_EQ(openai.provider(), "openai");
  EXPECT_EQ(run(openai, TOOLS).seen, (std::vector<std::string>{"text:ok", "done:end_turn:4/2"}));
  GroqClient groq("gsk-compat", "", server.base_url() + "/openai/v1");
  EXPECT_EQ(groq.model(), "llama-3.3-70b-versatile");
  EXPECT_EQ(groq.provider(), "groq");
  EXPECT_EQ(groq.mode(), OpenAIClient::Mode::compatible);
  EXPECT_EQ(run(groq, TOOLS).seen.back(), "done:end_turn:4/2") << "usage sent anyway is kept";
  // A third turn without tools, whose request must carry neither the tools nor a choice about
  // them.
  run(groq, Json::array());

  auto requests = server.requests();
  // The indexes below follow the order of the runs: 0 is native, 1 is Groq with tools, 2 is Groq
  // without. Asserted because a missing request would make those accesses invalid.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-native");
  auto native = Json::parse(requests[0].body);
  EXPECT_EQ(native["model"], "gpt-4o");
  // run passes no token limit, so this is the default limit, under the name used in native mode.
  EXPECT_EQ(native["max_completion_tokens"], 2048);
  EXPECT_FALSE(native.contains("max_tokens"));
  EXPECT_EQ(native["stream"], true);
  EXPECT_EQ(native["stream_options"], Json({{"include_usage", true}}));
  // Compared with the translator's own output, so this proves that the adapter sends the
  // translation, not that the translation is right.
  EXPECT_EQ(native["tools"], to_oai_tools(TOOLS));
  EXPECT_FALSE(native.contains("tool_choice"));
  EXPECT_FALSE(native.contains("temperature"));
  EXPECT_EQ(native["messages"][0], Json({{"role", "system"}, {"content", "sys"}}));

  EXPECT_EQ(requests[1].path, "/openai/v1/chat/completions");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer gsk-compat");
  auto compat = Json::parse(requests[1].body);
  EXPECT_EQ(compat["max_tokens"], 2048);
  EXPECT_FALSE(compat.contains("stream_options"));
  EXPECT_EQ(compat["tool_choice"], "auto");
  auto bare = Json::parse(requests[2].body);
  EXPECT_FALSE(bare.contains("tools"));
  EXPECT_FALSE(bare.contains("tool_choice"));
}

TEST(OpenAIClient, FailuresBecomeBracketedTextWithoutTheKey) {
  const std::string key = "sk-proj-unit-93ab";
  StandinServer server;
  // Counts requests, not turns: a turn retried without tools uses two steps. The four runs below
  // therefore take steps 0, then 1 and 2, then 3 and 4, then 5.
  std::atomic<int> step{0};
  server.on("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    auto body = Json::parse(r.body);
    switch (step++) {
      case 0:  // the key refused, the service naming it
        return StandinResponse::json({{"error",
                                       {{"message", "Incorrect API key provided: " + key + "."},
                                        {"type", "invalid_request_error"},
                                        {"code", "invalid_api_key"}}}},
                                     401);
      case 1:  // no tools for this model: the same turn again without them
        EXPECT_TRUE(body.contains("tools"));
        return StandinResponse::json(
            {{"error", {{"message", "model llama-x does not support tools"}}}}, 400);
      case 2: {
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_FALSE(body.contains("tool_choice"));
        return StandinResponse::sse({R"({"choices":[{"delta":{"content":"plain"}}]})",
                                     R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                                     "[DONE]"});
      }
      case 3:
        // This refusal leads to the retry that case 4 answers with 429, so the turn has two
        // failures and must report the second.
        return StandinResponse::json({{"error", {{"message", "does not support tools"}}}}, 400);
      case 4:
        return StandinResponse::json({{"error", {{"message", "Rate limit reached"}}}}, 429);
      default: {  // text and a complete call, then the connection drops
        StandinResponse cut = StandinResponse::sse(
            {R"({"choices":[{"delta":{"content":"half"}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"{}"}}]}}]})",
             R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
        // Cuts the answer short, so the finish reason and "[DONE]" in the list don't arrive and
        // the gathered call is never confirmed.
        cut.cut_after = 2;
        return cut;
      }
    }
  });
  OpenAIClient client(key, "gpt-4o", server.base_url() + "/v1");
  auto refused = run(client, TOOLS);
  // The service echoed the key in its message; the expected text keeps the rest of that message
  // and has "[redacted]" in the key's place.
  EXPECT_EQ(refused.seen,
            (std::vector<std::string>{
                "text:\n\n[provider error] OpenAI answered HTTP 401: Incorrect API key provided: "
                "[redacted].",
                "done:end_turn:-"}));

  auto retried = run(client, TOOLS);
  // The refusal in step 1 leaves no trace: the user sees only the answer from the second request.
  EXPECT_EQ(retried.seen, (std::vector<std::string>{"text:plain", "done:end_turn:-"}));

  auto twice = run(client, TOOLS);
  EXPECT_EQ(twice.seen,
            (std::vector<std::string>{
                "text:\n\n[provider error] OpenAI answered HTTP 429: Rate limit reached",
                "done:end_turn:-"}));

  auto cut = run(client, TOOLS);
  ASSERT_EQ(cut.seen.size(), 3u);
  EXPECT_EQ(cut.seen[0], "text:half");
  // Only the start is compared, because what follows is the transport's own description of the
  // broken connection. Text already sent, "half", stays in front of it.
  EXPECT_EQ(cut.seen[1].rfind("text:\n\n[provider error] OpenAI: request failed: ", 0), 0u)
      << cut.seen[1];
  EXPECT_EQ(cut.seen[2], "done:end_turn:-") << "the call of a broken answer is never run";
  // Looks for the key in every event, so a leak outside the expected message would be caught as
  // well.
  for (const auto& s : refused.seen) EXPECT_EQ(s.find(key), std::string::npos);
}

}  // namespace
}  // namespace kesto::llm
