// Stand-in for the local model server program, for tests of how the backend finds, starts and
// stops it. Run as "<program> serve": listens on OLLAMA_HOST (host:port) and speaks the model list,
// the streamed download and chat completions; runs until SIGTERM.
//
// It records how it was started into the file named by KESTO_STANDIN_RECORD (JSON: argv, the
// OLLAMA_* environment, the names of every variable of its environment, its open descriptors,
// where its standard streams go, its pid), and on
// SIGTERM writes "<record>.stopped". KESTO_STANDIN_NEVER_LISTEN=1 makes it start without ever
// listening; KESTO_STANDIN_MODELS is the comma-separated model list (default "qwen2.5:latest").
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "standin.h"

extern char** environ;

namespace fs = std::filesystem;
using kesto::standins::RecordedRequest;
using kesto::standins::StandinResponse;
using kesto::standins::StandinServer;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

nlohmann::json describe(int argc, char** argv) {
  nlohmann::json j;
  j["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
  j["env"] = nlohmann::json::object();
  for (const char* name : {"OLLAMA_HOST", "OLLAMA_LIBRARY_PATH"})
    if (const char* v = std::getenv(name)) j["env"][name] = v;
  j["env_names"] = nlohmann::json::array();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    j["env_names"].push_back(entry.substr(0, entry.find('=')));
  }
  j["fds"] = nlohmann::json::array();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    auto target = fs::read_symlink(entry.path(), ec);
    if (target.string().find("/proc/") != std::string::npos &&
        target.string().find("/fd") != std::string::npos)
      continue;
    j["fds"].push_back({{"fd", fd}, {"target", target.string()}});
  }
  j["pid"] = ::getpid();
  j["ppid"] = ::getppid();
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Recorded before SIGTERM is blocked here: the backend must hand it over unblocked.
  sigset_t inherited;
  sigprocmask(SIG_BLOCK, nullptr, &inherited);
  const std::string record = env_or("KESTO_STANDIN_RECORD", "");
  nlohmann::json info = describe(argc, argv);
  info["sigterm_blocked_at_start"] = sigismember(&inherited, SIGTERM) == 1;
  if (!record.empty()) std::ofstream(record) << info.dump();
  sigprocmask(SIG_BLOCK, &term, nullptr);

  std::unique_ptr<StandinServer> server;
  if (env_or("KESTO_STANDIN_NEVER_LISTEN", "") != "1") {
    std::string host = env_or("OLLAMA_HOST", "127.0.0.1:11434");
    auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
    server = std::make_unique<StandinServer>(port);
    const std::string models = env_or("KESTO_STANDIN_MODELS", "qwen2.5:latest");
    server->on("GET", "/api/tags", [models](const RecordedRequest&) {
      nlohmann::json list = nlohmann::json::array();
      std::size_t start = 0;
      while (start <= models.size()) {
        auto comma = models.find(',', start);
        std::string name =
            models.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty())
          list.push_back({{"name", name}, {"model", name}, {"size", 4683087332LL}});
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return StandinResponse::json({{"models", list}});
    });
    server->on("POST", "/api/pull", [](const RecordedRequest&) {
      StandinResponse r;
      r.headers = {{"Content-Type", "application/x-ndjson"}};
      r.chunks = {
          "{\"status\":\"pulling manifest\"}\n",
          "{\"status\":\"pulling "
          "2bada8a74506\",\"digest\":\"sha256:2bada8a74506\",\"total\":1000,\"completed\":500}\n",
          "{\"status\":\"pulling "
          "2bada8a74506\",\"digest\":\"sha256:2bada8a74506\",\"total\":1000,\"completed\":1000}\n",
          "{\"status\":\"success\"}\n"};
      return r;
    });
    server->on("POST", "/v1/chat/completions", [](const RecordedRequest&) {
      return StandinResponse::sse(
          {R"({"choices":[{"index":0,"delta":{"content":"Answered by the local engine."}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"});
    });
  }
  int sig = 0;
  sigwait(&term, &sig);
  if (!record.empty()) std::ofstream(record + ".stopped") << "SIGTERM";
  return 0;
}
