/*
 * Runs a server program as a child process and lets a test talk to it and watch it. The
 * constructor builds the child's environment, forks, and starts two threads that drain the child's
 * output pipes into strings guarded by one mutex; it returns once the requested readiness checks
 * pass. Later calls read those strings or poll the process, and the wait status is kept after the
 * child is reaped. The destructor stops the child first, then joins the threads, and only then
 * searches the complete standard error for sanitizer reports.
 */
#include "sidecar.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client.h"

namespace kesto::testing {

std::filesystem::path Sidecar::binary() {
  if (const char* dir = std::getenv("KESTO_BIN_DIR")) {
    // Made absolute because the child changes its working directory before execve, which would
    // otherwise resolve a relative path from there.
    return std::filesystem::absolute(std::filesystem::path(dir) / "kesto-sidecar");
  }
  // Test and bench executables live in <build>/tests or <build>/bench, the programs in <build>/bin.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "bin" / "kesto-sidecar";
}

Sidecar::Sidecar(SidecarOptions options) {
  if (options.home) {
    home_ = *options.home;
  } else {
    // Only a folder created here is removed with the object; one passed in options.home is left in
    // place. The destructor body stops the child before this member is destroyed.
    own_home_ = std::make_unique<TempDir>();
    home_ = own_home_->path();
  }
  auto cwd = options.cwd.value_or(home_);
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", home_.string()},
      {"LANG", "C.UTF-8"},
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  // No test reaches the internet: every outside service points at a port nothing listens on
  // (the discard port) unless the test gives a stand-in's address. The local model server's
  // default is this machine already.
  for (const auto& [key, url] : std::vector<std::pair<const char*, const char*>>{
           {"KESTO_REFGENE_URL", "http://127.0.0.1:9/refGene.txt.gz"},
           {"KESTO_SNPEDIA_API_URL", "http://127.0.0.1:9/w/api.php"},
           {"KESTO_EUTILS_BASE_URL", "http://127.0.0.1:9/eutils"},
           {"KESTO_ANTHROPIC_BASE_URL", "http://127.0.0.1:9/anthropic"},
           {"KESTO_OPENAI_BASE_URL", "http://127.0.0.1:9/openai"},
           {"KESTO_GEMINI_BASE_URL", "http://127.0.0.1:9/gemini"},
           {"KESTO_GROQ_BASE_URL", "http://127.0.0.1:9/groq"},
           {"KESTO_STT_BASE_URL", "http://127.0.0.1:9/stt"},
           {"KESTO_TTS_BASE_URL", "http://127.0.0.1:9/tts"},
           {"KESTO_DEMO_ENDPOINT_URL", "http://127.0.0.1:9/demo"}}) {
    env[key] = url;
  }
  // The catalogue's SNPedia pages are fetched in the background after an import only in the
  // tests about that fetch: the others count and script their own SNPedia requests.
  env["KESTO_SNPEDIA_PREFETCH"] = "false";
  // Applied after the defaults, so a test's own value replaces any of them, including PATH, HOME
  // and the closed-port addresses.
  for (const auto& [k, v] : options.env) env[k] = v;
  // A signed-in service refuses to start without the key that seals users' saved provider keys;
  // tests that are not about it get a throw-away one (a test about it sets it, empty or not).
  if (options.env.contains("SUPABASE_JWT_SECRET") &&
      !options.env.contains("KESTO_USER_KEY_ENCRYPTION_KEY")) {
    env["KESTO_USER_KEY_ENCRYPTION_KEY"] = std::string(64, '7');
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not change or go away before the fork.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // The close-on-exec flag keeps the original pipe ends out of the executed program. The copies
  // dup2 makes on descriptors 1 and 2 do not carry the flag, so they stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Both strings are built before the fork: in a child of a process with several threads, only
  // async-signal-safe calls are allowed until execve, and allocating memory is not one of them.
  std::string bin = (options.binary ? *options.binary : binary()).string();
  std::string cwd_str = cwd.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(cwd_str.c_str()) != 0) _exit(126);
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now, so a reader sees end of file once the child's side
  // closes. Each reader owns its descriptor and closes it.
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, true); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, false); });

  try {
    wait_until_ready(options);
  } catch (...) {
    // A throwing constructor gets no destructor call, and destroying a thread that is still
    // joinable would terminate the test program.
    stop();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    throw;
  }
}

void Sidecar::wait_until_ready(const SidecarOptions& options) {
  // Without the port wait there is no health check either, and port() stays 0.
  if (!options.wait_for_port) return;
  auto deadline = std::chrono::steady_clock::now() + options.startup_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      // Waits for the newline, so a port number that has arrived only in part is never parsed.
      auto nl = stdout_.find('\n');
      if (nl != std::string::npos) {
        std::string line = stdout_.substr(0, nl);
        if (line.rfind("KESTO_PORT=", 0) != 0)
          throw std::runtime_error("unexpected first line: " + line);
        // The prefix is 11 characters long, so "KESTO_PORT=40123" leaves "40123".
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(11)));
        break;
      }
    }
    // Runs after the lock is released, because stderr_text() takes the same mutex.
    if (!running())
      throw std::runtime_error("sidecar exited before announcing a port:\n" + stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("no port announcement in time:\n" + stderr_text());
  if (!options.wait_for_health) return;
  Client client(base_url());
  // The deadline is the one set before the port wait, so startup_timeout covers both phases
  // together.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (client.get("/health").status == 200) return;
    } catch (const std::exception&) {
    }
    if (!running()) throw std::runtime_error("sidecar exited during start:\n" + stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("sidecar never answered /health:\n" + stderr_text());
}

Sidecar::~Sidecar() {
  stop();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // Both readers have been joined, so this is the whole output, including what was written during
  // shutdown.
  const std::string err = stderr_text();
  for (const char* marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    if (err.find(marker) != std::string::npos) {
      failure_reporter()("the sidecar printed a sanitizer report:\n" +
                         err.substr(err.find(marker)));
      break;
    }
  }
}

std::function<void(const std::string&)>& Sidecar::failure_reporter() {
  static std::function<void(const std::string&)> reporter = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
  };
  return reporter;
}

void Sidecar::reader(int fd, bool is_stdout) {
  char buf[8192];
  while (true) {
    // Read without holding the mutex, so a quiet child does not block callers asking for the text.
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    (is_stdout ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string Sidecar::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string Sidecar::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool Sidecar::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text that arrived during the final sleep, and makes a zero time-out
  // still check once.
  return stderr_text().find(needle) != std::string::npos;
}

bool Sidecar::running() {
  // A child can be reaped only once, so the stored status answers every later call.
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

std::string Sidecar::stderr_after_exit() {
  // Joining while the child still runs could block for as long as it keeps its standard error
  // open.
  if (running()) throw std::logic_error("stderr_after_exit: the sidecar is still running");
  if (err_thread_.joinable()) err_thread_.join();
  return stderr_text();
}

std::optional<int> Sidecar::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process is checked before the clock, so one that has already ended gives its status even
  // with a zero time-out.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Sidecar::signal(int sig) const {
  // kill() treats 0 and -1 as groups of processes, so only a real child's pid may reach it.
  if (pid_ > 0) ::kill(pid_, sig);
}

void Sidecar::stop() {
  // A child that ended earlier returns here, without its exit status being judged.
  if (pid_ <= 0 || !running()) return;
  signal(SIGTERM);
  auto status = wait_exit(std::chrono::seconds(15));
  if (!status) {
    signal(SIGKILL);
    wait_exit(std::chrono::seconds(5));
    failure_reporter()("the sidecar did not stop within 15 s of SIGTERM");
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    failure_reporter()("the sidecar ended uncleanly after SIGTERM (wait status " +
                       std::to_string(*status) + "):\n" + stderr_text());
  }
}

}  // namespace kesto::testing
