// The hosted model providers through POST /chat against the real sidecar: stand-ins speaking the
// Anthropic, OpenAI, Gemini and Groq wire formats, a scripted local model server, and stand-ins
// for E-utilities and SNPedia.
#include <gtest/gtest.h>

#include "chat_model.h"
#include "client.h"
#include "eutils.h"
#include "providers.h"
#include "sidecar.h"
#include "standin.h"

namespace kesto::testing {
namespace {

using standins::AnthropicStandin;
using standins::ChatModelStandin;
using standins::EutilsStandin;
using standins::GeminiStandin;
using standins::ModelCall;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;
namespace oai = standins::oai;

const std::string ANTHROPIC_KEY = "sk-ant-api03-blackbox-Q7w2";
const std::string OPENAI_KEY = "sk-proj-blackbox-M4k8";
const std::string GEMINI_KEY = "AIzaSyBlackbox-R2d9";
const std::string GROQ_KEY = "gsk_blackbox_T5p1";

using Stream = EventStream;

Stream ask(const Client& c, const std::string& message) {
  Stream s;
  auto reply = c.stream("POST", "/chat", Json{{"message", message}}.dump(),
                        {{"Content-Type", "application/json"}}, [&](const std::string& chunk) {
                          s.raw += chunk;
                          return true;
                        });
  s.status = reply.status;
  if (s.status == 200)
    s.events = parse_sse_events(s.raw);
  else
    s.raw = reply.body.empty() ? s.raw : reply.body;
  return s;
}

std::string small_export() {
  std::string text = "# rsid\tchromosome\tposition\tgenotype\n";
  for (int i = 0; i < 20; ++i)
    text += "rs" + std::to_string(900000 + i) + "\t2\t" + std::to_string(1000 + i * 10) + "\tAG\n";
  text += "rs429358\t19\t45411941\tCT\nrs7412\t19\t45412079\tCC\n";
  return text;
}

struct World {
  AnthropicStandin anthropic;
  ChatModelStandin openai;
  GeminiStandin gemini;
  ChatModelStandin groq{"/openai/v1"};
  ChatModelStandin local;
  EutilsStandin ncbi;
  StandinServer wiki;
  std::unique_ptr<Sidecar> sidecar;
  std::unique_ptr<Client> client;

  explicit World(std::map<std::string, std::string> extra = {}) {
    wiki.fallback([](const RecordedRequest& r) {
      const std::string title = r.query_param("titles").value_or("");
      return StandinResponse::json(
          {{"query", {{"pages", {{"-1", {{"title", title}, {"missing", ""}}}}}}}});
    });
    std::map<std::string, std::string> env = {
        {"KESTO_ANTHROPIC_BASE_URL", anthropic.base_url()},
        {"KESTO_OPENAI_BASE_URL", openai.base_url()},
        {"KESTO_GEMINI_BASE_URL", gemini.base_url()},
        {"KESTO_GROQ_BASE_URL", groq.base_url()},
        {"KESTO_LOCAL_BASE_URL", local.base_url()},
        {"KESTO_EUTILS_BASE_URL", ncbi.base_url()},
        {"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"}};
    for (auto& [k, v] : extra) env[k] = v;
    sidecar = std::make_unique<Sidecar>(SidecarOptions{.env = env});
    client = std::make_unique<Client>(sidecar->base_url());
  }
  void import_genome() {
    Upload u;
    u.filename = "genome.txt";
    u.data = small_export();
    ASSERT_EQ(client->upload("/upload/genome", u).status, 200);
  }
  // Requests that reached each model service: anthropic, openai, gemini, groq, local.
  std::vector<std::size_t> reached() const {
    return {anthropic.bodies().size(), openai.bodies().size(), gemini.bodies().size(),
            groq.bodies().size(), local.bodies().size()};
  }
};

// How a test drives one hosted provider: its settings, its scripts and what it received.
struct Provider {
  std::string name;
  std::string key_env;
  std::string key;
  std::string default_model;
  std::function<void(World&, const std::vector<ModelCall>&, const std::string&)> call_tools;
  std::function<void(World&, const std::vector<std::string>&)> say;
  std::function<std::vector<RecordedRequest>(World&)> requests;
  // The key as the service received it.
  std::function<std::optional<std::string>(const RecordedRequest&)> key_sent;
  std::function<std::string(const Json& body)> model_sent;
  bool usage = true;  // the provider reports usage
};

// A chat-completions answer with OpenAI's usage chunk, or Groq's usage inside its last chunk.
void oai_say(ChatModelStandin& m, const std::vector<std::string>& pieces, bool groq) {
  ChatModelStandin::Answer a;
  for (const auto& p : pieces) a.chunks.push_back(oai::text(p));
  if (groq) {
    Json last = Json::parse(oai::finish("stop"));
    last["x_groq"] = {{"id", "req_01"},
                      {"usage", {{"prompt_tokens", 91}, {"completion_tokens", 17}}}};
    a.chunks.push_back(last.dump());
  } else {
    a.chunks.push_back(oai::finish("stop"));
    a.chunks.push_back(oai::usage(91, 17));
  }
  m.script(std::move(a));
}

std::optional<std::string> bearer(const RecordedRequest& r) {
  auto h = r.header("Authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
  return h->substr(7);
}

std::vector<Provider> providers() {
  return {
      {"anthropic", "ANTHROPIC_API_KEY", ANTHROPIC_KEY, "claude-opus-4-7",
       [](World& w, const std::vector<ModelCall>& c, const std::string& t) {
         w.anthropic.call_tools(c, t);
       },
       [](World& w, const std::vector<std::string>& p) { w.anthropic.say(p, 91, 17); },
       [](World& w) { return w.anthropic.server().requests(); },
       [](const RecordedRequest& r) { return r.header("x-api-key"); },
       [](const Json& b) { return b["model"].get<std::string>(); }},
      {"openai", "OPENAI_API_KEY", OPENAI_KEY, "gpt-4o",
       [](World& w, const std::vector<ModelCall>& c, const std::string& t) {
         w.openai.call_tools(c, t);
       },
       [](World& w, const std::vector<std::string>& p) { oai_say(w.openai, p, false); },
       [](World& w) { return w.openai.server().requests(); }, bearer,
       [](const Json& b) { return b["model"].get<std::string>(); }},
      {"gemini", "GEMINI_API_KEY", GEMINI_KEY, "gemini-2.0-flash",
       [](World& w, const std::vector<ModelCall>& c, const std::string& t) {
         w.gemini.call_tools(c, t);
       },
       [](World& w, const std::vector<std::string>& p) { w.gemini.say(p, 91, 17); },
       [](World& w) { return w.gemini.server().requests(); },
       [](const RecordedRequest& r) { return r.header("x-goog-api-key"); },
       [](const Json&) { return std::string(); }},
      {"groq", "GROQ_API_KEY", GROQ_KEY, "llama-3.3-70b-versatile",
       [](World& w, const std::vector<ModelCall>& c, const std::string& t) {
         w.groq.call_tools(c, t);
       },
       [](World& w, const std::vector<std::string>& p) { oai_say(w.groq, p, true); },
       [](World& w) { return w.groq.server().requests(); }, bearer,
       [](const Json& b) { return b["model"].get<std::string>(); }},
  };
}

// The tool results of the first turn as the second request carries them, in the provider's
// shape: {tool name or call id, result JSON} per result, in order.
std::vector<std::pair<std::string, Json>> results_sent(const std::string& provider,
                                                       const Json& body) {
  std::vector<std::pair<std::string, Json>> out;
  if (provider == "anthropic") {
    const Json& messages = body["messages"];
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"][0], Json({{"type", "text"}, {"text", "Checking. "}}));
    EXPECT_EQ(messages[2]["role"], "user");
    for (const auto& b : messages[2]["content"]) {
      EXPECT_EQ(b["type"], "tool_result");
      out.emplace_back(b["tool_use_id"], Json::parse(b["content"].get<std::string>()));
    }
  } else if (provider == "gemini") {
    const Json& contents = body["contents"];
    EXPECT_EQ(contents.size(), 3u) << "the results of one turn in one user content";
    EXPECT_EQ(contents[1]["role"], "model");
    EXPECT_EQ(contents[1]["parts"][0], Json({{"text", "Checking. "}}));
    EXPECT_EQ(contents[1]["parts"][1]["functionCall"]["args"], Json({{"gene", "APOE"}}));
    EXPECT_EQ(contents[2]["role"], "user");
    for (const auto& p : contents[2]["parts"])
      out.emplace_back(p["functionResponse"]["name"], p["functionResponse"]["response"]);
  } else {
    const Json& messages = body["messages"];
    EXPECT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], "Checking. ");
    EXPECT_EQ(messages[2]["tool_calls"].size(), 2u);
    for (std::size_t i = 3; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["role"], "tool");
      out.emplace_back(messages[i]["tool_call_id"],
                       Json::parse(messages[i]["content"].get<std::string>()));
    }
  }
  return out;
}

TEST(Providers, EachProviderStreamsACitedAnswerThroughTwoParallelCalls) {
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    World w({{"KESTO_PROVIDER", p.name}, {p.key_env, p.key}});
    w.import_genome();
    w.ncbi.ids("pubmed", "APOE lipids", {"31000001", "31000002"});
    for (const char* pmid : {"31000001", "31000002"})
      w.ncbi.summary("pubmed", pmid,
                     {{"title", std::string("Study ") + pmid},
                      {"fulljournalname", "J Lipid Res"},
                      {"pubdate", "2021 Mar"}});
    const bool gemini = p.name == "gemini";
    p.call_tools(w,
                 {{"call_a", "get_user_variants", {{"gene", "APOE"}}},
                  {"call_b", "pubmed_search", {{"query", "APOE lipids"}, {"max_results", 2}}}},
                 "Checking. ");
    p.say(w, {"Your APOE markers ", "are studied in [1] and [2]."});
    auto s = ask(*w.client, "What do my APOE markers mean for cholesterol?");
    ASSERT_EQ(s.status, 200) << s.raw;

    std::vector<std::string> expected = {"router",     "delta",    "tool_start",
                                         "tool_start", "tool_end", "tool_end"};
    // The first turn's usage comes after its calls (a chat-completions server that was not
    // asked for usage reports none).
    if (p.name == "anthropic" || gemini) expected.insert(expected.begin() + 4, "usage");
    for (const char* t : {"delta", "delta", "usage", "citations", "done"}) expected.push_back(t);
    EXPECT_EQ(s.types(), expected) << s.raw;
    EXPECT_EQ(s.text(), "Checking. Your APOE markers are studied in [1] and [2].");
    EXPECT_EQ(s.of("tool_start")[0]["args"], Json({{"gene", "APOE"}}));
    // The stand-ins' arguments went out with their keys sorted.
    EXPECT_EQ(nlohmann::json::parse(s.of("tool_start")[1]["args"].dump()),
              nlohmann::json({{"query", "APOE lipids"}, {"max_results", 2}}));
    EXPECT_EQ(s.of("usage").back(),
              Json({{"type", "usage"}, {"input_tokens", 91}, {"output_tokens", 17}}));
    auto citations = s.of("citations")[0]["list"];
    ASSERT_EQ(citations.size(), 2u);
    EXPECT_EQ(citations[0]["kind"], "pubmed");
    EXPECT_EQ(citations[0]["id"], "31000001");
    EXPECT_EQ(citations[1]["n"], 2);

    auto requests = p.requests(w);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(p.key_sent(r), p.key);
    Json first = Json::parse(requests[0].body);
    if (gemini) {
      EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-2.0-flash:streamGenerateContent");
    } else {
      EXPECT_EQ(p.model_sent(first), p.default_model);
    }

    auto results = results_sent(p.name, Json::parse(requests[1].body));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, gemini ? "get_user_variants" : "call_a");
    EXPECT_EQ(results[1].first, gemini ? "pubmed_search" : "call_b");
    EXPECT_EQ(results[0].second["count"], 2);
    EXPECT_EQ(results[1].second["cite_ids"], Json::array({1, 2}));
    EXPECT_EQ(w.local.bodies().size(), 0u);
  }
}

TEST(Providers, CutAndFailingStreams) {
  // Anthropic and Gemini let failures reach the chat, which ends with one error event; the
  // chat-completions adapters end the answer with bracketed text instead.
  struct Case {
    std::string provider;
    std::function<void(World&)> script;
    std::vector<std::string> types;
    std::string message;  // the error event's message, or the text's last delta
  };
  const std::vector<Case> cases = {
      {"anthropic",
       [](World& w) {
         AnthropicStandin::Answer a;
         a.frames.push_back(standins::anthropic::message_start(5));
         for (auto& f : standins::anthropic::text(0, {"Half ", "an answer"})) a.frames.push_back(f);
         a.cut_after = 3;  // start, block start, first piece
         w.anthropic.script(a);
       },
       {"router", "delta", "error"},
       "Anthropic: request failed: "},
      {"anthropic",
       [](World& w) {
         AnthropicStandin::Answer a;
         a.frames.push_back(standins::anthropic::message_start(5));
         for (auto& f : standins::anthropic::text(0, {"Half"})) a.frames.push_back(f);
         a.frames.push_back(standins::anthropic::error("overloaded_error", "Overloaded"));
         a.frames.push_back(standins::anthropic::message_stop());
         w.anthropic.script(a);
       },
       {"router", "delta", "error"},
       "Anthropic reported an error: overloaded_error: Overloaded"},
      {"anthropic",
       [](World& w) {
         AnthropicStandin::Answer a;
         a.frames.push_back(standins::anthropic::message_start(5));
         for (auto& f : standins::anthropic::text(0, {"Half"})) a.frames.push_back(f);
         a.frames.push_back(standins::anthropic::message_delta("end_turn", 3));
         w.anthropic.script(a);  // ends cleanly, but without message_stop
       },
       {"router", "delta", "error"},
       "Anthropic's answer ended before it was complete"},
      {"anthropic",
       [](World& w) {
         w.anthropic.script(
             {.status = 529,
              .error_body =
                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
       },
       {"router", "error"},
       "Anthropic answered HTTP 529: Overloaded"},
      {"gemini",
       [](World& w) {
         GeminiStandin::Answer a;
         a.chunks = {standins::gemini::text("Half "), standins::gemini::text("an answer"),
                     standins::gemini::finish(1, 1)};
         a.cut_after = 1;
         w.gemini.script(a);
       },
       {"router", "delta", "error"},
       "Gemini: request failed: "},
      {"gemini",
       [](World& w) {
         w.gemini.script(
             {.status = 503,
              .error_body =
                  R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})"});
       },
       {"router", "error"},
       "Gemini answered HTTP 503: The model is overloaded. Please try again later."},
      {"openai",
       [](World& w) {
         ChatModelStandin::Answer a;
         a.chunks = {oai::text("Half "), oai::tool(0, "c1", "get_user_variants", "{}"),
                     oai::finish("tool_calls")};
         a.cut_after = 2;
         w.openai.script(a);
       },
       {"router", "delta", "delta", "citations", "done"},
       "\n\n[provider error] OpenAI: request failed: "},
      {"groq",
       [](World& w) {
         // An error object in place of a chunk, once the stream has begun.
         ChatModelStandin::Answer a;
         a.chunks = {
             oai::text("Half "), oai::tool(0, "c1", "get_user_variants", "{}"),
             R"({"error":{"message":"Service Unavailable","type":"internal_server_error"}})",
             oai::finish("tool_calls")};
         w.groq.script(a);
       },
       {"router", "delta", "delta", "citations", "done"},
       "\n\n[provider error] Groq reported an error: Service Unavailable"},
      {"groq",
       [](World& w) {
         w.groq.script(
             {.status = 500,
              .error_body =
                  R"({"error":{"message":"Internal Server Error","type":"internal_server_error"}})"});
       },
       {"router", "delta", "citations", "done"},
       "\n\n[provider error] Groq answered HTTP 500: Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.message);
    const auto all = providers();
    const auto p = *std::find_if(all.begin(), all.end(),
                                 [&](const Provider& x) { return x.name == c.provider; });
    World w({{"KESTO_PROVIDER", c.provider}, {p.key_env, p.key}});
    c.script(w);
    auto s = ask(*w.client, "Tell me about my DNA");
    ASSERT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.types(), c.types) << s.raw;
    if (s.types().back() == "error") {
      EXPECT_EQ(s.events.back()["message"].get<std::string>().rfind(c.message, 0), 0u)
          << s.events.back();
      EXPECT_TRUE(w.sidecar->wait_for_stderr("chat.error", std::chrono::seconds(5)));
    } else {
      auto deltas = s.of("delta");
      EXPECT_EQ(deltas.back()["text"].get<std::string>().rfind(c.message, 0), 0u) << s.raw;
      EXPECT_TRUE(s.of("tool_start").empty()) << "a call of a broken answer is never run";
    }
    EXPECT_EQ(p.requests(w).size(), 1u) << "no retry";
  }
}

// After six rounds of tool calls the closing turn still carries the calls and results: each
// service gets the tool definitions with tool use switched off in its own way, and takes the turn
// (the stand-ins refuse tool blocks without tools, as the services do).
TEST(Providers, ClosingTurnAfterTheRoundLimitIsTakenByEachService) {
  const Json chart = {{"chart_type", "bar"},
                      {"title", "Counts"},
                      {"items", Json::array({{{"label", "a"}, {"value", 1}}})}};
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    World w({{"KESTO_PROVIDER", p.name}, {p.key_env, p.key}});
    for (int i = 0; i < 6; ++i)
      p.call_tools(w, {{"chart_" + std::to_string(i), "render_visualization", chart}}, "");
    p.say(w, {"Here is ", "the answer."});
    auto s = ask(*w.client, "Chart my variants");
    ASSERT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.of("tool_end").size(), 6u);
    EXPECT_TRUE(s.of("error").empty()) << s.raw;
    ASSERT_EQ(s.types().back(), "done") << s.raw;
    EXPECT_EQ(s.text(), "Here is the answer.");

    auto requests = p.requests(w);
    ASSERT_EQ(requests.size(), 7u);
    const Json first = Json::parse(requests[0].body);
    const Json closing = Json::parse(requests[6].body);
    EXPECT_EQ(closing["tools"], first["tools"]) << "the definitions stay";
    if (p.name == "anthropic") {
      EXPECT_FALSE(first.contains("tool_choice"));
      EXPECT_EQ(closing["tool_choice"], Json({{"type", "none"}}));
    } else if (p.name == "gemini") {
      EXPECT_FALSE(first.contains("toolConfig"));
      EXPECT_EQ(closing["toolConfig"], Json({{"functionCallingConfig", {{"mode", "NONE"}}}}));
    } else {
      EXPECT_EQ(closing["tool_choice"], "none");
    }
  }
}

TEST(Providers, RefusedKeyNeverAppearsInEventsOrLogLines) {
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    World w({{"KESTO_PROVIDER", p.name}, {p.key_env, p.key}});
    // Each service refuses the key and, worst case, names it in its message.
    const std::string body = Json{{"type", "error"},
                                  {"error",
                                   {{"type", "authentication_error"},
                                    {"code", 401},
                                    {"message", "Invalid API key: " + p.key}}}}
                                 .dump();
    if (p.name == "anthropic") w.anthropic.script({.status = 401, .error_body = body});
    if (p.name == "openai") w.openai.script({.status = 401, .error_body = body});
    if (p.name == "gemini") w.gemini.script({.status = 401, .error_body = body});
    if (p.name == "groq") w.groq.script({.status = 401, .error_body = body});
    auto s = ask(*w.client, "hi");
    ASSERT_EQ(s.status, 200);
    EXPECT_NE(s.raw.find("401"), std::string::npos) << s.raw;
    EXPECT_NE(s.raw.find("Invalid API key: [redacted]"), std::string::npos) << s.raw;
    EXPECT_EQ(s.raw.find(p.key), std::string::npos) << s.raw;
    EXPECT_EQ(p.key_sent(p.requests(w).at(0)), p.key) << "the key went to the service";
    // A key saved through the settings endpoint is not shown or logged either.
    auto saved =
        w.client->post_json("/settings", {{"provider", p.name}, {"api_key", p.key + "-2"}});
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body.find(p.key), std::string::npos);
    EXPECT_EQ(w.client->get("/settings").body.find(p.key), std::string::npos);
    w.sidecar->stop();
    EXPECT_EQ(w.sidecar->stderr_text().find(p.key), std::string::npos) << w.sidecar->stderr_text();
  }
}

TEST(Providers, SelectionMatrix) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::vector<std::size_t> reached;  // anthropic, openai, gemini, groq, local
    std::string model;                 // the model the service was asked for
    std::string path;                  // where the request arrived
  };
  const std::vector<Case> cases = {
      {"mixed-case name",
       {{"KESTO_PROVIDER", "Gemini"}, {"GEMINI_API_KEY", GEMINI_KEY}},
       {0, 0, 1, 0, 0},
       "",
       "/v1beta/models/gemini-2.0-flash:streamGenerateContent"},
      {"upper-case name",
       {{"KESTO_PROVIDER", "OPENAI"}, {"OPENAI_API_KEY", OPENAI_KEY}},
       {0, 1, 0, 0, 0},
       "gpt-4o",
       "/v1/chat/completions"},
      {"no key falls back to the local model",
       {{"KESTO_PROVIDER", "anthropic"}, {"KESTO_MODEL", "claude-sonnet-4-5"}},
       {0, 0, 0, 0, 1},
       "qwen2.5:7b",
       "/v1/chat/completions"},
      {"a key for another provider does not count",
       {{"KESTO_PROVIDER", "gemini"},
        {"OPENAI_API_KEY", OPENAI_KEY},
        {"KESTO_LOCAL_MODEL", "llama3"}},
       {0, 0, 0, 0, 1},
       "llama3",
       "/v1/chat/completions"},
      {"groq at its own base address",
       {{"KESTO_PROVIDER", "groq"}, {"GROQ_API_KEY", GROQ_KEY}},
       {0, 0, 0, 1, 0},
       "llama-3.3-70b-versatile",
       "/openai/v1/chat/completions"},
      {"the default model setting stays with Anthropic",
       {{"KESTO_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", ANTHROPIC_KEY}},
       {1, 0, 0, 0, 0},
       "claude-opus-4-7",
       "/v1/messages"},
      {"an explicit model goes to any provider",
       {{"KESTO_PROVIDER", "groq"}, {"GROQ_API_KEY", GROQ_KEY}, {"KESTO_MODEL", "qwen-qwq-32b"}},
       {0, 0, 0, 1, 0},
       "qwen-qwq-32b",
       "/openai/v1/chat/completions"},
      {"an explicit model in Gemini's address",
       {{"KESTO_PROVIDER", "gemini"},
        {"GEMINI_API_KEY", GEMINI_KEY},
        {"KESTO_MODEL", "gemini-2.5-pro"}},
       {0, 0, 1, 0, 0},
       "",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(c.env);
    auto s = ask(*w.client, "hi");
    ASSERT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.types().back(), "done") << s.raw;
    EXPECT_EQ(s.text(), "(script ended)");
    EXPECT_EQ(w.reached(), c.reached);
    std::vector<RecordedRequest> all;
    for (auto* server : {&w.anthropic.server(), &w.openai.server(), &w.gemini.server(),
                         &w.groq.server(), &w.local.server()})
      for (auto& r : server->requests()) all.push_back(r);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, c.path);
    if (!c.model.empty()) {
      EXPECT_EQ(Json::parse(all[0].body)["model"], c.model);
    }
  }
}

TEST(Providers, SwitchingThroughSettingsTakesEffectOnTheNextChat) {
  World w;
  EXPECT_EQ(ask(*w.client, "one").text(), "(script ended)");
  EXPECT_EQ(w.reached(), (std::vector<std::size_t>{0, 0, 0, 0, 1}));

  auto r =
      w.client->post_json("/settings", {{"provider", "Anthropic"}, {"api_key", ANTHROPIC_KEY}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["provider_available"], true);
  w.anthropic.say({"from Anthropic"});
  EXPECT_EQ(ask(*w.client, "two").text(), "from Anthropic");
  EXPECT_EQ(w.reached(), (std::vector<std::size_t>{1, 0, 0, 0, 1}));
  EXPECT_EQ(w.anthropic.server().requests()[0].header("x-api-key"), ANTHROPIC_KEY);

  r = w.client->post_json(
      "/settings",
      {{"provider", "gemini"}, {"api_key", GEMINI_KEY}, {"model", "gemini-2.5-flash"}});
  ASSERT_EQ(r.status, 200) << r.body;
  w.gemini.say({"from Gemini"});
  EXPECT_EQ(ask(*w.client, "three").text(), "from Gemini");
  ASSERT_EQ(w.gemini.server().requests().size(), 1u);
  EXPECT_EQ(w.gemini.server().requests()[0].path,
            "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  EXPECT_EQ(w.gemini.server().requests()[0].header("x-goog-api-key"), GEMINI_KEY);

  // Back to a provider whose key was saved earlier in this session.
  r = w.client->post_json("/settings", {{"provider", "anthropic"}, {"model", "claude-haiku-4-5"}});
  ASSERT_EQ(r.status, 200) << r.body;
  w.anthropic.say({"again"});
  EXPECT_EQ(ask(*w.client, "four").text(), "again");
  EXPECT_EQ(w.anthropic.bodies().back()["model"], "claude-haiku-4-5");

  r = w.client->post_json("/settings", {{"provider", "local"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ask(*w.client, "five").text(), "(script ended)");
  EXPECT_EQ(w.reached(), (std::vector<std::size_t>{2, 0, 1, 0, 2}));
  w.sidecar->stop();
  for (const auto& key : {ANTHROPIC_KEY, GEMINI_KEY})
    EXPECT_EQ(w.sidecar->stderr_text().find(key), std::string::npos);
}

// A chat-completions server that closes a turn of complete tool calls with "stop" instead of
// "tool_calls": the calls run and the model gets their results.
TEST(Providers, ToolCallsClosedWithStopStillRun) {
  World w({{"KESTO_PROVIDER", "groq"}, {"GROQ_API_KEY", GROQ_KEY}});
  w.import_genome();
  ChatModelStandin::Answer calls;
  calls.chunks = {oai::tool(0, "call_s", "get_user_variants", R"({"gene": "APOE"})"),
                  oai::finish("stop")};
  w.groq.script(calls);
  w.groq.say({"You carry two APOE markers."});
  // Calls cut by the token limit are never run.
  ChatModelStandin::Answer cut;
  cut.chunks = {oai::tool(0, "call_t", "get_user_variants", R"({"gene": "AP)"),
                oai::finish("length")};
  w.groq.script(cut);

  auto s = ask(*w.client, "What are my APOE markers?");
  EXPECT_EQ(s.types(), (std::vector<std::string>{"router", "tool_start", "tool_end", "delta",
                                                 "citations", "done"}));
  EXPECT_EQ(s.of("tool_end")[0]["summary"], "2 variants");
  auto bodies = w.groq.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].back()["tool_call_id"], "call_s");

  auto stopped = ask(*w.client, "again");
  EXPECT_TRUE(stopped.of("tool_end").empty()) << stopped.raw;
  EXPECT_EQ(stopped.types().back(), "done");
  EXPECT_EQ(w.groq.bodies().size(), 3u);
}

TEST(Providers, ClientLeavingLetsGoOfTheProvidersStream) {
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    World w({{"KESTO_PROVIDER", p.name}, {p.key_env, p.key}});
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) words.push_back("word" + std::to_string(i) + " ");
    const auto delay = std::chrono::milliseconds(250);
    StandinServer* server = nullptr;
    if (p.name == "anthropic") {
      AnthropicStandin::Answer a;
      a.frames.push_back(standins::anthropic::message_start(5));
      for (auto& f : standins::anthropic::text(0, words)) a.frames.push_back(f);
      a.chunk_delay = delay;
      w.anthropic.script(a);
      server = &w.anthropic.server();
    } else if (p.name == "gemini") {
      GeminiStandin::Answer a;
      for (const auto& word : words) a.chunks.push_back(standins::gemini::text(word));
      a.chunk_delay = delay;
      w.gemini.script(a);
      server = &w.gemini.server();
    } else {
      ChatModelStandin& m = p.name == "openai" ? w.openai : w.groq;
      ChatModelStandin::Answer a;
      for (const auto& word : words) a.chunks.push_back(oai::text(word));
      a.chunk_delay = delay;
      m.script(a);
      server = &m.server();
    }
    std::string seen;
    w.client->stream("POST", "/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}},
                     [&](const std::string& chunk) {
                       seen += chunk;
                       return seen.find("\"delta\"") == std::string::npos;
                     });
    EXPECT_TRUE(server->wait_for_disconnects(1, std::chrono::seconds(10)))
        << "the sidecar let go of the provider's stream";
    EXPECT_EQ(w.client->get("/health").status, 200);
  }
}

}  // namespace
}  // namespace kesto::testing
