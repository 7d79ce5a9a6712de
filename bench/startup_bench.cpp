// Start-up latency of kesto-sidecar: from process start to the port line, and to the first
// /health answer. Prints the median over several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client.h"
#include "sidecar.h"

using namespace kesto::testing;
using Clock = std::chrono::steady_clock;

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
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("startup: port line after %.1f ms, first /health answer after %.1f ms (median of %d runs)\n",
              median(to_port), median(to_health), runs);
  return 0;
}
