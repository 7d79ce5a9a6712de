// Helpers shared by the benchmarks: timing, medians, reading files, and running plink 1.9 on an
// export as the reference figure.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kesto::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A "Vm..." figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long proc_status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The numeric fields ("name=value") of the last log line that holds `event`, e.g. the phases an
// import reports in its "upload.complete" line. Fields that are not numbers are left out.
inline std::map<std::string, double> last_log_fields(const std::string& log,
                                                     const std::string& event) {
  std::map<std::string, double> fields;
  const auto at = log.rfind(event);
  if (at == std::string::npos) return fields;
  const auto end = log.find('\n', at);
  std::istringstream line(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string token;
  while (line >> token) {
    const auto eq = token.find('=');
    if (eq == std::string::npos) continue;
    try {
      std::size_t used = 0;
      const double value = std::stod(token.substr(eq + 1), &used);
      if (used == token.size() - eq - 1) fields[token.substr(0, eq)] = value;
    } catch (const std::exception&) {
    }
  }
  return fields;
}

// Wall time of one plink run, or a negative value when plink cannot be run.
inline double time_plink(const std::filesystem::path& export_file,
                         const std::filesystem::path& out_prefix) {
  std::string file = export_file.string(), out = out_prefix.string();
  std::vector<char*> argv = {const_cast<char*>("plink1.9"),
                             const_cast<char*>("--23file"),
                             file.data(),
                             const_cast<char*>("--make-bed"),
                             const_cast<char*>("--out"),
                             out.data(),
                             const_cast<char*>("--silent"),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, "plink1.9", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = ms_since(t0);
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? elapsed : -1;
}

// The figures of one benchmark program, each printed as it is measured: beside its target when it
// has one ("ok" or "MISSED"), or for the record. A figure that could not be measured (a request
// that failed, a comparison program that could not run) is an error, never a number. finish()
// gives the program's exit status: non-zero when a target was missed or a figure failed.
class Report {
 public:
  void at_most(const std::string& what, double value, double limit, const std::string& unit,
               const std::string& note = "") {
    const bool ok = value <= limit;
    std::printf("%s: %.2f %s (target <= %.2f %s%s%s) %s\n", what.c_str(), value, unit.c_str(),
                limit, unit.c_str(), note.empty() ? "" : "; ", note.c_str(), ok ? "ok" : "MISSED");
    std::fflush(stdout);
    if (!ok) misses_.push_back(what);
  }
  void figure(const std::string& what, double value, const std::string& unit,
              const std::string& note = "") {
    std::printf("%s: %.2f %s%s%s%s\n", what.c_str(), value, unit.c_str(), note.empty() ? "" : " (",
                note.c_str(), note.empty() ? "" : ")");
    std::fflush(stdout);
  }
  void failed(const std::string& what, const std::string& why) {
    std::printf("%s: FAILED — %s\n", what.c_str(), why.c_str());
    std::fflush(stdout);
    misses_.push_back(what);
  }
  // False (and the figure failed) when a request answered another status than `expected`.
  bool status_ok(const std::string& what, long status, long expected = 200) {
    if (status == expected) return true;
    failed(what, "the request answered HTTP " + std::to_string(status) + ", not " +
                     std::to_string(expected));
    return false;
  }
  int finish() const {
    if (misses_.empty()) return 0;
    std::printf("%zu figure(s) missed or failed:", misses_.size());
    for (const auto& m : misses_) std::printf(" [%s]", m.c_str());
    std::printf("\n");
    return 1;
  }

 private:
  std::vector<std::string> misses_;
};

}  // namespace kesto::bench
