#include "net/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kesto::net {
namespace {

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
        if (++calls < 2) throw std::runtime_error("once");
        return 42;
      },
      [&](std::chrono::milliseconds w) { waits.push_back(w); });
  EXPECT_EQ(v, 42);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
}

}  // namespace
}  // namespace kesto::net
