/*
 * Checks that what one side of the demo protocol writes is what the other side reads, by passing
 * values through both without a network. Events go through demo_event and DemoStreamReader, a turn
 * body through demo_turn_body and demo_signature_matches, and a recorded answer through a file in
 * a temporary directory.
 */
#include "llm/demo_protocol.h"

#include <gtest/gtest.h>

#include <fstream>

#include "event_text.h"
#include "tempdir.h"

namespace kesto::llm {
namespace {

// What the service writes for its model's events is what the proxy reads back, for every kind.
TEST(DemoProtocol, EventsTheServiceWritesAreTheEventsTheProxyReads) {
  // The non-ASCII text shows that UTF-8 survives the trip, and the second tool call that empty
  // arguments do.
  const std::vector<LLMEvent> turn = {
      TextDelta{"Your genotype at rs4680 "},
      TextDelta{"is A;G — ünïcode too."},
      ToolUse{"toolu_1", "get_user_variants", Json{{"rsids", Json::array({"rs4680"})}}},
      ToolUse{"toolu_2", "lookup_snpedia", Json::object()},
      TurnComplete{"tool_use", Usage{.input_tokens = 12, .output_tokens = 5}},
  };
  std::vector<std::string> read;
  EventSink sink = [&](const LLMEvent& e) {
    read.push_back(describe_event(e, "null"));
    return true;
  };
  DemoStreamReader reader(sink);
  // The closing event has to come last, because the reader drops whatever follows it.
  for (const auto& e : turn) reader.line("data: " + demo_event(e).dump());
  std::vector<std::string> sent;
  for (const auto& e : turn) sent.push_back(describe_event(e, "null"));
  EXPECT_EQ(read, sent);
  EXPECT_TRUE(reader.complete());

  DemoStreamReader bare(sink);
  read.clear();
  // Both optionals are written as JSON null and must come back as absent, not as an empty text or
  // zero counts.
  bare.line("data: " + demo_event(TurnComplete{std::nullopt, std::nullopt}).dump());
  EXPECT_EQ(read, std::vector<std::string>{"done:null:-"});

  DemoStreamReader failing(sink);
  EXPECT_FALSE(failing.line("data: " + demo_error_event("Anthropic answered HTTP 529").dump()));
  EXPECT_EQ(failing.failure(), "Anthropic answered HTTP 529");
}

// The body the proxy signs is the body the service checks.
TEST(DemoProtocol, ATurnBodyCarriesItsSignatureAndCapsItsTokens) {
  const std::string key(64, 'a');
  // The second message is an empty object: only the number of messages enters the signature, here
  // 2.
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}, Json::object()});
  const Json body = demo_turn_body({.system = "sys", .messages = messages, .max_tokens = 5000}, key,
                                   1'700'000'000);
  EXPECT_EQ(body["max_tokens"], DEMO_MAX_TOKENS);
  EXPECT_EQ(body["tools"], Json::array());
  EXPECT_FALSE(body.contains("tool_choice"));
  // Timestamp, count and signature are all taken from the body, as a receiver that knows only the
  // key would do.
  EXPECT_TRUE(demo_signature_matches(key, body["ts"].get<std::int64_t>(), body["messages"].size(),
                                     body["sig"].get<std::string>()));
  EXPECT_EQ(body.dump().find(key), std::string::npos) << "the key itself is never sent";

  // A turn with nothing but the flag set still gets a valid body, with an empty message list.
  const Json closing = demo_turn_body({.no_tool_use = true}, key, 1);
  EXPECT_EQ(closing["tool_choice"], "none");
  EXPECT_EQ(closing["messages"], Json::array());
}

// The tool's file is what the replay reads; a file of another shape is refused.
TEST(DemoProtocol, TheCacheFileTheToolWritesIsTheFileTheReplayReads) {
  testing::TempDir dir;
  const DemoCachedAnswer answer{
      .tokens = {"APOE ", "ε3/ε3"},
      .citations = Json::array({Json{{"n", 1}, {"kind", "snpedia"}, {"id", "rs429358"}}}),
      .intent = "high"};
  const auto file = dir.path() / "answer.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read back.
  std::ofstream(file) << demo_cache_text(answer);
  const DemoCachedAnswer back = read_demo_cache_file(file);
  EXPECT_EQ(back.tokens, answer.tokens);
  EXPECT_EQ(back.citations, answer.citations);
  EXPECT_EQ(back.intent, "high");

  std::ofstream(dir.path() / "bare.json") << R"({"tokens": ["a"]})";
  const DemoCachedAnswer bare = read_demo_cache_file(dir.path() / "bare.json");
  EXPECT_EQ(bare.citations, Json::array());
  EXPECT_EQ(bare.intent, "low");

  // In turn: not an object, tokens that are not a list, citations that are not a list, and text
  // that does not parse. They fail at different checks and with different exception types, hence
  // the test for any exception.
  for (const char* bad : {"[1, 2]", R"({"tokens": "a"})", R"({"citations": {}})", "{not json"}) {
    // Opening the file for writing truncates it, so nothing of the previous case remains.
    std::ofstream(dir.path() / "bad.json") << bad;
    EXPECT_ANY_THROW(read_demo_cache_file(dir.path() / "bad.json")) << bad;
  }
  EXPECT_ANY_THROW(read_demo_cache_file(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace kesto::llm
