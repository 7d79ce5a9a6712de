// Bounded retries with exponential back-off.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace kesto::net {

struct RetryPolicy {
  int attempts = 3;
  double multiplier = 1.0;  // wait before attempt k (k >= 2) is multiplier * 2^(k-2) seconds,
  std::chrono::milliseconds min_wait{1000};  // clamped to [min_wait, max_wait]
  std::chrono::milliseconds max_wait{8000};
};

// The wait before attempt `attempt` (2, 3, ...).
inline std::chrono::milliseconds retry_wait(const RetryPolicy& p, int attempt) {
  double seconds = p.multiplier * static_cast<double>(1 << std::max(0, attempt - 2));
  auto ms = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
  return std::clamp(ms, p.min_wait, p.max_wait);
}

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Calls `fn` until it returns without throwing or the attempts are used up; rethrows the last
// failure. `sleep` defaults to std::this_thread::sleep_for (tests pass their own).
template <class Fn>
auto with_retry(const RetryPolicy& policy, Fn&& fn, const Sleeper& sleep = nullptr)
    -> decltype(fn()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (...) {
      if (attempt >= policy.attempts) throw;
    }
    auto wait = retry_wait(policy, attempt + 1);
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
}

}  // namespace kesto::net
