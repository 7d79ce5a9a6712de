#include "llm/openai_compat.h"

#include <gtest/gtest.h>

#include "event_text.h"
#include "llm/anthropic_client.h"
#include "llm/factory.h"
#include "llm/gemini_client.h"
#include "llm/local_client.h"
#include "llm/openai_client.h"
#include "security/credential_store.h"
#include "settings.h"
#include "standin.h"
#include "tempdir.h"

namespace kesto::llm {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// What a turn pushed, in a form that compares easily.
std::vector<std::string> run_lines(const std::vector<std::string>& lines, bool with_usage = true) {
  // Each event becomes one string: "text:Hi", "tool:id:name:{...}" or "done:reason:120/33". A "-"
  // stands for absent usage and a "?" for an absent stop reason, so a missing value shows up in
  // the comparison instead of being passed over.
  std::vector<std::string> seen;
  EventSink sink = [&](const LLMEvent& e) {
    if (auto* d = std::get_if<TextDelta>(&e)) seen.push_back("text:" + d->text);
    if (auto* t = std::get_if<ToolUse>(&e))
      seen.push_back("tool:" + t->id + ":" + t->name + ":" + t->arguments.dump());
    if (auto* c = std::get_if<TurnComplete>(&e)) {
      std::string u = c->usage ? std::to_string(c->usage->input_tokens) + "/" +
                                     std::to_string(c->usage->output_tokens)
                               : "-";
      seen.push_back("done:" + c->stop_reason.value_or("?") + ":" + u);
    }
    return true;
  };
  // The reader keeps a reference to the sink, not a copy. The sink must therefore be a named
  // object that outlives the reader; a lambda passed directly would leave the reference dangling.
  OaiStreamReader reader(sink);
  for (const auto& l : lines)
    if (!reader.line(l)) break;
  // finish is called without a look at failure(), so this helper suits only streams that hold no
  // error object.
  reader.finish(with_usage);
  return seen;
}

// Recorded from an OpenAI-compatible server: text, then two calls whose arguments arrive in
// fragments, interleaved by index.
TEST(OaiStream, TextThenToolCallsAssembledByIndex) {
  // Call 0 is built from an empty string, {"gene": and "APOE"}, and call 1 from {"rs and id":
  // "rs7412"}, with the pieces of the two mixed. Neither half of call 1 is valid JSON alone, so
  // parsing before the end would lose it. The empty first content, the blank line, the comment,
  // the non-JSON payload and the empty "choices" must all pass without an event, and the line
  // after "[DONE]" must not be read.
  const std::vector<std::string> lines = {
      R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      "",
      R"(data: {"choices":[{"index":0,"delta":{"content":"Let me "},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"content":"check."},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_user_variants","arguments":""}}]},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"clinvar_lookup","arguments":"{\"rs"}}]},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"gene\": "}}]},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"APOE\"}"}}]},"finish_reason":null}]})",
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"id\": \"rs7412\"}"}}]},"finish_reason":null}]})",
      ": keep-alive",
      "data: not json at all",
      R"(data: {"choices":[]})",
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":33,"total_tokens":153}})",
      "data: [DONE]",
      R"(data: {"choices":[{"index":0,"delta":{"content":"after done"}}]})",
  };
  // The arguments are parsed and dumped again, which is why the space after "gene": in the stream
  // is gone here. Both calls come after all the text, in order of first appearance.
  EXPECT_EQ(run_lines(lines),
            (std::vector<std::string>{
                "text:Let me ", "text:check.", R"(tool:call_a:get_user_variants:{"gene":"APOE"})",
                R"(tool:call_b:clinvar_lookup:{"rsid":"rs7412"})", "done:tool_use:120/33"}));
  // The same stream carries a usage chunk, but without with_usage its counts are held back.
  EXPECT_EQ(run_lines(lines, false).back(), "done:tool_use:-")
      << "the local server reports no usage";
}

TEST(OaiStream, FinishReasonsAndBrokenArguments) {
  // Calls that did not come whole end a turn closed with "stop"; arguments that are not an object
  // become {}.
  auto seen = run_lines({
      R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"lookup_snpedia","arguments":"{broken"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"pubmed_search","arguments":"[1,2]"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})",
  });
  // The first fragment has neither index nor id, so it lands on index 0 and is named call_0; the
  // second names index 3 and becomes call_3. Either one's broken arguments would be enough to turn
  // "stop" into "end_turn" instead of "tool_use".
  EXPECT_EQ(seen, (std::vector<std::string>{"tool:call_0:lookup_snpedia:{}",
                                            "tool:call_3:pubmed_search:{}", "done:end_turn:-"}));
  // An empty stream still gets its closing record, so whoever waits for the end of the turn sees
  // one.
  EXPECT_EQ(run_lines({}), (std::vector<std::string>{"done:end_turn:-"}));
}

TEST(OaiStream, AnErrorObjectInTheStreamFailsTheTurn) {
  // As compatible servers send it once the stream has begun: no choices, an error object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(data: {"error":{"message":"model runner has unexpectedly stopped","type":"api_error"}})",
       "model runner has unexpectedly stopped"},
      {R"(data: {"error":"out of memory"})", "out of memory"},
      {R"(data: {"error":{"code":500}})", R"({"code":500})"}};
  // The three cases cover the ways the message is found: in the "message" member, as the error
  // string itself, and, with neither present, as the dump of the whole error object.
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    std::vector<std::string> seen;
    EventSink sink = [&](const LLMEvent& e) {
      seen.push_back(describe_event(e));
      return true;
    };
    OaiStreamReader reader(sink);
    EXPECT_TRUE(reader.line(R"(data: {"choices":[{"delta":{"content":"Half"}}]})"));
    EXPECT_TRUE(reader.line(
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"{}"}}]}}]})"));
    EXPECT_FALSE(reader.line(line)) << "reading stops at the error";
    EXPECT_EQ(reader.failure(), message);
    // The failure latches: even a well-formed chunk that follows is refused, and its text does not
    // reach the sink.
    EXPECT_FALSE(reader.line(R"(data: {"choices":[{"delta":{"content":"more"}}]})"));
    // The call gathered before the error is absent, because calls are pushed only by finish, which
    // is not called on a failed reader.
    EXPECT_EQ(seen, (std::vector<std::string>{"text:Half"}));
    reader.forget_tool_calls();
    EXPECT_FALSE(reader.failure()) << "a second attempt starts clean";
  }
  // A chunk with a null error is an ordinary chunk.
  std::vector<std::string> seen = run_lines(
      {R"(data: {"error":null,"choices":[{"delta":{"content":"fine"},"finish_reason":"stop"}]})"});
  // The one chunk carries both text and a finish reason, and both must be taken.
  EXPECT_EQ(seen, (std::vector<std::string>{"text:fine", "done:end_turn:-"}));
}

TEST(OaiTranslation, MessagesAndTools) {
  // Five messages go in and seven come out. The system prompt is put in front, and the third
  // message splits into two "tool" messages while its text block is left out. Call t2 has no input
  // and result t2 no content, which covers both defaults. The last message has an empty block list
  // and must still appear, with empty content.
  Json messages = Json::parse(R"([
    {"role": "user", "content": "What about APOE?"},
    {"role": "assistant", "content": [
      {"type": "text", "text": "Looking."}, {"type": "text", "text": "One moment."},
      {"type": "tool_use", "id": "t1", "name": "get_user_variants", "input": {"gene": "APOE"}},
      {"type": "tool_use", "id": "t2", "name": "clinvar_lookup"}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "t1", "content": "{\"count\":1}"},
      {"type": "text", "text": "dropped"},
      {"type": "tool_result", "tool_use_id": "t2"}]},
    {"role": "user", "content": [{"type": "text", "text": "and"}, {"type": "text", "text": "more"}]},
    {"role": "assistant", "content": []}
  ])");
  // The dumps are compared as text, so the order of the keys counts as well: "role" has to be
  // written before "content", and the results must keep the order of their blocks.
  EXPECT_EQ(
      to_oai_messages("SYS", messages).dump(),
      R"([{"role":"system","content":"SYS"},)"
      R"({"role":"user","content":"What about APOE?"},)"
      R"({"role":"assistant","content":"Looking. One moment.","tool_calls":[)"
      R"({"id":"t1","type":"function","function":{"name":"get_user_variants","arguments":"{\"gene\":\"APOE\"}"}},)"
      R"({"id":"t2","type":"function","function":{"name":"clinvar_lookup","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"t1","content":"{\"count\":1}"},)"
      R"({"role":"tool","tool_call_id":"t2","content":""},)"
      R"({"role":"user","content":"and more"},)"
      R"({"role":"assistant","content":""}])");
  // A message without a role stops the translation with an exception; it is not skipped the way a
  // block that is not an object is.
  EXPECT_THROW(to_oai_messages("S", Json::parse(R"([{"content": "no role"}])")), LLMError);
  // Tool x has neither description nor schema and gets an empty string and an empty object schema,
  // while the schema of y is passed on unchanged.
  EXPECT_EQ(
      to_oai_tools(
          Json::parse(
              R"([{"name": "x"}, {"name": "y", "description": "d", "input_schema": {"type": "object", "properties": {"a": {"type": "string"}}}}])"))
          .dump(),
      R"([{"type":"function","function":{"name":"x","description":"","parameters":{"type":"object","properties":{}}}},)"
      R"({"type":"function","function":{"name":"y","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}}])");
}

// Keeps the events themselves, so a test can check their number, order and type. text() joins the
// text deltas only; failure texts are sent as text deltas too, so they are part of it.
struct Turn {
  std::vector<LLMEvent> events;
  std::string text() const {
    std::string t;
    for (const auto& e : events)
      if (auto* d = std::get_if<TextDelta>(&e)) t += d->text;
    return t;
  }
};

// Runs one turn with a fixed system prompt and a single user message. The sink accepts every
// event, so these turns end by themselves and never by a stop.
Turn run_turn(LLMClient& client, const Json& tools) {
  Turn turn;
  client.stream_with_tools("sys", Json::array({{{"role", "user"}, {"content", "hi"}}}), tools,
                           [&](const LLMEvent& e) {
                             turn.events.push_back(e);
                             return true;
                           });
  return turn;
}

TEST(LocalClient, RequestFailuresAndTheRetryWithoutTools) {
  StandinServer server;
  std::atomic<int> calls{0};
  server.on("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    auto body = Json::parse(r.body);
    // Only the very first request is refused, and only if it offers tools. A client that repeated
    // the same body would get an answer too, so the checks on the second recorded body are what
    // prove that the tools were dropped.
    if (calls++ == 0 && body.contains("tools")) {
      return StandinResponse::json(
          {{"error",
            {{"message", "registry.ollama.ai/library/gemma:2b does not support tools"},
             {"type", "api_error"}}}},
          400);
    }
    return StandinResponse::sse({R"({"choices":[{"delta":{"content":"plain answer"}}]})",
                                 R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"});
  });
  // The base URL ends in a slash here and has none in the later clients. The handler is registered
  // for one exact path, so the answer shows that the client joins the two without doubling the
  // slash.
  LocalClient client("gemma:2b", server.base_url() + "/v1/");
  Json tools =
      Json::parse(R"([{"name": "t", "input_schema": {"type": "object", "properties": {}}}])");
  auto turn = run_turn(client, tools);
  EXPECT_EQ(turn.text(), "plain answer");
  // ASSERT rather than EXPECT, because the lines below index into the recorded requests.
  ASSERT_EQ(server.requests().size(), 2u);
  auto first = Json::parse(server.requests()[0].body);
  EXPECT_EQ(first["model"], "gemma:2b");
  EXPECT_EQ(first["max_tokens"], 2048);
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["tool_choice"], "auto");
  // The client was given no key, yet it sends a fixed bearer value.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer local");
  auto second = Json::parse(server.requests()[1].body);
  EXPECT_FALSE(second.contains("tools"));
  EXPECT_FALSE(second.contains("tool_choice"));
  // The refusal leaves no trace in the turn: text() above holds the plain answer alone, and the
  // turn still ends with a closing record.
  ASSERT_TRUE(std::holds_alternative<TurnComplete>(turn.events.back()));

  // Without tools no tool field is sent, and an error status becomes bracketed text.
  server.clear();
  calls = 5;
  StandinServer broken;
  broken.on("POST", "/v1/chat/completions", [](const RecordedRequest&) {
    return StandinResponse::json({{"error", "model 'nope' not found"}}, 404);
  });
  LocalClient missing("nope", broken.base_url() + "/v1");
  auto failed = run_turn(missing, Json::array());
  EXPECT_FALSE(Json::parse(broken.requests()[0].body).contains("tools"));
  // The body's "error" is a plain string here and an object with a "message" in the next test;
  // both forms must give the server's own words after the status.
  EXPECT_EQ(failed.text(),
            "\n\n[provider error] Local model server answered HTTP 404: model 'nope' not found");
  auto& last = std::get<TurnComplete>(failed.events.back());
  EXPECT_EQ(last.stop_reason, "end_turn");
  EXPECT_FALSE(last.usage);

  // Nothing listening: the instructions, with the fixed model name.
  LocalClient nobody("llama3", "http://127.0.0.1:1/v1");
  EXPECT_EQ(run_turn(nobody, tools).text(),
            "\n\n[provider error] Local Ollama is not reachable at the configured endpoint.\n\n"
            "**To fix:** go to **Settings** and add your API key (Anthropic / OpenAI / Groq), or "
            "run `ollama serve` "
            "locally and ensure the model is pulled:\n```\nollama pull qwen2.5:7b\n```");
}

// The three chat-completions adapters end a failed turn in one form: the failure as a paragraph
// of its own after the text that came, then "end_turn".
TEST(ChatCompletionsClients, OneFormOfFailureText) {
  StandinServer server;
  // The fallback answers whatever path is asked for, so one server can serve three clients whose
  // base URLs differ.
  server.fallback([](const RecordedRequest&) {
    return StandinResponse::json({{"error", {{"message", "boom"}}}}, 500);
  });
  LocalClient local("m", server.base_url() + "/v1");
  OpenAIClient openai("sk-form", "gpt-4o", server.base_url() + "/v1");
  GroqClient groq("gsk-form", "", server.base_url() + "/openai/v1");
  const std::vector<std::pair<LLMClient*, std::string>> cases = {
      {&local, "Local model server"}, {&openai, "OpenAI"}, {&groq, "Groq"}};
  for (const auto& [client, label] : cases) {
    SCOPED_TRACE(label);
    auto turn = run_turn(*client, Json::array());
    // The literal pins the exact text, and the next line ties it to the shared helper. If
    // PROVIDER_FAILURE_MARK were changed, the helper would follow along and only the literal would
    // notice.
    EXPECT_EQ(turn.text(), "\n\n[provider error] " + label + " answered HTTP 500: boom");
    EXPECT_EQ(turn.text(), provider_failure_text(label + " answered HTTP 500: boom"));
    // The count matters as much as the text: one failure text and one closing record, with nothing
    // between or after them.
    ASSERT_EQ(turn.events.size(), 2u);
    EXPECT_EQ(std::get<TurnComplete>(turn.events.back()).stop_reason, "end_turn");
  }
}

// An error the server sends inside its stream ends the turn as every other failure of these
// clients does: the text that came, the failure text with the server's message, "end_turn"; a
// call announced before the error is never run.
TEST(ChatCompletionsClients, AnErrorInsideTheStreamIsAFailedTurn) {
  StandinServer server;
  server.fallback([](const RecordedRequest&) {
    // The chunks after the error are bait. A reader that went on would see the finish reason
    // "tool_calls" and ask for the gathered call to be run.
    return StandinResponse::sse(
        {R"({"choices":[{"delta":{"content":"Half "}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"{}"}}]}}]})",
         R"({"error":{"message":"upstream overloaded gsk-inband-key","type":"server_error"}})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
  });
  LocalClient local("m", server.base_url() + "/v1");
  OpenAIClient openai("sk-proj-inband", "gpt-4o", server.base_url() + "/v1");
  GroqClient groq("gsk-inband-key", "", server.base_url() + "/openai/v1");
  const Json tools =
      Json::parse(R"([{"name": "t", "input_schema": {"type": "object", "properties": {}}}])");
  // The server's message contains the key that the Groq client was built with, so that client
  // alone has to show "[redacted]" in its place. To the other two, which hold different keys, it
  // is ordinary text and passes through.
  const std::vector<std::tuple<LLMClient*, std::string, std::string>> cases = {
      {&local, "Local model server", "upstream overloaded gsk-inband-key"},
      {&openai, "OpenAI", "upstream overloaded gsk-inband-key"},
      {&groq, "Groq", "upstream overloaded [redacted]"}};
  for (const auto& [client, label, message] : cases) {
    SCOPED_TRACE(label);
    auto turn = run_turn(*client, tools);
    // Three events are the text, the failure and the closing record. A pushed tool call would make
    // a fourth.
    ASSERT_EQ(turn.events.size(), 3u);
    EXPECT_EQ(std::get<TextDelta>(turn.events[0]).text, "Half ");
    EXPECT_EQ(std::get<TextDelta>(turn.events[1]).text,
              provider_failure_text(label + " reported an error: " + message));
    EXPECT_EQ(std::get<TurnComplete>(turn.events[2]).stop_reason, "end_turn");
  }
}

// A server that streams without ever ending a line fails the turn once the line passes the
// reader's limit, instead of being buffered for as long as it sends.
TEST(ChatCompletionsClients, AnEndlessLineFailsTheTurn) {
  StandinServer server;
  server.fallback([](const RecordedRequest&) {
    StandinResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // The first chunk ends its line, so "Half" is delivered before the trouble starts and must
    // stay in the turn.
    r.chunks = {R"(data: {"choices":[{"delta":{"content":"Half"}}]})"
                "\n\n"};
    // Forty chunks of 64 KiB make 2.5 MiB without a line break. The limit of 1 MiB is used up
    // after 16 of them, so the failure has to come well before the server has finished.
    for (int i = 0; i < 40; ++i) r.chunks.push_back(std::string(64 * 1024, ' '));
    return r;
  });
  LocalClient local("m", server.base_url() + "/v1");
  OpenAIClient openai("sk-line", "gpt-4o", server.base_url() + "/v1");
  // The expected prefix differs: the local client reports the bare message, and OpenAI puts its
  // name in front.
  for (const auto& [client, label] :
       std::vector<std::pair<LLMClient*, std::string>>{{&local, ""}, {&openai, "OpenAI: "}}) {
    SCOPED_TRACE(client->provider());
    auto turn = run_turn(*client, Json::array());
    ASSERT_EQ(turn.events.size(), 3u);
    EXPECT_EQ(std::get<TextDelta>(turn.events[1]).text,
              provider_failure_text(label + "a line of the stream is longer than 1 MiB"));
  }
}

// A credential store of the test's own: the factory never reads the keyring of the machine the
// tests run on.
class MemoryCredentialStore : public security::CredentialStore {
 public:
  // Entries are keyed by service and account together, and a second write replaces the first. An
  // empty secret is stored like any other and read back as an empty string, not as nullopt; a test
  // below relies on this to stand for a removed key.
  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    entries_[{service, account}] = secret;
    return true;
  }
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    // Counted before the lookup, so a read that finds nothing counts too. That is what lets a test
    // show that this store was asked.
    ++reads_;
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  int reads() const { return reads_; }

 private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  int reads_ = 0;
};

// Isolates each factory test from the machine and from the other tests. The settings, the
// process-wide client and the credential store are global state, so they are replaced or reset on
// both sides of a test.
class Factory : public ::testing::Test {
 protected:
  // HOME is changed before the settings are reset, so that whatever they load next is looked up in
  // the temporary directory.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    reset_settings_for_tests();
    security::set_credential_store_for_tests(credentials_);
  }
  void TearDown() override {
    // The environment belongs to the whole process. A test that sets a further variable must add
    // its name here, or the value carries over into the tests that run after it.
    for (const char* v : {"KESTO_PROVIDER", "KESTO_MODEL", "OPENAI_API_KEY", "KESTO_LOCAL_MODEL",
                          "KESTO_DEMO_ENDPOINT_URL", "KESTO_DEMO_HMAC_SECRET", "ANTHROPIC_API_KEY",
                          "GEMINI_API_KEY", "GROQ_API_KEY"})
      ::unsetenv(v);
    // This comes after the variables are cleared; in the other order, settings loaded in between
    // could still pick up the old values.
    reset_settings_for_tests();
    reset_llm();
    security::set_credential_store_for_tests(nullptr);
  }
  // GoogleTest builds a new fixture object for every test, so directory and store are never shared
  // between two of them.
  kesto::testing::TempDir home_;
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(Factory, SelectionRules) {
  ::setenv("KESTO_LOCAL_MODEL", "", 1);
  reset_settings_for_tests();
  auto local = make_llm_client("local", std::nullopt, std::nullopt);
  EXPECT_EQ(local->provider(), "local");
  EXPECT_EQ(local->model(), "qwen2.5:7b") << "empty local_model setting";
  // A model named in the call wins over the setting.
  EXPECT_EQ(make_llm_client("local", std::nullopt, "llama3")->model(), "llama3");
  // The provider's name is matched without regard to case, and an empty key or model counts as not
  // given.
  EXPECT_EQ(make_llm_client("LOCAL", "", "")->provider(), "local");
  try {
    make_llm_client("Mistral", std::nullopt, std::nullopt);
    // Reached only if nothing was thrown. Another type of exception would not be caught here and
    // would fail the test as well.
    FAIL();
  } catch (const UnsupportedProvider& e) {
    EXPECT_STREQ(
        e.what(),
        "Provider 'mistral' is not supported. Choose: anthropic | openai | gemini | groq | local");
  }
  // A hosted provider without a key anywhere falls back to the local server and its own model.
  auto fallback = make_llm_client("anthropic", "", "claude-x");
  // The requested "claude-x" is given up together with its provider, since the name would mean
  // nothing to a local server.
  EXPECT_EQ(fallback->provider(), "local");
  EXPECT_EQ(fallback->model(), "qwen2.5:7b");
  EXPECT_GT(credentials_->reads(), 0) << "the test's own credential store was asked";
  // ...or to the demo service where one is configured.
  ::setenv("KESTO_DEMO_ENDPOINT_URL", "http://127.0.0.1:9/demo", 1);
  ::setenv("KESTO_DEMO_HMAC_SECRET", "s", 1);
  reset_settings_for_tests();
  auto demo = make_llm_client("anthropic", std::nullopt, std::nullopt);
  EXPECT_EQ(demo->provider(), "demo");
  // Compared with the setting rather than a literal, so a change of the default demo model does
  // not break the test.
  EXPECT_EQ(demo->model(), get_settings()->demo_model);
}

TEST_F(Factory, ModelSettingAppliesToOtherProvidersOnlyWhenChosen) {
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ::setenv("KESTO_PROVIDER", "OpenAI", 1);
  reset_settings_for_tests();
  // Called without arguments, the factory takes provider, key and model from the settings. The
  // provider is written "OpenAI" there, so its case is ignored in this source too.
  auto client = make_llm_client();
  EXPECT_EQ(client->provider(), "openai");
  EXPECT_EQ(client->model(), "gpt-4o") << "the default model setting names an Anthropic model";
  ::setenv("KESTO_MODEL", "gpt-4.1-mini", 1);
  reset_settings_for_tests();
  EXPECT_EQ(make_llm_client()->model(), "gpt-4.1-mini");
  // Once the model is set explicitly, it applies to whichever provider is asked for, even where
  // the name belongs to another one. The key "k" is needed only to keep the factory from falling
  // back to the local server.
  EXPECT_EQ(make_llm_client("anthropic", "k", std::nullopt)->model(), "gpt-4.1-mini");
}

TEST_F(Factory, HostedProvidersWithAKeyGetTheirAdapters) {
  ::setenv("ANTHROPIC_API_KEY", "a-key", 1);
  ::setenv("GEMINI_API_KEY", "g-key", 1);
  reset_settings_for_tests();
  auto anthropic = make_llm_client("Anthropic", std::nullopt, std::nullopt);
  // The cast checks which adapter was really built; the strings from provider() and model() alone
  // could not show that.
  EXPECT_NE(dynamic_cast<AnthropicClient*>(anthropic.get()), nullptr);
  EXPECT_EQ(anthropic->model(), "claude-opus-4-7");
  auto gemini = make_llm_client("GEMINI", std::nullopt, std::nullopt);
  EXPECT_NE(dynamic_cast<GeminiClient*>(gemini.get()), nullptr);
  EXPECT_EQ(gemini->model(), "gemini-2.0-flash");
  // A key given with the request is enough; the environment holds none for these two.
  auto openai = make_llm_client("openai", "o-key", "gpt-4.1");
  auto* native = dynamic_cast<OpenAIClient*>(openai.get());
  // Ends the test here if the cast failed, since the next line calls through the pointer.
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->mode(), OpenAIClient::Mode::native);
  EXPECT_EQ(openai->provider(), "openai");
  EXPECT_EQ(openai->model(), "gpt-4.1");
  auto groq = make_llm_client("groq", "q-key", std::nullopt);
  EXPECT_NE(dynamic_cast<GroqClient*>(groq.get()), nullptr);
  EXPECT_EQ(groq->provider(), "groq");
  EXPECT_EQ(groq->model(), "llama-3.3-70b-versatile");
  // The key given two calls earlier is not remembered: with an empty one, and none in the settings
  // or the store, Groq falls back as well.
  EXPECT_EQ(make_llm_client("groq", "", std::nullopt)->provider(), "local");
}

TEST_F(Factory, AKeyInTheCredentialStoreIsUsedWhenTheSettingsHoldNone) {
  // The fixture and the factory hold the same store object, so a write made here is seen by the
  // next lookup. The account name is the provider's name in lower case.
  credentials_->write(security::CREDENTIAL_SERVICE, "groq", "gsk-from-the-store");
  auto groq = make_llm_client("groq", std::nullopt, std::nullopt);
  EXPECT_NE(dynamic_cast<GroqClient*>(groq.get()), nullptr);
  // The entry for Groq must not serve another provider, so the lookup has to go by account and not
  // just by service.
  EXPECT_EQ(make_llm_client("openai", std::nullopt, std::nullopt)->provider(), "local")
      << "no key saved for OpenAI";
  // An empty entry (a key removed) counts as none.
  credentials_->write(security::CREDENTIAL_SERVICE, "groq", "");
  EXPECT_EQ(make_llm_client("groq", std::nullopt, std::nullopt)->provider(), "local");
}

TEST_F(Factory, ProcessWideClientIsRebuiltOnlyAfterReset) {
  ::setenv("KESTO_LOCAL_MODEL", "first", 1);
  reset_settings_for_tests();
  // Drops any client built earlier in the process, so that get_llm has to build one from the
  // settings just reset.
  reset_llm();
  auto a = get_llm();
  EXPECT_EQ(a->model(), "first");
  // The environment variable still says "first", so the new client further down also shows that an
  // updated setting wins over it.
  update_settings(nlohmann::json{{"local_model", "second"}});
  // The pointers are compared, not just the models: it has to be the very same client object.
  EXPECT_EQ(get_llm(), a) << "without reset the old client stays";
  reset_llm();
  EXPECT_EQ(get_llm()->model(), "second");
  // The caller shares ownership of the client, so a reset in the middle of a turn does not destroy
  // the one in use.
  EXPECT_EQ(a->model(), "first") << "a holder of the old client keeps it";
}

}  // namespace
}  // namespace kesto::llm
