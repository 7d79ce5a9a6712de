// Demo mode against real sidecars: a desktop sidecar without a key of its own whose chats go
// through a second sidecar acting as the demo service (its Anthropic address at the stand-in);
// the service's checks of a signed turn; the proxy facing a plain stand-in service; the replay of
// cached answers and the catalogue; the step that builds the replay cache.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "client.h"
#include "eutils.h"
#include "providers.h"
#include "sidecar.h"
#include "standin.h"
#include "tempdir.h"

extern char** environ;

namespace kesto::testing {
namespace {

namespace fs = std::filesystem;
using standins::AnthropicStandin;
using standins::ChatModelStandin;
using standins::EutilsStandin;
using standins::ModelCall;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// The shared signing key: 64 hexadecimal digits, used as text.
const std::string SIGNING_KEY = "9f3c1a7e5b2d8046e1f7a9c3b5d2e8f04a6c1e9b7d3f5a2c8e0b4d6f1a3c5e7b";
const std::string ANTHROPIC_KEY = "sk-ant-api03-demo-service-W3n6";
const std::string DEMO_MODEL = "claude-haiku-4-5-20251001";

std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    out += buf;
  }
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json user_messages(int n) {
  Json m = Json::array();
  for (int i = 0; i < n; ++i)
    m.push_back(
        {{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", "message " + std::to_string(i)}});
  return m;
}

// A turn request signed as the desktop app signs it.
Json signed_turn(std::int64_t ts, const Json& messages, const std::string& key = SIGNING_KEY) {
  return {{"system", "You are a genetics assistant."},
          {"messages", messages},
          {"ts", ts},
          {"sig", hmac_hex(key, std::to_string(ts) + ":" + std::to_string(messages.size()))}};
}

struct Stream {
  long status = 0;
  std::string raw;
  std::vector<Json> events;
  std::vector<std::string> field(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value(name, ""));
    return out;
  }
  std::string detail() const {
    auto j = Json::parse(raw, nullptr, false);
    return j.is_object() && j.contains("detail") ? j["detail"].dump() : raw;
  }
};

Stream post_stream(const Client& c, const std::string& path, const std::string& body) {
  Stream s;
  auto reply = c.stream("POST", path, body, {{"Content-Type", "application/json"}},
                        [&](const std::string& chunk) {
                          s.raw += chunk;
                          return true;
                        });
  s.status = reply.status;
  if (!reply.body.empty()) s.raw = reply.body;
  if (s.status == 200) s.events = parse_sse_events(s.raw);
  return s;
}

std::string small_export() {
  std::string text = "# rsid\tchromosome\tposition\tgenotype\n";
  for (int i = 0; i < 5; ++i)
    text += "rs" + std::to_string(900000 + i) + "\t2\t" + std::to_string(1000 + i * 10) + "\tAG\n";
  text += "rs429358\t19\t45411941\tCT\nrs7412\t19\t45412079\tCC\n";
  return text;
}

// The demo service: a sidecar with the signing key and its own Anthropic key.
struct DemoService {
  AnthropicStandin anthropic;
  std::unique_ptr<Sidecar> sidecar;
  std::unique_ptr<Client> client;
  explicit DemoService(bool with_secret = true, bool with_anthropic_key = true) {
    std::map<std::string, std::string> env = {{"KESTO_ANTHROPIC_BASE_URL", anthropic.base_url()}};
    if (with_secret) env["KESTO_DEMO_HMAC_SECRET"] = SIGNING_KEY;
    if (with_anthropic_key) env["ANTHROPIC_API_KEY"] = ANTHROPIC_KEY;
    sidecar = std::make_unique<Sidecar>(SidecarOptions{.env = env});
    client = std::make_unique<Client>(sidecar->base_url());
  }
};

// The desktop app: a hosted provider chosen, no key anywhere, the demo settings at `endpoint`.
std::unique_ptr<Sidecar> desktop_for(const std::string& endpoint, const std::string& wiki_url,
                                     const std::string& eutils_url) {
  return std::make_unique<Sidecar>(
      SidecarOptions{.env = {{"KESTO_PROVIDER", "anthropic"},
                             {"KESTO_DEMO_ENDPOINT_URL", endpoint},
                             {"KESTO_DEMO_HMAC_SECRET", SIGNING_KEY},
                             {"KESTO_SNPEDIA_API_URL", wiki_url},
                             {"KESTO_EUTILS_BASE_URL", eutils_url},
                             {"KESTO_REFGENE_URL", "http://127.0.0.1:9/refGene.txt.gz"}}});
}

void expect_no_key(const Sidecar& s, const std::string& what) {
  EXPECT_EQ(s.stderr_text().find(SIGNING_KEY), std::string::npos) << what;
  EXPECT_EQ(s.stderr_text().find(ANTHROPIC_KEY), std::string::npos) << what;
}

TEST(Demo, DesktopWithoutKeyAnswersThroughTheDemoServiceAndRunsToolsLocally) {
  DemoService service;
  StandinServer wiki;
  wiki.fallback([](const RecordedRequest& r) {
    return StandinResponse::json(
        {{"query",
          {{"pages",
            {{"-1", {{"title", r.query_param("titles").value_or("")}, {"missing", ""}}}}}}}});
  });
  EutilsStandin ncbi;
  auto desktop = desktop_for(service.sidecar->base_url() + "/", wiki.base_url() + "/w/api.php",
                             ncbi.base_url());
  Client app(desktop->base_url());
  Upload u;
  u.filename = "genome.txt";
  u.data = small_export();
  ASSERT_EQ(app.upload("/upload/genome", u).status, 200);

  service.anthropic.call_tools({{"toolu_01", "get_user_variants", {{"rsid", "rs429358"}}}},
                               "Checking. ");
  service.anthropic.say({"You carry ", "rs429358 CT."}, 40, 9);
  Stream s = post_stream(app, "/chat", Json{{"message", "What's my APOE type?"}}.dump());
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.field("type"),
            (std::vector<std::string>{"router", "delta", "tool_start", "usage", "tool_end", "delta",
                                      "delta", "usage", "citations", "done"}))
      << s.raw;
  EXPECT_EQ(s.events[4]["summary"], "1 variants");
  EXPECT_EQ(s.events[7], Json({{"type", "usage"}, {"input_tokens", 40}, {"output_tokens", 9}}));

  // Both turns reached Anthropic through the service, with its key and its model, capped at 1024
  // tokens; the second carries the variants that the desktop side looked up in its own store
  // (the service has no genome at all).
  auto requests = service.anthropic.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("x-api-key"), ANTHROPIC_KEY);
  auto bodies = service.anthropic.bodies();
  EXPECT_EQ(bodies[0]["model"], DEMO_MODEL);
  EXPECT_EQ(bodies[0]["max_tokens"], 1024);
  EXPECT_FALSE(bodies[0]["tools"].empty());
  const Json& result = bodies[1]["messages"][2]["content"][0];
  EXPECT_EQ(result["tool_use_id"], "toolu_01");
  Json variants = Json::parse(result["content"].get<std::string>());
  EXPECT_NE(variants.dump().find("rs429358"), std::string::npos) << variants.dump();
  EXPECT_TRUE(Client(service.sidecar->base_url()).get("/variants").json()["variants"].empty())
      << "no genome on the service";

  EXPECT_EQ(s.raw.find(SIGNING_KEY), std::string::npos);
  expect_no_key(*desktop, "desktop log");
  expect_no_key(*service.sidecar, "service log");
}

TEST(Demo, ServiceChecksEachSignedTurn) {
  DemoService service;
  for (int i = 0; i < 3; ++i) service.anthropic.say({"ok"});  // the three accepted turns below
  const Client& c = *service.client;
  const std::int64_t now = now_seconds();
  const Json three = user_messages(3);

  // Edges chosen so that a clock tick between test and service cannot change the outcome.
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string detail;
  };
  Json added = signed_turn(now, three);
  added["messages"].push_back({{"role", "user"}, {"content", "one more"}});
  Json wrong = signed_turn(now, three);
  wrong["sig"] = hmac_hex("another key", std::to_string(now) + ":3");
  auto with_ts = [&](const std::string& ts_text) {
    Json b = signed_turn(now, three);
    std::string text = b.dump();
    return text.replace(text.find("\"ts\":" + std::to_string(now)), 5 + std::to_string(now).size(),
                        "\"ts\":" + ts_text);
  };
  const std::vector<Case> cases = {
      {"60 s ahead", signed_turn(now + 60, three).dump(), 200, ""},
      {"61 s old", signed_turn(now - 61, three).dump(), 401, "\"Request timestamp expired.\""},
      {"int64 min", signed_turn(INT64_MIN, three).dump(), 401, "\"Request timestamp expired.\""},
      {"int64 max", signed_turn(INT64_MAX, three).dump(), 401, "\"Request timestamp expired.\""},
      {"beyond 64 bits", with_ts("123456789012345678901234567890"), 401,
       "\"Request timestamp expired.\""},
      {"negative beyond 64 bits", with_ts("-123456789012345678901234567890"), 401,
       "\"Request timestamp expired.\""},
      {"zero", signed_turn(0, three).dump(), 401, "\"Request timestamp expired.\""},
      {"wrong key", wrong.dump(), 401, "\"Invalid signature.\""},
      {"message added after signing", added.dump(), 401, "\"Invalid signature.\""},
  };
  for (const auto& k : cases) {
    Stream s = post_stream(c, "/demo/chat", k.body);
    EXPECT_EQ(s.status, k.status) << k.name << ": " << s.raw;
    if (k.status != 200) {
      EXPECT_EQ(s.detail(), k.detail) << k.name;
    }
  }
  EXPECT_TRUE(service.sidecar->wait_for_stderr("demo.invalid_sig", std::chrono::seconds(5)));
  EXPECT_EQ(post_stream(c, "/demo/chat", Json{{"system", "s"}, {"messages", three}}.dump()).status,
            422);

  // The same signed request is accepted again within its window; the limit is cut to 1024.
  Json replayed = signed_turn(now, three);
  replayed["max_tokens"] = 4000;
  const std::size_t before = service.anthropic.bodies().size();
  for (int i = 0; i < 2; ++i) {
    Stream s = post_stream(c, "/demo/chat", replayed.dump());
    ASSERT_EQ(s.status, 200) << s.raw;
    EXPECT_EQ(s.events,
              (std::vector<Json>{{{"kind", "text_delta"}, {"text", "ok"}},
                                 {{"kind", "turn_complete"},
                                  {"stop_reason", "end_turn"},
                                  {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}}}));
  }
  auto bodies = service.anthropic.bodies();
  ASSERT_EQ(bodies.size(), before + 2);
  EXPECT_EQ(bodies.back()["max_tokens"], 1024);
  EXPECT_EQ(bodies.back()["model"], DEMO_MODEL);
  EXPECT_EQ(bodies.back()["messages"], three);
  EXPECT_FALSE(bodies.back().contains("tools")) << "an empty tool list offers none";

  // A tool call is relayed with its arguments; a model failure becomes an "error" event.
  service.anthropic.call_tools({{"toolu_9", "lookup_snpedia", {{"rsid", "rs4680"}}}});
  Stream tool = post_stream(c, "/demo/chat", signed_turn(now_seconds(), three).dump());
  ASSERT_GE(tool.events.size(), 2u) << tool.raw;
  EXPECT_EQ(tool.events[0], Json({{"kind", "tool_use"},
                                  {"id", "toolu_9"},
                                  {"name", "lookup_snpedia"},
                                  {"arguments", {{"rsid", "rs4680"}}}}));
  EXPECT_EQ(tool.events.back()["stop_reason"], "tool_use");

  // A closing turn: its conversation holds the call and its result, the tools stay defined and
  // tool use is switched off (Anthropic refuses tool blocks without tools).
  Json closing_messages = three;
  closing_messages.push_back({{"role", "assistant"},
                              {"content", Json::array({{{"type", "tool_use"},
                                                        {"id", "toolu_9"},
                                                        {"name", "lookup_snpedia"},
                                                        {"input", {{"rsid", "rs4680"}}}}})}});
  closing_messages.push_back(
      {{"role", "user"},
       {"content",
        Json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_9"}, {"content", "{}"}}})}});
  const Json tools = Json::array(
      {{{"name", "lookup_snpedia"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
  Json closing = signed_turn(now_seconds(), closing_messages);
  closing["tools"] = tools;
  closing["tool_choice"] = "none";
  service.anthropic.say({"closing"});
  Stream closed = post_stream(c, "/demo/chat", closing.dump());
  ASSERT_EQ(closed.status, 200) << closed.raw;
  ASSERT_FALSE(closed.events.empty()) << closed.raw;
  EXPECT_EQ(closed.events.back()["kind"], "turn_complete") << closed.raw;
  EXPECT_EQ(service.anthropic.bodies().back()["tools"], tools);
  EXPECT_EQ(service.anthropic.bodies().back()["tool_choice"], Json({{"type", "none"}}));
  closing["tool_choice"] = "any";
  EXPECT_EQ(post_stream(c, "/demo/chat", closing.dump()).status, 422);

  service.anthropic.script(
      {.status = 529,
       .error_body =
           R"j({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})j"});
  Stream failed = post_stream(c, "/demo/chat", signed_turn(now_seconds(), three).dump());
  ASSERT_EQ(failed.events.size(), 1u) << failed.raw;
  EXPECT_EQ(failed.events[0]["kind"], "error");
  EXPECT_NE(failed.events[0]["message"].get<std::string>().find("Overloaded"), std::string::npos);
  EXPECT_TRUE(service.sidecar->wait_for_stderr("demo.chat.error", std::chrono::seconds(5)));
  expect_no_key(*service.sidecar, "service log");
}

TEST(Demo, ServiceWithoutKeysRefusesInOrder) {
  const std::int64_t now = now_seconds();
  DemoService unconfigured(false, true);
  // No signing key answers first, even for a request that would fail the later checks.
  for (const Json& body : {signed_turn(now, user_messages(1)), signed_turn(0, user_messages(1))}) {
    Stream s = post_stream(*unconfigured.client, "/demo/chat", body.dump());
    EXPECT_EQ(s.status, 503);
    EXPECT_EQ(s.detail(), "\"Demo mode is not configured on this server.\"");
  }
  DemoService keyless(true, false);
  Stream bad =
      post_stream(*keyless.client, "/demo/chat", signed_turn(now, user_messages(1), "x").dump());
  EXPECT_EQ(bad.status, 401) << "the signature is checked before the model key";
  Stream s = post_stream(*keyless.client, "/demo/chat", signed_turn(now, user_messages(1)).dump());
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.detail(), "\"Demo LLM key not configured.\"");
  EXPECT_TRUE(keyless.anthropic.bodies().empty());
}

TEST(Demo, ProxyFacingAPlainServiceStandIn) {
  StandinServer service;
  std::vector<std::string> script;
  int status = 200;
  service.on("POST", "/demo/chat", [&](const RecordedRequest& r) {
    Json body = Json::parse(r.body);
    const std::string expected =
        hmac_hex(SIGNING_KEY, std::to_string(body["ts"].get<std::int64_t>()) + ":" +
                                  std::to_string(body["messages"].size()));
    if (body["sig"] != expected)
      return StandinResponse::json({{"detail", "Invalid signature."}}, 400);
    if (status != 200) return StandinResponse::json({{"detail", "refused"}}, status);
    std::string text;
    for (const auto& line : script) text += "data: " + line + "\n\n";
    return StandinResponse::text(text, 200, "text/event-stream");
  });
  auto desktop = desktop_for(service.base_url(), "http://127.0.0.1:9", "http://127.0.0.1:9");
  Client app(desktop->base_url());
  auto ask = [&] {
    return post_stream(app, "/chat", Json{{"message", "How do I metabolise caffeine?"}}.dump());
  };

  // The service's "error" event fails the answer instead of leaving the turn without an end.
  script = {R"j({"kind":"text_delta","text":"Part of "})j",
            R"j({"kind":"error","message":"Anthropic answered HTTP 529: Overloaded"})j"};
  Stream failed = ask();
  EXPECT_EQ(failed.field("type"), (std::vector<std::string>{"router", "delta", "error"}))
      << failed.raw;
  EXPECT_EQ(failed.events.back()["message"],
            "Demo service reported an error: Anthropic answered HTTP 529: Overloaded");
  EXPECT_EQ(service.count("/demo/chat"), 1u) << "the turn is not asked again";

  // Status texts the user can act on arrive as the answer.
  status = 429;
  Stream quota = ask();
  EXPECT_EQ(quota.field("type"),
            (std::vector<std::string>{"router", "delta", "citations", "done"}));
  EXPECT_EQ(quota.events[1]["text"],
            "[Demo quota reached. Please add your own API key in Settings to continue.]");
  status = 401;
  EXPECT_EQ(ask().events[1]["text"],
            "[Demo authentication failed. Please restart the app or contact support.]");
  status = 502;
  Stream other = ask();
  EXPECT_EQ(other.field("type"), (std::vector<std::string>{"router", "error"}));
  EXPECT_EQ(other.events.back()["message"], "Demo service answered HTTP 502: refused");
  expect_no_key(*desktop, "desktop log");
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Demo, ReplaysCachedAnswersAndListsTheCatalogue) {
  TempDir cache;
  const Json citation = {{"n", 1},
                         {"kind", "snpedia"},
                         {"id", "rs429358"},
                         {"title", "rs429358"},
                         {"url", "https://www.snpedia.com/index.php/Rs429358"},
                         {"excerpt", ""}};
  write_file(cache / "ref_male__apoe.json",
             Json{{"tokens", {"Your ", "APOE ", "type"}}, {"citations", {citation}}}.dump());
  write_file(cache / "ref_female__caffeine.json", Json{{"intent", "high"}}.dump());
  write_file(cache / "ref_male__muscle.json", "{\"tokens\": [\"cut");
  write_file(cache / "ref_male__comt.json", Json{{"tokens", {1, 2}}}.dump());
  Sidecar s(SidecarOptions{.env = {{"KESTO_DEMO_CACHE_DIR", cache.path().string()}}});
  Client c(s.base_url());
  auto replay = [&](const std::string& persona, const std::string& question) {
    return post_stream(c, "/demo/stream",
                       Json{{"persona", persona}, {"question_id", question}}.dump());
  };

  Stream apoe = replay("ref_male", "apoe");
  ASSERT_EQ(apoe.status, 200) << apoe.raw;
  EXPECT_EQ(apoe.events, (std::vector<Json>{{{"type", "delta"}, {"text", "Your "}},
                                            {{"type", "delta"}, {"text", "APOE "}},
                                            {{"type", "delta"}, {"text", "type"}},
                                            {{"type", "citations"}, {"list", {citation}}},
                                            {{"type", "done"}, {"intent", "low"}}}));
  EXPECT_TRUE(s.wait_for_stderr("demo.stream.cache_hit", std::chrono::seconds(5)));
  EXPECT_NE(s.stderr_text().find("token_count=3"), std::string::npos) << s.stderr_text();
  EXPECT_EQ(replay("ref_female", "caffeine").events,
            (std::vector<Json>{{{"type", "citations"}, {"list", Json::array()}},
                               {{"type", "done"}, {"intent", "high"}}}));

  struct Case {
    std::string persona, question;
    long status;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"ref_alien", "apoe", 400, "\"Unknown persona: 'ref_alien'\""},
      {"ref_male", "../../../etc/passwd", 400, "\"Unknown question_id: '../../../etc/passwd'\""},
      {"../ref_male", "apoe", 400, "\"Unknown persona: '../ref_male'\""},
      {"ref_female", "comt", 404, "\"Demo cache not found."},
      {"ref_male", "muscle", 500, "\"Cache read error.\""},
      {"ref_male", "comt", 500, "\"Cache read error.\""},
  };
  for (const auto& k : cases) {
    Stream r = replay(k.persona, k.question);
    EXPECT_EQ(r.status, k.status) << k.persona << "/" << k.question << ": " << r.raw;
    EXPECT_EQ(r.detail().rfind(k.detail_start, 0), 0u) << r.detail();
    if (k.status == 404) {
      EXPECT_NE(r.detail().find("make demo-cache"), std::string::npos);
    }
  }
  EXPECT_TRUE(s.wait_for_stderr("demo.stream.cache_read_error", std::chrono::seconds(5)));
  EXPECT_EQ(replay("ref_male", "").status, 400);
  EXPECT_EQ(post_stream(c, "/demo/stream", Json{{"persona", "ref_male"}}.dump()).status, 422);

  EXPECT_EQ(c.get("/demo/personas").json(),
            Json::parse(R"j([{"id":"ref_female","label":"Sample · female reference","sex":"female"},
                             {"id":"ref_male","label":"Sample · male reference","sex":"male"}])j"));
  EXPECT_EQ(c.get("/demo/questions").json(), Json::parse(R"j([
      {"id":"caffeine","chip":"Am I a fast caffeine metabolizer?","rsids":["rs762551"],"intent":"low"},
      {"id":"muscle","chip":"Sprinter or endurance athlete?","rsids":["rs1815739"],"intent":"low"},
      {"id":"comt","chip":"Warrior or worrier under pressure?","rsids":["rs4680"],"intent":"low"},
      {"id":"longevity","chip":"What longevity variants do I have?","rsids":["rs2802292","rs1800795"],"intent":"high"},
      {"id":"apoe","chip":"What's my APOE type?","rsids":["rs429358","rs7412"],"intent":"high"}])j"));
}

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs a built program with exactly `env`, its standard error and output captured.
ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& log) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(Demo, CacheStepAsksEverySampleQuestionOfTheModel) {
  AnthropicStandin anthropic;
  StandinServer wiki;
  TempDir home, out;
  const fs::path tool = Sidecar::binary().parent_path() / "kesto-demo-cache";
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.path().string()},
      {"KESTO_ANTHROPIC_BASE_URL", anthropic.base_url()},
      {"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"},
      {"KESTO_EUTILS_BASE_URL", wiki.base_url()},
      {"KESTO_REFGENE_URL", "http://127.0.0.1:9/refGene.txt.gz"},
      {"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:9/v1"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = lsan;

  // Without a key nothing is asked and nothing is written.
  ProgramRun refused = run_program(tool, {"--out", out.path().string()}, env, home / "refused.log");
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("no provider key"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("ANTHROPIC_API_KEY"), std::string::npos) << refused.output;
  EXPECT_TRUE(fs::is_empty(out.path()));
  EXPECT_TRUE(anthropic.bodies().empty());

  // One scripted answer per persona and question, told apart by their text.
  const std::vector<std::string> personas = {"ref_female", "ref_male"};
  const std::vector<std::pair<std::string, std::string>> questions = {{"caffeine", "low"},
                                                                      {"muscle", "low"},
                                                                      {"comt", "low"},
                                                                      {"longevity", "high"},
                                                                      {"apoe", "high"}};
  for (const auto& p : personas)
    for (const auto& q : questions) anthropic.say({"Answer ", p + " ", q.first});
  env["ANTHROPIC_API_KEY"] = ANTHROPIC_KEY;
  ProgramRun run = run_program(tool, {"--out", out.path().string()}, env, home / "run.log");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("AddressSanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(ANTHROPIC_KEY), std::string::npos);

  auto bodies = anthropic.bodies();
  ASSERT_EQ(bodies.size(), 10u);
  EXPECT_EQ(bodies[0]["messages"][0]["content"], "Am I a fast caffeine metabolizer?");
  EXPECT_NE(bodies[0]["system"].get<std::string>().find("variants loaded"), std::string::npos);
  EXPECT_EQ(bodies[0]["system"].get<std::string>().find("User genome: 0 variants"),
            std::string::npos)
      << "the reference genome is loaded first";
  for (const auto& p : personas) {
    for (const auto& [q, intent] : questions) {
      const fs::path file = out / (p + "__" + q + ".json");
      ASSERT_TRUE(fs::exists(file)) << file;
      std::ifstream in(file);
      Json cached = Json::parse(in);
      EXPECT_EQ(cached, Json({{"tokens", {"Answer ", p + " ", q}},
                              {"citations", Json::array()},
                              {"intent", intent}}))
          << file;
    }
  }

  // A model failure part-way writes nothing at all.
  TempDir second;
  anthropic.say({"first answer"});
  anthropic.script(
      {.status = 500,
       .error_body = R"j({"type":"error","error":{"type":"api_error","message":"Internal"}})j"});
  ProgramRun failed =
      run_program(tool, {"--out", second.path().string()}, env, home / "failed.log");
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("Nothing was written"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("the question \"Sprinter or endurance athlete?\" (ref_female) "
                               "failed: the model failed: Anthropic answered HTTP 500: Internal"),
            std::string::npos)
      << failed.output;
  EXPECT_TRUE(fs::is_empty(second.path()));
}

// OpenAI and Groq end a refused turn with the failure text and "done": such an answer is a
// failure, never a demo answer.
TEST(Demo, CacheStepTakesNoProviderFailureTextForAnAnswer) {
  ChatModelStandin openai;
  StandinServer wiki;
  TempDir home, out;
  const std::string key = "sk-proj-demo-cache-J8v3";
  const fs::path tool = Sidecar::binary().parent_path() / "kesto-demo-cache";
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.path().string()},
      {"KESTO_PROVIDER", "openai"},
      {"OPENAI_API_KEY", key},
      {"KESTO_OPENAI_BASE_URL", openai.base_url()},
      {"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"},
      {"KESTO_EUTILS_BASE_URL", wiki.base_url()},
      {"KESTO_REFGENE_URL", "http://127.0.0.1:9/refGene.txt.gz"},
      {"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:9/v1"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = lsan;
  openai.say({"A real answer."});
  openai.script({.status = 429,
                 .error_body = R"j({"error":{"message":"Rate limit reached for gpt-4o",)j"
                               R"j("type":"requests","code":"rate_limit_exceeded"}})j"});
  ProgramRun run = run_program(tool, {"--out", out.path().string()}, env, home / "run.log");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("the question \"Sprinter or endurance athlete?\" (ref_female) failed: "
                            "the model failed: [provider error] OpenAI answered HTTP 429: Rate "
                            "limit reached for gpt-4o"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Nothing was written"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(key), std::string::npos);
  EXPECT_TRUE(fs::is_empty(out.path()));
  EXPECT_EQ(openai.bodies().size(), 2u) << "no question after the failed one";
}

}  // namespace
}  // namespace kesto::testing
