// The local model server beside the sidecar: discovery, start with its environment, reuse, stop,
// no orphan after a kill, and the status and download relays.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "client.h"
#include "sidecar.h"
#include "standin.h"
#include "tempdir.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

namespace fs = std::filesystem;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

fs::path standin_program() {
  return Sidecar::binary().parent_path() / "kesto-model-server-standin";
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<Json> read_record(const fs::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LocalAi, StartsTheServerWithItsEnvironmentAndStopsIt) {
  TempDir work;
  fs::create_directories(work / "runners");
  const auto port = free_port();
  const fs::path record = work / "record.json";
  // Secrets the backend holds: the server is started without them.
  const std::map<std::string, std::string> secrets = {
      {"KESTO_DEMO_HMAC_SECRET", "demo-signing-key-L4x9"},
      {"ANTHROPIC_API_KEY", "sk-ant-local-env-1"},
      {"OPENAI_API_KEY", "sk-proj-local-env-2"},
      {"GEMINI_API_KEY", "AIza-local-env-3"},
      {"GROQ_API_KEY", "gsk_local_env_4"}};
  std::map<std::string, std::string> env = {
      {"KESTO_OLLAMA_BIN", standin_program().string()},
      {"KESTO_OLLAMA_LIB", (work / "runners").string()},
      {"KESTO_LOCAL_BASE_URL", "http://localhost:" + std::to_string(port) + "/v1"},
      {"KESTO_STANDIN_RECORD", record.string()},
      {"KESTO_STANDIN_MODELS", "llama3:8b,qwen2.5:latest"}};
  env.insert(secrets.begin(), secrets.end());
  Sidecar s({.env = env});
  auto started = read_record(record, std::chrono::seconds(10));
  ASSERT_TRUE(started) << s.stderr_text();
  const Json& r = *started;
  EXPECT_EQ(r["argv"].size(), 2u);
  EXPECT_EQ(r["argv"][1], "serve");
  EXPECT_EQ(r["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(port))
      << "localhost is read as 127.0.0.1";
  EXPECT_EQ(r["env"]["OLLAMA_LIBRARY_PATH"], (work / "runners").string());
  EXPECT_EQ(r["ppid"], s.pid());
  EXPECT_EQ(r["sigterm_blocked_at_start"], false);
  std::set<std::string> names = r["env_names"].get<std::set<std::string>>();
  EXPECT_TRUE(names.count("KESTO_LOCAL_BASE_URL")) << "the rest of the environment is inherited";
  for (const auto& [name, value] : secrets) EXPECT_FALSE(names.count(name)) << name;
  std::vector<int> fds;
  for (const auto& fd : r["fds"]) {
    fds.push_back(fd["fd"]);
    if (fd["fd"].get<int>() <= 2) {
      EXPECT_EQ(fd["target"], "/dev/null") << fd.dump();
    }
  }
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << "no inherited descriptors: " << r["fds"].dump();

  Client c(s.base_url());
  auto status = c.get("/local-ai/status");
  EXPECT_EQ(status.body, R"({"serving":true,"model_ready":true,"model":"qwen2.5:7b"})")
      << "qwen2.5:latest counts";
  auto chat = c.post("/chat", R"({"message":"hi"})", {{"Content-Type", "application/json"}});
  EXPECT_NE(chat.body.find("Answered by the local engine."), std::string::npos) << chat.body;

  const pid_t server = r["pid"].get<int>();
  s.stop();
  EXPECT_TRUE(fs::exists(record.string() + ".stopped")) << "asked to stop with SIGTERM";
  EXPECT_TRUE(process_gone(server, std::chrono::seconds(5)));
  EXPECT_EQ(s.stdout_text(), "KESTO_PORT=" + std::to_string(s.port()) + "\n");
}

TEST(LocalAi, NoOrphanWhenTheSidecarIsKilled) {
  TempDir work;
  const fs::path record = work / "record.json";
  auto s = std::make_unique<Sidecar>(SidecarOptions{
      .env = {{"KESTO_OLLAMA_BIN", standin_program().string()},
              {"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:" + std::to_string(free_port()) + "/v1"},
              {"KESTO_STANDIN_RECORD", record.string()}}});
  auto started = read_record(record, std::chrono::seconds(10));
  ASSERT_TRUE(started);
  const pid_t server = (*started)["pid"].get<int>();
  s->signal(SIGKILL);
  s->wait_exit(std::chrono::seconds(5));
  EXPECT_TRUE(process_gone(server, std::chrono::seconds(10)))
      << "the server ended with the sidecar";
}

TEST(LocalAi, ReusesARunningServerAndLeavesItRunning) {
  StandinServer running;
  running.on("GET", "/api/tags", [](const RecordedRequest&) {
    return StandinResponse::json({{"models", Json::array()}});
  });
  TempDir work;
  const fs::path record = work / "record.json";
  {
    Sidecar s({.env = {{"KESTO_OLLAMA_BIN", standin_program().string()},
                       {"KESTO_LOCAL_BASE_URL", running.base_url() + "/v1/"},
                       {"KESTO_STANDIN_RECORD", record.string()}}});
    Client c(s.base_url());
    EXPECT_EQ(c.get("/local-ai/status").body,
              R"({"serving":true,"model_ready":false,"model":"qwen2.5:7b"})");
  }
  EXPECT_FALSE(fs::exists(record)) << "nothing was started";
  running.clear();
  Client direct(running.base_url());
  EXPECT_EQ(direct.get("/api/tags").status, 200) << "the user's own server keeps running";
}

TEST(LocalAi, FindsTheProgramBesideTheBackendAndSurvivesOneThatNeverListens) {
  TempDir dir;
  fs::copy_file(Sidecar::binary(), dir / "kesto-sidecar");
  fs::copy_file(standin_program(), dir / "ollama-aarch64-apple-darwin");
  const fs::path record = dir / "record.json";
  Sidecar s(
      {.env = {{"KESTO_OLLAMA_BIN", (dir / "missing-ollama").string()},
               {"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:" + std::to_string(free_port()) + "/v1"},
               {"KESTO_STANDIN_RECORD", record.string()},
               {"KESTO_STANDIN_NEVER_LISTEN", "1"}},
       .binary = dir / "kesto-sidecar"});
  auto started = read_record(record, std::chrono::seconds(10));
  ASSERT_TRUE(started)
      << "a missing KESTO_OLLAMA_BIN is ignored; the program beside the backend is found";
  EXPECT_EQ((*started)["argv"][0], (dir / "ollama-aarch64-apple-darwin").string());
  Client c(s.base_url());
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_EQ(c.get("/local-ai/status").body,
            R"({"serving":false,"model_ready":false,"model":"qwen2.5:7b"})");
  const pid_t server = (*started)["pid"].get<int>();
  EXPECT_EQ(::kill(server, 0), 0) << "a server that never listens keeps running until shutdown";
  s.stop();
  EXPECT_TRUE(process_gone(server, std::chrono::seconds(5)));
}

TEST(LocalAi, DownloadRelays) {
  StandinServer model_server;
  std::atomic<int> mode{0};
  model_server.on("POST", "/api/pull", [&](const RecordedRequest&) {
    StandinResponse r;
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    switch (mode.load()) {
      case 0:
        r.chunks = {"{\"status\":\"pulling manifest\"}\n\n",
                    "{\"status\":\"pulling a1\",\"total\":10,\"comp",
                    "leted\":4}\n{\"status\":\"success\"}\n"};
        return r;
      case 1:
        return StandinResponse::json(
            {{"error", "pull model manifest: file does not exist " + std::string(300, 'x')}}, 404);
      default:
        r.chunks = {"{\"status\":\"pulling manifest\"}\n",
                    "{\"error\":\"max retries exceeded: EOF\"}\n"};
        return r;
    }
  });
  Sidecar s({.env = {{"KESTO_LOCAL_BASE_URL", model_server.base_url() + "/v1"},
                     {"KESTO_LOCAL_MODEL", "llama3"}}});
  Client c(s.base_url());
  auto ok = c.post("/local-ai/pull", "");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "data: {\"status\":\"pulling manifest\"}\n\n"
            "data: {\"status\":\"pulling a1\",\"total\":10,\"completed\":4}\n\n"
            "data: {\"status\":\"success\"}\n\n"
            "data: {\"status\":\"done\"}\n\n");
  EXPECT_EQ(nlohmann::json::parse(model_server.requests()[0].body),
            nlohmann::json({{"model", "llama3"}, {"stream", true}}));

  mode = 1;
  auto refused = parse_sse_events(c.post("/local-ai/pull", "").body);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "error");
  const std::string text = refused[0]["error"];
  EXPECT_EQ(text.rfind("404: {\"error\":\"pull model manifest: file does not exist", 0), 0u)
      << text;
  EXPECT_EQ(text.size(), 5u + 200u) << "status and the first 200 characters";

  mode = 2;
  auto failed = parse_sse_events(c.post("/local-ai/pull", "").body);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["status"], "pulling manifest");
  EXPECT_EQ(failed[1], Json({{"status", "error"}, {"error", "max retries exceeded: EOF"}}))
      << "no done after it";

  // Nobody at the address.
  Sidecar nobody({.env = {{"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:1/v1"}}});
  auto down = parse_sse_events(Client(nobody.base_url()).post("/local-ai/pull", "").body);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["status"], "error");
}

TEST(LocalAi, HostedIdentityAndHostedMode) {
  auto made = make_tokens({{"tokens",
                            {{"ok",
                              {{"alg", "HS256"},
                               {"secret", "local-ai-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}}}}});
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", "local-ai-secret"},
                     {"KESTO_LOCAL_BASE_URL", "http://127.0.0.1:1/v1"}}});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/local-ai/status").status, 401);
  EXPECT_EQ(c.post("/local-ai/pull", "").status, 401);
  HeaderList auth = {{"Authorization", "Bearer " + made["tokens"]["ok"].get<std::string>()}};
  EXPECT_EQ(c.get("/local-ai/status", auth).status, 200);
  auto pull = c.post("/local-ai/pull", "", auth);
  EXPECT_EQ(pull.status, 403);
  EXPECT_EQ(pull.json()["detail"], "Downloading a local model is not available in hosted mode");
}

}  // namespace
}  // namespace kesto::testing
