// Process entry: seed the demo settings, bind 127.0.0.1:0, announce the port on standard output,
// watch the parent process, serve until a termination signal or the parent's end, then run the
// stop sequence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app.h"
#include "demo_deployment.h"
#include "http/server.h"
#include "settings.h"
#include "telemetry/log.h"

namespace {

constexpr int PARENT_POLL_SECONDS = 2;

int bind_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void announce(std::uint16_t port) {
  std::string line = "KESTO_PORT=" + std::to_string(port) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Follows the process named by KESTO_PARENT_PID (not the direct parent, which may be a launcher
// that outlives the desktop shell) and asks for a graceful stop once it is gone. The thread is
// joined when the object goes, before the server it stops.
class ParentWatch {
 public:
  explicit ParentWatch(kesto::http::Server& server) {
    const char* raw = std::getenv("KESTO_PARENT_PID");
    if (raw == nullptr || *raw == '\0') return;
    const auto& log = kesto::log::get_logger("kesto.main");
    for (const char* p = raw; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') {
        log.warning("parent.watch_refused", {{"reason", "not a process id"}});
        return;
      }
    }
    long long value = std::strtoll(raw, nullptr, 10);
    if (value <= 0 || value > 0x7fffffff) {
      log.warning("parent.watch_refused", {{"reason", "not a process id"}});
      return;
    }
    pid_t pid = static_cast<pid_t>(value);
    thread_ = std::thread([this, &server, pid] {
      pthread_setname_np(pthread_self(), "parent-watch");
      bool first = true;
      std::unique_lock lock(mutex_);
      while (!done_ && !server.stopping()) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
          kesto::log::get_logger("kesto.main").info("parent.gone", {{"pid", pid}});
          server.stop();
          return;
        }
        // EPERM: the process exists but belongs to someone else; it counts as alive.
        if (first) kesto::log::get_logger("kesto.main").info("parent.watching", {{"pid", pid}});
        first = false;
        cv_.wait_for(lock, std::chrono::seconds(PARENT_POLL_SECONDS), [&] { return done_; });
      }
    });
  }
  ~ParentWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Termination signals are blocked in every thread and taken by this one, which asks for the same
// graceful stop as the parent watch. Joined when the object goes (woken by a signal of its own).
class SignalThread {
 public:
  SignalThread(const sigset_t& set, kesto::http::Server& server) {
    thread_ = std::thread([this, set, &server] {
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        if (done_.load()) return;
        if (sig == SIGTERM || sig == SIGINT) server.stop();
      }
    });
  }
  ~SignalThread() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void print_banner(const std::exception& e) {
  std::string rule(60, '=');
  std::fprintf(stderr, "%s\nSTARTUP ERROR — lifespan raised:\n%s: %s\n", rule.c_str(),
               kesto::log::exception_type(e).c_str(), e.what());
  std::fflush(stderr);
}

}  // namespace

int main() {
  // Before anything reads the settings: the demo service this distribution was built for.
  kesto::seed_demo_environment(KESTO_BUILT_DEMO_ENDPOINT_URL, KESTO_BUILT_DEMO_HMAC_SECRET);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<kesto::App> app;
  try {
    kesto::log::configure_logging();
    app = kesto::create_app();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kesto-sidecar: cannot start: %s\n", e.what());
    return 2;
  }

  std::uint16_t port = 0;
  int listen_fd = -1;
  try {
    listen_fd = bind_loopback(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kesto-sidecar: %s\n", e.what());
    return 2;
  }
  announce(port);
  app->service().set_port(port);

  kesto::http::Server server(app->service());
  // Declared after the server: destroyed (and joined) before it.
  SignalThread signals(set, server);
  ParentWatch parent_watch(server);

  try {
    app->start();
  } catch (const std::exception& e) {
    print_banner(e);
    ::close(listen_fd);
    return 3;
  }
  server.serve(listen_fd);
  app->stop(server);
  if (!app->background_work_finished()) {
    // A job or a request is still busy (a download, say): end now rather than tear down what it
    // uses.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
