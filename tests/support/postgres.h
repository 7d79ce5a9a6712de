// The PostgreSQL cases of the store tests run against the cluster named by KESTO_TEST_DATABASE_URL
// (`make test` starts a throw-away one). Without it they are skipped — unless
// KESTO_REQUIRE_POSTGRES is set, as `make test` sets it, where a missing cluster is a failure.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

// Use in a test body or SetUp() once the URL turned out to be missing: it returns from there.
#define KESTO_SKIP_WITHOUT_POSTGRES()                                                         \
  do {                                                                                        \
    if (std::getenv("KESTO_REQUIRE_POSTGRES") != nullptr) {                                   \
      FAIL() << "KESTO_TEST_DATABASE_URL is not set, and the PostgreSQL cases must run here"; \
    }                                                                                         \
    GTEST_SKIP() << "KESTO_TEST_DATABASE_URL is not set";                                     \
  } while (0)
