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

namespace kesto::testing {

// The test cluster's URL, or nullptr when none is named.
inline const char* test_cluster_url() {
  const char* url = std::getenv("KESTO_TEST_DATABASE_URL");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

}  // namespace kesto::testing

// Use at the top of a test that needs the cluster: skips it (or fails it, see above) without one.
#define KESTO_NEED_POSTGRES()                                                           \
  do {                                                                                  \
    if (::kesto::testing::test_cluster_url() == nullptr) KESTO_SKIP_WITHOUT_POSTGRES(); \
  } while (0)
