// The assistant through POST /chat against the real sidecar, with a scripted OpenAI-compatible
// model as the local model server and stand-ins for E-utilities and SNPedia.
#include <gtest/gtest.h>

#include "chat_model.h"
#include "client.h"
#include "eutils.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using standins::ChatModelStandin;
using standins::EutilsStandin;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;
namespace oai = standins::oai;

// Expected as the very last text of the system prompt: the first test compares it with the
// prompt's tail, so gene order, spacing and the final full stop all count.
const std::string GENES_LINE =
    "Notable genes covered include APOE, BDNF, COMT, MTHFR, MCM6, FTO, ACE, ACTN3, FOXO3, CYP2C19, "
    "CYP2D6, VKORC1.";

// A small 23andMe-style export: two APOE markers and 150 markers on chromosome 2.
std::string small_export() {
  // Tab-separated columns under a commented header line, with the genotype as two letters in one
  // column.
  std::string text = "# rsid\tchromosome\tposition\tgenotype\n";
  // Gives rs900000 to rs900149 at positions 1000 to 2490. The number matters: together with the
  // two APOE rows it makes the 152 variants the prompt test expects, and it exceeds the 100 rows
  // that a call with a huge limit gets back.
  for (int i = 0; i < 150; ++i)
    text += "rs" + std::to_string(900000 + i) + "\t2\t" + std::to_string(1000 + i * 10) + "\tAG\n";
  // The CT genotype here comes back from the variants tool as "C;T", which the citation test
  // checks.
  text += "rs429358\t19\t45411941\tCT\nrs7412\t19\t45412079\tCC\n";
  return text;
}

using Stream = EventStream;

// The events of an answer; each must be one data line.
std::vector<Json> parse_events(const std::string& raw) {
  // Walks the raw text from one blank line to the next. In "data: a\n\ndata: b\n\n" it looks at
  // "data: a" and then "data: b"; a newline inside either piece would fail the check. Text after
  // the last blank line is not examined here.
  for (std::size_t start = 0, end; (end = raw.find("\n\n", start)) != std::string::npos;
       start = end + 2) {
    EXPECT_EQ(raw.substr(start, end - start).find('\n'), std::string::npos)
        << "one data line per event";
  }
  return parse_sse_events(raw);
}

// Posts the body to /chat and reads the answer to its end. The result holds the status, the raw
// text and, for a 200, the parsed events, so tests can check both the wire form and the meaning.
Stream ask(const Client& c, const Json& body, const HeaderList& headers = {}) {
  HeaderList h = headers;
  h.emplace_back("Content-Type", "application/json");
  Stream s;
  // Returning true keeps the stream open; the tests about a departing client call stream()
  // themselves so that they can return false.
  auto reply = c.stream("POST", "/chat", body.dump(), h, [&](const std::string& chunk) {
    s.raw += chunk;
    return true;
  });
  s.status = reply.status;
  // A refusal is not an event stream, so it is not parsed. Its body goes into raw instead, where
  // the tests' failure messages print it.
  if (s.status == 200)
    s.events = parse_events(s.raw);
  else
    s.raw = reply.body.empty() ? s.raw : reply.body;
  return s;
}

struct World {
  ChatModelStandin model;
  EutilsStandin ncbi;
  StandinServer wiki;
  std::unique_ptr<Sidecar> sidecar;
  std::unique_ptr<Client> client;

  explicit World(std::map<std::string, std::string> extra = {}) {
    // Answers whatever the sidecar asks of the wiki. The title must be exactly "Rs429358", with a
    // capital R, although the tests pass the rsid in other spellings; other titles get a page
    // marked missing.
    wiki.fallback([](const RecordedRequest& r) {
      const std::string title = r.query_param("titles").value_or("");
      if (title != "Rs429358")
        return StandinResponse::json(
            {{"query", {{"pages", {{"-1", {{"title", title}, {"missing", ""}}}}}}}});
      Json rev = {{"slots",
                   {{"main",
                     {{"*",
                       "{{Rsnum|rsid=429358|Gene=apoe|Magnitude=3}}\nOne of two markers of the "
                       "APOE alleles."}}}}}};
      return StandinResponse::json(
          {{"query", {{"pages", {{"1", {{"title", title}, {"revisions", Json::array({rev})}}}}}}}});
    });
    std::map<std::string, std::string> env = {
        {"KESTO_LOCAL_BASE_URL", model.base_url()},
        {"KESTO_EUTILS_BASE_URL", ncbi.base_url()},
        {"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"}};
    // Applied after the defaults, so a test can replace one of them, as the test with an
    // unreachable model server does with KESTO_LOCAL_BASE_URL.
    for (auto& [k, v] : extra) env[k] = v;
    sidecar = std::make_unique<Sidecar>(SidecarOptions{.env = env});
    client = std::make_unique<Client>(sidecar->base_url());
  }
  void import_genome() {
    Upload u;
    u.filename = "genome.txt";
    u.data = small_export();
    // A failed ASSERT leaves just this helper; the calling test carries on and fails again at its
    // own checks.
    ASSERT_EQ(client->upload("/upload/genome", u).status, 200);
  }
};

// The shortest path through the assistant: one model request, no tool calls. It pins the event
// order, the escaping on the wire and the prompt the model receives.
TEST(Chat, AnswerWithoutToolsStreamsRouterDeltasCitationsDone) {
  World w;
  w.import_genome();
  // Two pieces of text, so two delta events are expected; the accented letter and the tick serve
  // the escaping checks.
  w.model.say({"Hello ", "wörld ✓"});
  auto s = ask(*w.client, {{"message", "Tell me about my DNA"}});
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.types(), (std::vector<std::string>{"router", "delta", "delta", "citations", "done"}));
  EXPECT_EQ(s.events[0]["specialist"], "generalist");
  EXPECT_EQ(s.text(), "Hello wörld ✓");
  // The citations event is sent even when nothing was cited, with an empty list.
  EXPECT_EQ(s.of("citations")[0]["list"], Json::array());
  EXPECT_NE(s.raw.find(R"(w\u00f6rld \u2713)"), std::string::npos) << "non-ASCII arrives escaped";
  // Read as unsigned char because plain char may be signed; a byte such as 0xC3 would then be
  // negative and pass the comparison unnoticed.
  for (unsigned char ch : s.raw) ASSERT_LT(ch, 0x80) << s.raw;

  auto bodies = w.model.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "qwen2.5:7b");
  EXPECT_EQ(bodies[0]["tools"].size(), 5u);
  const std::string system = bodies[0]["messages"][0]["content"];
  // The searched text stops just before the upload time, which differs from run to run.
  auto pos = system.find("\n\nUser genome: 152 variants loaded (GRCh37, uploaded ");
  ASSERT_NE(pos, std::string::npos) << system;
  EXPECT_EQ(system.substr(system.size() - GENES_LINE.size()), GENES_LINE);
  EXPECT_NE(system.find("\n\nDomain: general DNA insights."), std::string::npos);
  EXPECT_EQ(bodies[0]["messages"][1],
            Json({{"role", "user"}, {"content", "Tell me about my DNA"}}));
}

// Follows citation numbers across two tool turns and a final answer, then checks what was sent
// back to the model each time. Article 30000002 is found by both searches on purpose, to show that
// numbers belong to sources and not to hits.
TEST(Chat, ToolRoundsWithNumberedCitations) {
  World w;
  w.import_genome();
  w.ncbi.ids("pubmed", "APOE e4 Alzheimer", {"30000001", "30000002"});
  w.ncbi.ids("pubmed", "APOE lipids", {"30000002", "30000003"});
  for (const char* pmid : {"30000001", "30000002", "30000003"})
    w.ncbi.summary("pubmed", pmid,
                   {{"title", std::string("Article ") + pmid},
                    {"fulljournalname", "J"},
                    {"pubdate", "2020 Jan"}});
  // The search term holds the lower-case rsid, matching the spelling used in the ClinVar call
  // below.
  w.ncbi.ids("clinvar", "rs429358[Variant ID]", {"17864"});
  w.ncbi.summary(
      "clinvar", "17864",
      {{"title", "APOE c.388T>C"}, {"germline_classification", {{"description", "risk factor"}}}});

  // Turn 1: text, then two calls whose arguments arrive in fragments.
  w.model.call_tools(
      {{"call_1", "get_user_variants", {{"rsid", "RS429358"}}},
       {"call_2", "pubmed_search", {{"query", "APOE e4 Alzheimer"}, {"max_results", 2}}}},
      "Checking your data. ");
  // Turn 2: ClinVar, SNPedia and a second search that finds one article again.
  w.model.call_tools({{"call_3", "clinvar_lookup", {{"rsid", "rs429358"}}},
                      {"call_4", "lookup_snpedia", {{"rsid", "RS429358"}}},
                      {"call_5", "pubmed_search", {{"query", "APOE lipids"}, {"max_results", 2}}}});
  w.model.say({"You carry **APOE** `rs429358` (C;T) [4][5], studied in [1][2][3]."});
  auto s = ask(*w.client, {{"message", "What does my APOE mean for memory?"}});
  ASSERT_EQ(s.status, 200) << s.raw;
  // Within a turn the start events of all its calls come before the first end event: two and two
  // in the first turn, three and three in the second. The second turn has no text, so no delta
  // stands between them.
  EXPECT_EQ(s.types(), (std::vector<std::string>{"router", "delta", "tool_start", "tool_start",
                                                 "tool_end", "tool_end", "tool_start", "tool_start",
                                                 "tool_start", "tool_end", "tool_end", "tool_end",
                                                 "delta", "citations", "done"}));
  EXPECT_EQ(s.events[0]["specialist"], "brain_health");
  EXPECT_EQ(s.events[2]["args"], Json({{"rsid", "RS429358"}}));
  std::vector<std::string> summaries;
  // End events come in the order of the calls, so each summary can be matched by position. The
  // last search still reports two hits although one article was already known.
  for (const auto& e : s.of("tool_end")) summaries.push_back(e["summary"]);
  EXPECT_EQ(summaries, (std::vector<std::string>{"1 variants", "2 PubMed hits", "1 variants",
                                                 "found", "2 PubMed hits"}));

  auto citations = s.of("citations")[0]["list"];
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    EXPECT_EQ(citations[i]["n"], i + 1) << "numbers without gaps";
    keys.push_back(citations[i]["kind"].get<std::string>() + ":" +
                   citations[i]["id"].get<std::string>());
  }
  // Numbers follow first appearance: the first search takes 1 and 2, ClinVar 3, SNPedia 4, and the
  // second search adds just 30000003 as 5.
  EXPECT_EQ(keys, (std::vector<std::string>{"pubmed:30000001", "pubmed:30000002", "clinvar:17864",
                                            "snpedia:rs429358", "pubmed:30000003"}));
  EXPECT_EQ(citations[2]["title"], "APOE c.388T>C");
  EXPECT_EQ(citations[2]["excerpt"], "risk factor");
  EXPECT_EQ(citations[3]["title"], "SNPedia: APOE rs429358");
  // The page link is built from the configured API address, with index.php and the capitalised
  // title in place of api.php.
  EXPECT_EQ(citations[3]["url"], w.wiki.base_url() + "/w/index.php/Rs429358");
  // The journal name plus the year alone, taken from the publication date "2020 Jan".
  EXPECT_EQ(citations[0]["excerpt"], "J (2020)");

  // What the model saw: its calls with their ids, then one result per call with matching ids.
  auto bodies = w.model.bodies();
  // Two turns that called tools and one that answered, each a separate request carrying the
  // conversation so far.
  ASSERT_EQ(bodies.size(), 3u);
  const Json& second = bodies[1]["messages"];
  ASSERT_EQ(second.size(), 5u);  // system, user, assistant, two tool results
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_EQ(second[2]["content"], "Checking your data. ");
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "call_1");
  // Arguments travel as JSON text inside a string, so they are parsed before comparing. A plain
  // nlohmann::json object sorts its keys, which makes their order in that text irrelevant.
  EXPECT_EQ(
      nlohmann::json::parse(second[2]["tool_calls"][1]["function"]["arguments"].get<std::string>()),
      nlohmann::json({{"query", "APOE e4 Alzheimer"}, {"max_results", 2}}));
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  auto variants = Json::parse(second[3]["content"].get<std::string>());
  EXPECT_EQ(variants["count"], 1);
  EXPECT_EQ(variants["variants"][0]["genotype"], "C;T");
  EXPECT_EQ(second[4]["tool_call_id"], "call_2");
  EXPECT_EQ(Json::parse(second[4]["content"].get<std::string>())["cite_ids"], Json::array({1, 2}));
  const Json& third = bodies[2]["messages"];
  // The five earlier messages, the second assistant turn at index 5, then the ClinVar, SNPedia and
  // PubMed results at 6, 7 and 8.
  ASSERT_EQ(third.size(), 9u);
  auto again = Json::parse(third[8]["content"].get<std::string>());
  EXPECT_EQ(third[8]["tool_call_id"], "call_5");
  EXPECT_EQ(again["cite_ids"], Json::array({2, 5})) << "an article found twice keeps its number";
  auto snp = Json::parse(third[7]["content"].get<std::string>());
  EXPECT_EQ(snp["found"], true);
  // The number told to the model is the one the reader sees: citations[3] above has n equal to 4.
  EXPECT_EQ(snp["cite_id"], 4);
}

// The model asks for a chart in seven turns running. Six are carried out; the seventh request
// forbids tools, and a call made in reply to it is dropped.
TEST(Chat, SixToolRoundsThenAClosingAnswerWithToolUseSwitchedOff) {
  World w;
  for (int i = 0; i < 7; ++i)
    w.model.call_tools({{"v" + std::to_string(i),
                         "render_visualization",
                         {{"chart_type", "gauge"},
                          {"title", "Risk"},
                          {"items", Json::array({{{"label", "x"}, {"value", 40}}})}}}});
  auto s = ask(*w.client, {{"message", "chart it"}});
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.of("viz").size(), 6u) << "the forced turn's calls make no events";
  EXPECT_EQ(s.of("tool_start").size(), 6u);
  // The chart's arguments pass through to the event unchanged, with the type added.
  EXPECT_EQ(s.of("viz")[0], Json({{"type", "viz"},
                                  {"chart_type", "gauge"},
                                  {"title", "Risk"},
                                  {"items", Json::array({{{"label", "x"}, {"value", 40}}})}}));
  EXPECT_EQ(s.types().back(), "done");
  auto bodies = w.model.bodies();
  // Six tool turns plus the closing one; the seventh reply does not lead to an eighth request.
  ASSERT_EQ(bodies.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(bodies[i].contains("tools")) << i;
    EXPECT_EQ(bodies[i]["tool_choice"], "auto") << i;
  }
  // The closing turn's conversation holds calls and results: the tools stay defined, their use is
  // switched off.
  EXPECT_EQ(bodies[6]["tools"], bodies[0]["tools"]);
  EXPECT_EQ(bodies[6]["tool_choice"], "none");
  const std::string system = bodies[6]["messages"][0]["content"];
  const std::string closing =
      "\n\nYou have already gathered enough information from the tools above. Do NOT request any "
      "more tools. "
      "Write your final answer to the user's question now, in clear prose, citing sources with [N] "
      "where relevant.";
  // The instruction must end the system prompt, so the tail is compared rather than searching for
  // it anywhere.
  EXPECT_EQ(system.substr(system.size() - closing.size()), closing);
  EXPECT_EQ(s.of("citations")[0]["list"], Json::array());
}

// PubMed is down and slow to say so: once the asker has gone, the search stops where it is instead
// of running its remaining attempts (about ten seconds here) for nobody.
TEST(Chat, KnowledgeLookUpsStopWhenTheAskerHasGone) {
  World w;
  // Holds the first search open long enough for the client to leave while it is still waiting.
  w.ncbi.delay(std::chrono::milliseconds(1500));
  w.ncbi.fail("esearch.fcgi", 10, EutilsStandin::Failure::status_503);
  w.model.call_tools({{"p", "pubmed_search", {{"query", "APOE"}}}});
  std::string seen;
  w.client->stream("POST", "/chat", R"({"message":"What does research say about APOE?"})",
                   {{"Content-Type", "application/json"}}, [&](const std::string& chunk) {
                     // The pieces are joined before searching because the marker may be split
                     // between two chunks. Returning false once it has appeared drops the
                     // connection.
                     seen += chunk;
                     return seen.find("\"tool_start\"") == std::string::npos;
                   });
  // Shows that the client left during a tool call; a stream that ended earlier would make the
  // counts below meaningless.
  ASSERT_NE(seen.find("\"tool_start\""), std::string::npos) << seen;
  // The log line marks the moment the sidecar has noticed, so the counts are taken after it rather
  // than while the search may still be running.
  ASSERT_TRUE(w.sidecar->wait_for_stderr("chat.client_gone", std::chrono::seconds(30)))
      << w.sidecar->stderr_text();
  // Zero is allowed too, since the client may leave before the first search request goes out.
  EXPECT_LE(w.ncbi.count("esearch.fcgi"), 1u) << "no attempt after the asker left";
  EXPECT_EQ(w.model.bodies().size(), 1u) << "no further model turn";
}

// Three kinds of failure in one sidecar: bad tool calls, a model that refuses tools, and a history
// that cannot be used. The first two still end in a normal answer, the last in an error event.
TEST(Chat, FailuresInsideTheAnswer) {
  World w;
  w.import_genome();
  // An unknown tool, a huge and a negative limit, a chart switched off by its arguments.
  w.model.call_tools({{"a", "read_mind", Json::object()},
                      {"b", "get_user_variants", {{"limit", 1e12}}},
                      {"c", "get_user_variants", {{"limit", -5}}},
                      {"d", "render_visualization", {{"rendered", false}}},
                      {"e", "lookup_snpedia", Json::object()}});
  w.model.say({"done"});
  auto s = ask(*w.client, {{"message", "go"}});
  std::vector<std::string> summaries;
  for (const auto& e : s.of("tool_end")) summaries.push_back(e["summary"]);
  // The limit is clamped at both ends: 1e12 becomes 100 and -5 becomes 1. The chart with rendered
  // set to false counts as ok yet sends no viz event.
  EXPECT_EQ(summaries, (std::vector<std::string>{"error: unknown tool read_mind", "100 variants",
                                                 "1 variants", "ok", "error: no rsid provided"}));
  EXPECT_TRUE(s.of("viz").empty());
  EXPECT_EQ(s.types().back(), "done");
  // The second request holds system, user and assistant messages first, so the results start at
  // index 3.
  auto results = w.model.bodies()[1]["messages"];
  EXPECT_EQ(Json::parse(results[3]["content"].get<std::string>()),
            Json({{"error", "unknown tool read_mind"}}));

  // "does not support tools": the same turn once more without tools.
  w.model.script(
      {.status = 400,
       .error_body = R"({"error":{"message":"model qwen2.5:7b does not support tools"}})"});
  w.model.say({"plain"});
  auto retried = ask(*w.client, {{"message", "again"}});
  EXPECT_EQ(retried.text(), "plain");
  auto bodies = w.model.bodies();
  // The refused request and its repeat are the last two recorded: the first offered tools, the
  // second leaves the field out altogether.
  EXPECT_TRUE(bodies[bodies.size() - 2].contains("tools"));
  EXPECT_FALSE(bodies.back().contains("tools"));

  // A history an adapter cannot translate ends the stream with one error event.
  auto bad =
      ask(*w.client, {{"message", "x"}, {"history", Json::array({{{"content", "no role"}}})}});
  // Routing is announced before the history is translated, so the router event is already out and
  // the failure has to arrive inside the stream, with no done event after it.
  EXPECT_EQ(bad.types(), (std::vector<std::string>{"router", "error"}));
  EXPECT_FALSE(bad.events[1]["message"].get<std::string>().empty());
  EXPECT_TRUE(w.sidecar->wait_for_stderr("chat.error", std::chrono::seconds(5)));
}

// Port 1 on the local machine stands for a server that does not answer. The trouble is reported as
// ordinary answer text, followed by citations and done, rather than as an error event.
TEST(Chat, ModelServerDownGivesTheInstructionsThenDone) {
  World w(std::map<std::string, std::string>{{"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:1/v1"}});
  auto s = ask(*w.client, {{"message", "Does my ACE genotype help my running?"}});
  EXPECT_EQ(s.types(), (std::vector<std::string>{"router", "delta", "citations", "done"}));
  EXPECT_EQ(s.events[0]["specialist"], "exercise");
  EXPECT_EQ(s.text(),
            "\n\n[provider error] Local Ollama is not reachable at the configured endpoint.\n\n"
            "**To fix:** go to **Settings** and add your API key (Anthropic / OpenAI / Groq), or "
            "run `ollama serve` "
            "locally and ensure the model is pulled:\n```\nollama pull qwen2.5:7b\n```");
}

TEST(Chat, RoutingOverrideAndHistory) {
  World w;
  // One scripted answer for each of the two questions below.
  w.model.say({"a"});
  w.model.say({"b"});
  Json history = Json::array(
      {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "reply"}}});
  // Left to itself this question goes to the exercise specialist, as the last check shows, so
  // "pharma" here can come only from the override.
  auto s = ask(*w.client, {{"message", "Does my ACE genotype help my running?"},
                           {"specialist", "pharma"},
                           {"history", history}});
  EXPECT_EQ(s.events[0]["specialist"], "pharma");
  auto body = w.model.bodies()[0];
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("Domain: pharmacogenomics."),
            std::string::npos);
  // System prompt, the two history messages in their order, then the new question.
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][1]["content"], "earlier");
  // The name is matched with its case: "Pharma" is not recognised, and the question is routed as
  // if no specialist had been given.
  auto ignored = ask(
      *w.client, {{"message", "Does my ACE genotype help my running?"}, {"specialist", "Pharma"}});
  EXPECT_EQ(ignored.events[0]["specialist"], "exercise");
}

TEST(Chat, RefusalsBeforeTheStream) {
  World w;
  // In turn: no message, a message that is not a string, a history that is not an array, a history
  // entry that is not an object, a specialist that is not a string, and text that is not JSON.
  for (const std::string& body :
       {std::string("{}"), std::string(R"({"message": 3})"),
        std::string(R"({"message": "x", "history": "no"})"),
        std::string(R"({"message": "x", "history": [1]})"),
        std::string(R"({"message": "x", "specialist": 5})"), std::string("nope")}) {
    auto r = w.client->post("/chat", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.header("Content-Type").value_or("").find("text/event-stream"), std::string::npos);
  }
  EXPECT_EQ(
      w.client->post("/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}}).status,
      200)
      << "message alone is enough";
  // The single request belongs to the accepted message; the six refused bodies never reached the
  // model.
  EXPECT_EQ(w.model.bodies().size(), 1u);

  // Hosted identity: no token, no stream.
  World hosted(std::map<std::string, std::string>{{"SUPABASE_JWT_SECRET", "chat-secret"}});
  auto r =
      hosted.client->post("/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 401);
  // The refusal comes before any model request, not just before the stream.
  EXPECT_TRUE(hosted.model.bodies().empty());
}

// Encrypts and then locks a store that holds a genome; the chat must answer 423 without asking the
// model.
TEST(Chat, LockedStoreIsRefusedWithAClearMessage) {
  World w;
  w.import_genome();
  auto enable =
      w.client->post_json("/auth/enable-encryption", {{"passphrase", "correct horse battery"}});
  ASSERT_EQ(enable.status, 200) << enable.body;
  ASSERT_EQ(w.client->post("/auth/lock", "").status, 200);
  auto r = w.client->post("/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 423) << r.body;
  EXPECT_NE(r.json()["detail"].get<std::string>().find("locked"), std::string::npos);
  EXPECT_TRUE(w.model.bodies().empty());
  // Stopped first, so that the log searched for the passphrase also covers the shutdown.
  w.sidecar->stop();
  EXPECT_EQ(w.sidecar->stderr_text().find("correct horse battery"), std::string::npos);
}

TEST(Chat, ClientLeavingStopsTheModelAndTheLoop) {
  World w;
  ChatModelStandin::Answer slow;
  // Forty words at 250 ms apiece keep the model talking for about ten seconds, far beyond the
  // moment the client leaves.
  for (int i = 0; i < 40; ++i) slow.chunks.push_back(oai::text("word" + std::to_string(i) + " "));
  // Placed after the words: if the sidecar read on to the end, it would run this tool and send a
  // second model request, which the last check would count.
  slow.chunks.push_back(oai::tool(0, "t", "get_user_variants", "{}"));
  slow.chunks.push_back(oai::finish("tool_calls"));
  slow.chunk_delay = std::chrono::milliseconds(250);
  w.model.script(slow);
  std::string seen;
  w.client->stream("POST", "/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}},
                   [&](const std::string& chunk) {
                     seen += chunk;
                     return seen.find("\"delta\"") ==
                            std::string::npos;  // leave after the first text
                   });
  // The disconnect is seen from the model server's side, which shows that the sidecar closed its
  // own upstream connection and did not merely stop forwarding.
  EXPECT_TRUE(w.model.server().wait_for_disconnects(1, std::chrono::seconds(10)))
      << "the sidecar let go of the model's stream";
  EXPECT_EQ(w.client->get("/health").status, 200) << "the sidecar keeps serving";
  w.sidecar->stop();  // lets every open request finish first
  EXPECT_EQ(w.model.bodies().size(), 1u) << "no further model request: the tool call never ran";
}

}  // namespace
}  // namespace kesto::testing
