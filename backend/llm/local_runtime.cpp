/*
 * Decides whether a local model server is reachable and starts one when it is not, then talks to
 * it over HTTP. ensure_ollama_running turns the configured URL into an address, probes the port,
 * and only on silence looks for a program and its libraries and forks. The child's id is kept in
 * one file-level variable, which stop_ollama reads to know whether there is anything to end. The
 * model status and download functions don't touch that variable: they need only an address, so
 * they work the same on a reused server.
 */
#include "llm/local_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/readers.h"
#include "settings.h"
#include "telemetry/log.h"
#include "text.h"

extern char** environ;

namespace kesto::llm {
namespace {

namespace fs = std::filesystem;

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.llm.local_runtime");
  return l;
}

// Holds the child's id from a successful fork until stop_ollama takes it; -1 means there is
// nothing to stop. A reused server never sets it, which is what keeps that server from being
// killed.
pid_t g_started = -1;

// The demo signing key and the provider keys: the model server runs without them.
constexpr std::array<std::string_view, 5> SECRETS_NOT_INHERITED = {
    "KESTO_DEMO_HMAC_SECRET", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
    "GROQ_API_KEY"};

// A variable set to the empty string counts as unset, so callers fall through to their next
// choice. The value is copied because the pointer from getenv may not survive a later change of
// the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// "qwen2.5:latest" counts as "qwen2.5:7b": equal names, or equal parts before the first ":".
bool same_model(const std::string& listed, const std::string& wanted) {
  if (listed == wanted) return true;
  // Without a colon, find gives npos and substr keeps the whole name, so "llama3" also matches
  // "llama3:8b".
  return listed.substr(0, listed.find(':')) == wanted.substr(0, wanted.find(':'));
}

// Falls back to the working directory when the link can't be read, and to an empty path if that
// fails too; it does not throw for either failure.
fs::path own_directory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

}  // namespace

LocalServerAddress local_server_address(const std::string& url) {
  LocalServerAddress a;
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.erase(base.size() - 3);
  while (!base.empty() && base.back() == '/') base.pop_back();
  a.native_base = base;

  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is used, and it must go before the colon search, or a colon in the user info
  // could be taken for the port separator.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {  // [v6]:port
    auto close = rest.find(']');
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  a.host = host;
  if (!port.empty()) {
    // The port must be digits to its very end and lie in 1 to 65535. "80a" or "70000" leaves the
    // default in place rather than failing.
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && p > 0 && p < 65536)
      a.port = static_cast<std::uint16_t>(p);
  }
  return a;
}

std::optional<fs::path> find_ollama_binary() {
  std::error_code ec;
  // An override naming a missing path is ignored and the search goes on. Existence is enough here
  // and beside the executable; only the search path below also demands execute permission.
  if (auto bin = env("KESTO_OLLAMA_BIN"); bin && fs::exists(*bin, ec)) return fs::path(*bin);
  const fs::path dir = own_directory();
  for (const char* name :
       {"ollama", "ollama.exe", "ollama-aarch64-apple-darwin", "ollama-x86_64-apple-darwin"}) {
    if (fs::exists(dir / name, ec)) return dir / name;
  }
  if (auto path = env("PATH")) {
    std::size_t start = 0;
    // The loop ends at the break, once no further colon is found. "/usr/bin::/opt" gives
    // "/usr/bin", an empty entry that is skipped, and "/opt"; the current directory is therefore
    // never searched through an empty entry.
    while (start <= path->size()) {
      auto colon = path->find(':', start);
      std::string entry =
          path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!entry.empty()) {
        fs::path candidate = fs::path(entry) / "ollama";
        // access with X_OK also succeeds on a directory that may be entered, hence the second
        // test.
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec))
          return candidate;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_runner_libraries(const fs::path& program) {
  std::error_code ec;
  if (auto lib = env("KESTO_OLLAMA_LIB"); lib && fs::is_directory(*lib, ec)) return fs::path(*lib);
  // Links are resolved first because the libraries sit near the real program, not near a link to
  // it. If that fails, the path is used as given.
  fs::path resolved = fs::canonical(program, ec);
  if (ec) resolved = program;
  const fs::path base = resolved.parent_path();
  const fs::path up = base.parent_path();
  // For a program at /usr/local/bin/ollama, base is /usr/local/bin and up is /usr/local, so the
  // second candidate is /usr/local/lib/ollama.
  for (const fs::path& candidate :
       {base / "lib" / "ollama", up / "lib" / "ollama", base / "resources" / "lib" / "ollama",
        up / "Resources" / "lib" / "ollama"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Each resolved address gets its own wait of timeout_ms, so two silent addresses can take 800 ms
// at the default. The name lookup before them is not covered by the time-out.
bool port_answers(const std::string& host, std::uint16_t port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A refused connection also makes the socket ready, so readiness alone proves nothing;
      // SO_ERROR tells success (0) from failure.
      if (::poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

bool ensure_ollama_running() {
  auto settings = get_settings();
  const auto address = local_server_address(settings->local_base_url);
  if (port_answers(address.host, address.port)) {
    logger().info("local_ai.reused", {{"port", static_cast<std::int64_t>(address.port)}});
    return true;
  }
  auto program = find_ollama_binary();
  if (!program) {
    logger().info("local_ai.not_found");
    return false;
  }
  auto libraries = find_runner_libraries(*program);

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  // The server gets the backend's environment less the secrets it has no use for.
  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // Both are dropped even if no new value follows, since with duplicate names getenv would
    // typically find the inherited entry before the one appended below.
    if (name == "OLLAMA_HOST" || name == "OLLAMA_LIBRARY_PATH") continue;
    if (std::find(SECRETS_NOT_INHERITED.begin(), SECRETS_NOT_INHERITED.end(), name) !=
        SECRETS_NOT_INHERITED.end())
      continue;
    env_storage.emplace_back(entry);
  }
  env_storage.push_back("OLLAMA_HOST=" + address.host + ":" + std::to_string(address.port));
  if (libraries) env_storage.push_back("OLLAMA_LIBRARY_PATH=" + libraries->string());
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete: another push_back could move the strings
  // and leave them dangling. execve needs the closing null.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program->string();
  std::string serve = "serve";
  char* argv[] = {path.data(), serve.data(), nullptr};
  const pid_t parent = ::getpid();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;

  pid_t pid = ::fork();
  if (pid == 0) {
    // Ended with the backend, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The backend may die between fork and prctl, and then no death signal would ever come. A
    // changed parent id reveals that, so the child quits instead of running on alone.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive execve. If SIGTERM stayed blocked, neither
    // stop_ollama's first signal nor the death signal would end the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  if (pid < 0) {
    logger().warning("local_ai.start_failed", {{"error", std::strerror(errno)}});
    return false;
  }
  // Recorded before probing, so a server too slow to answer in time can still be stopped later,
  // although this function then returns false.
  g_started = pid;
  logger().info("local_ai.started", {{"pid", static_cast<std::int64_t>(pid)}});
  // The sleeps add up to 3 s; the time spent in the probes comes on top.
  for (int i = 0; i < 12; ++i) {
    if (port_answers(address.host, address.port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return port_answers(address.host, address.port);
}

void stop_ollama() {
  if (g_started <= 0) return;
  pid_t pid = g_started;
  // Cleared before any waiting, so a second call returns at once and never signals an id that has
  // been reaped and perhaps reused.
  g_started = -1;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;  // it had already ended
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // waitpid has no time-out of its own, so the exit is polled every 50 ms until the deadline. Each
  // successful waitpid also reaps the child.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Reports the recorded id without checking the process, so a server that ended by itself is still
// reported until stop_ollama runs.
std::optional<int> started_ollama_pid() {
  if (g_started <= 0) return std::nullopt;
  return g_started;
}

LocalModelStatus local_model_status(const net::HttpClient& http, const LocalServerAddress& address,
                                    const std::string& model) {
  bool serving = false;
  bool ready = false;
  try {
    net::HttpRequest req{.url = address.native_base + "/api/tags",
                         .timeout = std::chrono::seconds(4)};
    auto res = http.request(req);
    serving = res.status == 200;
    if (serving) {
      // With exceptions off, malformed JSON yields a discarded value that is not an object: the
      // server then counts as serving, but without the model.
      auto tags = nlohmann::json::parse(res.body, nullptr, false);
      if (tags.is_object() && tags.contains("models") && tags["models"].is_array()) {
        for (const auto& m : tags["models"]) {
          // The type checks keep one odd entry from throwing, which would land in the catch below
          // and report the whole server as not serving.
          if (m.is_object() && m.contains("name") && m["name"].is_string() &&
              same_model(m["name"].get<std::string>(), model)) {
            ready = true;
          }
        }
      }
    }
  } catch (const std::exception&) {
    serving = false;
    ready = false;
  }
  return {.serving = serving, .model_ready = serving && ready};
}

std::optional<std::string> pull_local_model(
    const net::HttpClient& http, const LocalServerAddress& address, const std::string& model,
    const std::function<bool(std::string_view line)>& on_progress,
    std::function<bool()> cancelled) {
  net::HttpRequest req{.method = "POST",
                       .url = address.native_base + "/api/pull",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = nlohmann::json{{"model", model}, {"stream", true}}.dump()};
  // A download takes as long as it takes; only silence ends it.
  req.idle_timeout = std::chrono::minutes(5);
  req.cancelled = std::move(cancelled);
  std::optional<std::string> in_band_error;
  net::LineReader lines([&](std::string_view line) {
    // Blank lines are skipped without reaching on_progress. A line that isn't valid JSON is still
    // handed on unchanged.
    if (text::trim(line).empty()) return true;
    // The server reports a failed download inside its 200 stream: that ends the relay.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) {
      in_band_error =
          parsed["error"].is_string() ? parsed["error"].get<std::string>() : parsed["error"].dump();
      return false;
    }
    return on_progress(line);
  });
  try {
    const auto answer =
        net::stream_request(http, req, [&](std::string_view chunk) { return lines.feed(chunk); });
    if (!answer.good()) {
      // Invalid bytes are replaced before the cut to 200, so the prefix is taken from valid UTF-8.
      return std::to_string(answer.status) + ": " +
             text::utf8_prefix(text::utf8_replace_invalid(answer.error_body), 200);
    }
    // After an early stop on_progress has refused more lines or an error was found, so nothing
    // further is handed over. A stop by on_progress leaves in_band_error empty and so returns
    // nullopt.
    if (!answer.stopped_early) lines.finish();
    return in_band_error;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace kesto::llm
