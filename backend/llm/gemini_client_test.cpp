#include "llm/gemini_client.h"

#include <gtest/gtest.h>

#include "event_text.h"

#include "standin.h"

namespace kesto::llm {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Returns the events of one answer in the order they were pushed. reader.finish() is called even
// after feed returned false, because a failure in the stream surfaces there as an LLMError.
std::vector<std::string> read_stream(const std::string& body) {
  std::vector<std::string> seen;
  // A named EventSink, because the reader stores a reference to it; a lambda given straight to the
  // reader would become a temporary that is gone before the first event.
  EventSink sink = [&](const LLMEvent& e) {
    seen.push_back(describe_event(e));
    return true;
  };
  GeminiStreamReader reader(sink);
  net::SseReader events([&](const net::SseEvent& e) { return reader.event(e); });
  if (events.feed(body)) events.finish();
  reader.finish();
  return seen;
}

// Recorded from streamGenerateContent with alt=sse: text in two chunks, then two calls of the same
// function in one chunk and a third of another; usage grows and the last report wins.
TEST(GeminiStream, TextThenCallsWithIdsPerTurnAndTheLastUsage) {
  const std::string body =
      "data: "
      R"({"candidates": [{"content": {"parts": [{"text": "Let me "}],"role": "model"},"index": 0}],"usageMetadata": {"promptTokenCount": 310,"candidatesTokenCount": 2,"totalTokenCount": 312},"modelVersion": "gemini-2.0-flash"})"
      "\r\n\r\n"
      "data: "
      R"({"candidates": [{"content": {"parts": [{"text": "check."},{"functionCall": {"name": "lookup_snpedia","args": {"rsid": "rs429358"}}},{"functionCall": {"name": "lookup_snpedia","args": {"rsid": "rs7412"}}}],"role": "model"},"index": 0}]})"
      "\r\n\r\n"
      "data: "
      R"({"candidates": [{"content": {"parts": [{"functionCall": {"name": "pubmed_search"}}],"role": "model"},"finishReason": "STOP","index": 0}],"usageMetadata": {"promptTokenCount": 310,"candidatesTokenCount": 41,"totalTokenCount": 351}})"
      "\r\n\r\n";
  // The text comes out while reading, the calls from finish(). The second chunk carries no usage
  // and the third raises the output count from 2 to 41, so the turn ends with 310/41; the call
  // without args gets {}.
  EXPECT_EQ(read_stream(body),
            (std::vector<std::string>{
                "text:Let me ", "text:check.",
                R"(tool:gemini-lookup_snpedia-0:lookup_snpedia:{"rsid":"rs429358"})",
                R"(tool:gemini-lookup_snpedia-1:lookup_snpedia:{"rsid":"rs7412"})",
                "tool:gemini-pubmed_search-2:pubmed_search:{}", "done:tool_use:310/41"}));
}

// A chunk without content or candidates adds no event, and with no usage report the counts stay 0.
TEST(GeminiStream, UsageAlwaysPresentAndErrorsFail) {
  EXPECT_EQ(
      read_stream("data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"hi\"}]}}]}\n\n"
                  "data: {\"candidates\": [{\"finishReason\": \"STOP\"}]}\n\n"
                  "data: {\"promptFeedback\": {}}\n\n"),
      (std::vector<std::string>{"text:hi", "done:end_turn:0/0"}));
  // Even an answer with no events closes with a TurnComplete, so a caller waiting for the end of
  // the turn gets one.
  EXPECT_EQ(read_stream(""), (std::vector<std::string>{"done:end_turn:0/0"}));
  // Caught by hand because the text is checked too: the reader joins its prefix and the error's
  // message, leaving out code and status.
  try {
    read_stream(
        "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"hi\"}]}}]}\n\n"
        "data: {\"error\": {\"code\": 503, \"message\": \"The model is overloaded.\", "
        "\"status\": \"UNAVAILABLE\"}}\n\n");
    FAIL() << "an error in the stream is a failure";
  } catch (const LLMError& e) {
    EXPECT_STREQ(e.what(), "Gemini reported an error: The model is overloaded.");
  }
}

TEST(GeminiTranslation, ContentsWithResultsOfOneTurnInOneUserContent) {
  // The results cover the forms response_of tells apart: JSON object text, plain text, JSON array
  // text and a ready object. The third call has no input, and the last result answers an id that
  // no call has.
  Json messages = Json::parse(R"([
    {"role": "user", "content": "What about APOE?"},
    {"role": "assistant", "content": [
      {"type": "text", "text": "Checking."},
      {"type": "tool_use", "id": "gemini-lookup_snpedia-0", "name": "lookup_snpedia", "input": {"rsid": "rs429358"}},
      {"type": "tool_use", "id": "gemini-lookup_snpedia-1", "name": "lookup_snpedia", "input": {"rsid": "rs7412"}},
      {"type": "tool_use", "id": "gemini-clinvar_lookup-2", "name": "clinvar_lookup"}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "gemini-lookup_snpedia-0", "content": "{\"found\": true}"},
      {"type": "tool_result", "tool_use_id": "gemini-lookup_snpedia-1", "content": "not json"},
      {"type": "tool_result", "tool_use_id": "gemini-clinvar_lookup-2", "content": "[1, 2]"},
      {"type": "tool_result", "tool_use_id": "call_from_elsewhere", "content": {"n": 1}}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Done."}]},
    {"role": "assistant", "content": []}
  ])");
  // Comparing the dump also fixes the order of keys, here role before parts, so inserting them in
  // another order in the adapter fails the test. The empty last message leaves no trace.
  EXPECT_EQ(to_gemini_contents(messages).dump(),
            R"([{"role":"user","parts":[{"text":"What about APOE?"}]},)"
            R"({"role":"model","parts":[{"text":"Checking."},)"
            R"({"functionCall":{"name":"lookup_snpedia","args":{"rsid":"rs429358"}}},)"
            R"({"functionCall":{"name":"lookup_snpedia","args":{"rsid":"rs7412"}}},)"
            R"({"functionCall":{"name":"clinvar_lookup","args":{}}}]},)"
            R"({"role":"user","parts":[)"
            R"({"functionResponse":{"name":"lookup_snpedia","response":{"found":true}}},)"
            R"({"functionResponse":{"name":"lookup_snpedia","response":{"result":"not json"}}},)"
            R"({"functionResponse":{"name":"clinvar_lookup","response":{"result":[1,2]}}},)"
            R"({"functionResponse":{"name":"unknown","response":{"n":1}}}]},)"
            R"({"role":"model","parts":[{"text":"Done."}]}])");
  EXPECT_THROW(to_gemini_contents(Json::parse(R"([{"content": "no role"}])")), LLMError);
}

TEST(GeminiTranslation, RequestBodyAndTools) {
  // Tool x has neither description nor schema and so shows the defaults; y has both, and its
  // schema must pass through unchanged.
  Json tools = Json::parse(
      R"([{"name": "x"}, {"name": "y", "description": "d", "input_schema": {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}}])");
  Json body =
      gemini_request("SYS", Json::array({{{"role", "user"}, {"content", "hi"}}}), tools, 77);
  EXPECT_EQ(
      body.dump(),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
      R"("systemInstruction":{"parts":[{"text":"SYS"}]},)"
      R"("tools":[{"functionDeclarations":[)"
      R"({"name":"x","description":"","parameters":{"type":"object","properties":{}}},)"
      R"({"name":"y","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}}]}],)"
      R"("generationConfig":{"maxOutputTokens":77}})");
  EXPECT_FALSE(gemini_request("S", Json::array(), Json::array(), 1).contains("tools"));
  EXPECT_FALSE(body.contains("toolConfig"));
  // A closing turn: the declarations stay, function calling is switched off.
  Json closing = gemini_request("S", Json::array(), tools, 1, true);
  EXPECT_EQ(closing["tools"], body["tools"]);
  EXPECT_EQ(closing["toolConfig"], Json({{"functionCallingConfig", {{"mode", "NONE"}}}}));
  // Without declared tools there is nothing to switch off, so toolConfig is left out.
  EXPECT_FALSE(gemini_request("S", Json::array(), Json::array(), 1, true).contains("toolConfig"));
}

TEST(GeminiClient, KeyOnlyInItsHeaderAndKeptOutOfFailures) {
  const std::string key = "AIzaUnitKey-55";
  StandinServer server;
  // Atomic because the server runs the handler while the test's own thread waits inside
  // stream_with_tools. The first request gets a stream, each later one a 400.
  std::atomic<int> calls{0};
  server.fallback([&](const RecordedRequest&) {
    if (calls++ == 0)
      return StandinResponse::sse({R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"});
    // The error message quotes the key, which gives the redaction something to remove.
    return StandinResponse::json({{"error",
                                   {{"code", 400},
                                    {"message", "API key not valid: " + key},
                                    {"status", "INVALID_ARGUMENT"}}}},
                                 400);
  });
  GeminiClient client(key, "gemini-2.5-pro", server.base_url());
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
  EXPECT_EQ(seen, (std::vector<std::string>{"text:ok", "done:end_turn:0/0"}));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(r.query_param("alt"), "sse");
  EXPECT_EQ(r.query_param("key"), std::nullopt);
  EXPECT_EQ(r.target.find(key), std::string::npos);
  EXPECT_EQ(r.header("x-goog-api-key"), key);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  try {
    run();
    FAIL();
  } catch (const LLMError& e) {
    // provider_error_message picks error.message, status_failure puts provider and status before
    // it, and redact swaps the key for the marker.
    EXPECT_STREQ(e.what(), "Gemini answered HTTP 400: API key not valid: [redacted]");
  }

  // A model name cannot reach another path.
  GeminiClient odd(key, "../../v1/x?y", server.base_url());
  // The throw comes from the 400 given to requests after the first; the request is still recorded,
  // so its path can be read afterwards.
  EXPECT_THROW(odd.stream_with_tools("s", Json::array(), Json::array(),
                                     [](const LLMEvent&) { return true; }),
               LLMError);
  // Slashes become %2F and the question mark %3F while the dots stay, so the name remains a single
  // segment.
  EXPECT_EQ(server.requests().back().path,
            "/v1beta/models/..%2F..%2Fv1%2Fx%3Fy:streamGenerateContent");
  EXPECT_EQ(GeminiClient(key, "", server.base_url()).model(), "gemini-2.0-flash");
}

}  // namespace
}  // namespace kesto::llm
