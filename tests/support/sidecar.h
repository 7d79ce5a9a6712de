// Starts the real kesto-sidecar binary for black-box tests: a temporary HOME (and so a fresh data
// directory), the port read from its first line on standard output, both output streams captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tempdir.h"

namespace kesto::testing {

struct SidecarOptions {
  std::map<std::string, std::string> env;       // added to a clean environment (PATH, HOME, LANG)
  std::optional<std::filesystem::path> home;    // default: a temporary folder owned by the object
  std::optional<std::filesystem::path> cwd;     // default: the home folder
  std::optional<std::filesystem::path> binary;  // default: Sidecar::binary()
  bool wait_for_port = true;
  bool wait_for_health = true;  // also wait until /health answers
  std::chrono::milliseconds startup_timeout{20000};
};

class Sidecar {
 public:
  explicit Sidecar(SidecarOptions options = {});
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  static std::filesystem::path binary();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".kesto"; }

  std::string stdout_text() const;  // everything written on standard output so far
  std::string stderr_text() const;
  // Everything the process wrote on standard error, to the end: once it has ended, waits until its
  // reader has read the last byte.
  std::string stderr_after_exit();
  // Waits until standard error contains `needle`; false after the time-out.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const;

  // Exit status once the process ended (waitpid style), or nullopt after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig) const;
  // SIGTERM and wait; SIGKILL if it does not end in time. Called by the destructor. A process
  // that does not end cleanly (exit status 0) after SIGTERM is reported as a failure, and so is a
  // sanitizer report on its standard error, once the object goes away.
  void stop();

  // Where those failures go: test programs set it to their framework's failure (the default
  // prints and aborts).
  static std::function<void(const std::string&)>& failure_reporter();

 private:
  void reader(int fd, bool is_stdout);
  void wait_until_ready(const SidecarOptions& options);

  std::unique_ptr<TempDir> own_home_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string stdout_;
  std::string stderr_;
  std::thread out_thread_;
  std::thread err_thread_;
};

}  // namespace kesto::testing
