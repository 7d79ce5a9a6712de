// Start-up and stop latency of kesto-sidecar: from process start to the port line and to the
// first /health answer; from SIGTERM (with an idle keep-alive connection open) to exit; from the
// watched parent's end to exit. Prints the median over several runs beside the targets.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "client.h"
#include "sidecar.h"

using namespace kesto::testing;
using kesto::bench::Clock;
using kesto::bench::median;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  std::vector<double> to_port, to_health;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    Sidecar s({.wait_for_health = false});
    auto t1 = Clock::now();
    Client c(s.base_url());
    while (true) {
      try {
        if (c.get("/health").status == 200) break;
      } catch (...) {
      }
    }
    auto t2 = Clock::now();
    to_port.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    to_health.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  kesto::bench::Report report;
  const std::string of_runs = "median of " + std::to_string(runs) + " runs";
  report.figure("startup: port line", median(to_port), "ms", of_runs);
  report.figure("startup: first /health answer", median(to_health), "ms", of_runs);

  // SIGTERM to exit, with a client's idle keep-alive connection still open.
  std::vector<double> to_stop;
  bool stops_ok = true;
  for (int i = 0; i < runs; ++i) {
    Sidecar s;
    IdleConnection idle(s.port());  // answered, kept open, sending nothing more
    auto t0 = Clock::now();
    s.signal(SIGTERM);
    auto status = s.wait_exit(std::chrono::seconds(30));
    stops_ok = stops_ok && status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    to_stop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (stops_ok) {
    report.at_most("stop: SIGTERM to exit", median(to_stop), 2000, "ms", of_runs);
  } else {
    report.failed("stop: SIGTERM to exit", "a stop did not end cleanly");
  }

  // The watched parent ends: the service notices on its next poll and stops.
  std::vector<double> to_orphan_stop;
  bool orphan_stops_ok = true;
  const int parent_runs = std::max(1, runs / 3);
  for (int i = 0; i < parent_runs; ++i) {
    pid_t parent = ::fork();
    if (parent == 0) {
      ::pause();
      _exit(0);
    }
    Sidecar s({.env = {{"KESTO_PARENT_PID", std::to_string(parent)}}});
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    auto t0 = Clock::now();
    auto status = s.wait_exit(std::chrono::seconds(30));
    orphan_stops_ok =
        orphan_stops_ok && status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    to_orphan_stop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (orphan_stops_ok) {
    report.at_most("parent watch: exit after the parent ended", median(to_orphan_stop), 3500, "ms",
                   "median of " + std::to_string(parent_runs) + " runs");
  } else {
    report.failed("parent watch: exit after the parent ended", "a stop did not end cleanly");
  }
  return report.finish();
}
