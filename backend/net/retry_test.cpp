/*
 * Checks the retry rules with a callback that records each wait in place of sleeping, so durations
 * are compared as values and no time passes. The work lambdas count their own calls, and that
 * count is checked beside the waits. The last case passes no callback, so the real sleep runs
 * against the clock.
 */
#include "net/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace kesto::net {
namespace {

// The expected values fit multiplier * 2^(n - 2) seconds before attempt n, held between min_wait
// and max_wait: attempt 6 gives 16 s, cut to 8 s.
TEST(Retry, WaitsFollowTheBoundedExponentialRule) {
  RetryPolicy pubmed{.attempts = 3,
                     .multiplier = 1,
                     .min_wait = std::chrono::seconds(1),
                     .max_wait = std::chrono::seconds(8)};
  EXPECT_EQ(retry_wait(pubmed, 2), std::chrono::seconds(1));
  EXPECT_EQ(retry_wait(pubmed, 3), std::chrono::seconds(2));
  EXPECT_EQ(retry_wait(pubmed, 6), std::chrono::seconds(8));
  RetryPolicy snpedia{.attempts = 3,
                      .multiplier = 1,
                      .min_wait = std::chrono::seconds(2),
                      .max_wait = std::chrono::seconds(10)};
  // The lower bound decides here: 1 s is raised to 2 s, while attempt 3 reaches 2 s by itself.
  EXPECT_EQ(retry_wait(snpedia, 2), std::chrono::seconds(2));
  EXPECT_EQ(retry_wait(snpedia, 3), std::chrono::seconds(2));
}

TEST(Retry, GivesUpAfterTheLastAttemptAndRethrows) {
  std::vector<std::chrono::milliseconds> waits;
  int calls = 0;
  RetryPolicy p{.attempts = 3};
  EXPECT_THROW(with_retry(
                   p,
                   [&]() -> int {
                     ++calls;
                     throw std::runtime_error("down");
                   },
                   [&](std::chrono::milliseconds w) { waits.push_back(w); }),
               std::runtime_error);
  EXPECT_EQ(calls, 3);
  // One wait between each two attempts, as long as the rule gives for the attempt that follows.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{retry_wait(p, 2), retry_wait(p, 3)}));
  // Literal values too, since the check above would still pass if retry_wait itself changed; they
  // also pin the defaults of the fields that p leaves out.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                           std::chrono::seconds(2)}));
}

TEST(Retry, ReturnsTheFirstSuccess) {
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits;
  RetryPolicy p{.attempts = 3,
                .multiplier = 1,
                .min_wait = std::chrono::seconds(2),
                .max_wait = std::chrono::seconds(10)};
  int v = with_retry(
      p,
      [&] {
        // Call 1 fails and call 2 succeeds, so the third permitted attempt goes unused.
        if (++calls < 2) throw std::runtime_error("once");
        return 42;
      },
      [&](std::chrono::milliseconds w) { waits.push_back(w); });
  EXPECT_EQ(v, 42);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
}

TEST(Retry, StopsOnceCancelled) {
  RetryPolicy p{.attempts = 3};
  // Cancelled while the first attempt ran: no wait, no second attempt, its failure rethrown.
  int calls = 0;
  bool gone = false;
  std::vector<std::chrono::milliseconds> waits;
  EXPECT_THROW(with_retry(
                   p,
                   [&]() -> int {
                     ++calls;
                     gone = true;
                     throw std::runtime_error("down");
                   },
                   [&](std::chrono::milliseconds w) { waits.push_back(w); }, [&] { return gone; }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(waits.empty());

  // Cancelled during the wait: the real sleep ends early and no attempt follows.
  calls = 0;
  // The first three polls answer false and the later ones true, so the cancellation comes only
  // after several polls.
  std::atomic<int> polls{0};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(with_retry(
                   RetryPolicy{.attempts = 3,
                               .multiplier = 60,
                               .min_wait = std::chrono::seconds(60),
                               .max_wait = std::chrono::seconds(60)},
                   [&]() -> int {
                     ++calls;
                     throw std::runtime_error("down");
                   },
                   nullptr, [&] { return ++polls > 3; }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // Half the full wait leaves room for a slow machine, yet a sleep that ran to its end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "not the minute's wait";
}

}  // namespace
}  // namespace kesto::net
