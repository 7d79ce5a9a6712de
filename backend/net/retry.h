// Bounded retries with exponential back-off.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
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
// Polled between attempts; true ends the retries (a caller whose own client has gone).
using Cancelled = std::function<bool()>;

// Sleeps for `wait`, in slices of at most 50 ms, and returns early once `cancelled` answers true.
inline void sleep_unless_cancelled(std::chrono::milliseconds wait, const Cancelled& cancelled) {
  if (!cancelled) {
    std::this_thread::sleep_for(wait);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// Calls `fn` until it returns without throwing or the attempts are used up; rethrows the last
// failure. `sleep` defaults to sleep_unless_cancelled (tests pass their own). Once `cancelled`
// answers true, after a failed attempt or during the wait, no further attempt is made and the
// last failure is rethrown.
template <class Fn>
auto with_retry(const RetryPolicy& policy, Fn&& fn, const Sleeper& sleep = nullptr,
                const Cancelled& cancelled = nullptr) -> decltype(fn()) {
  auto stop = [&] { return cancelled && cancelled(); };
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      return fn();
    } catch (...) {
      if (attempt >= policy.attempts || stop()) throw;
      failure = std::current_exception();
    }
    auto wait = retry_wait(policy, attempt + 1);
    if (sleep)
      sleep(wait);
    else
      sleep_unless_cancelled(wait, cancelled);
    if (stop()) std::rethrow_exception(failure);
  }
}

}  // namespace kesto::net
