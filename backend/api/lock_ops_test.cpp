// The passphrase-lock operations against a store that is busy or fails to open: driven through
// the real routes in process, so a connection can be held out of the store while they run.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "api/lock.h"
#include "api/routes.h"
#include "http/service.h"
#include "security/secret_file.h"
#include "settings.h"
#include "store/engine.h"
#include "telemetry/log.h"
#include "tempdir.h"

namespace kesto::api {
namespace {

using kesto::testing::TempDir;

class LockOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    reset_settings_for_tests();
    security::reset_secret_file_for_tests();
    // Nothing here may reach an outside service.
    update_settings({{"refgene_url", "http://127.0.0.1:9/refGene.txt.gz"},
                     {"snpedia_api_url", "http://127.0.0.1:9/api.php"},
                     {"snpedia_prefetch", false}});
    store::init_db(get_settings()->db_path(), std::nullopt, std::nullopt);
    mount_routes(router_, genes_);
  }
  void TearDown() override {
    store::close_db();
    security::reset_secret_file_for_tests();
    reset_settings_for_tests();
  }

  static http::Response call_on(http::Service& service, const std::string& method,
                                const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = body;
    req.remote_address = "127.0.0.1";
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    return service.handle(req);
  }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return call_on(service_, method, path, body);
  }
  static std::string detail(const http::Response& res) {
    return http::Json::parse(res.body).value("detail", "");
  }
  http::Json lock_status() { return http::Json::parse(call("GET", "/auth/lock-status").body); }

  TempDir home_;
  AnnotationJob job_;
  GeneTableFetch fetch_{job_};
  SnpediaPrefetch snpedia_;
  const GeneWork genes_{job_, fetch_, snpedia_};
  http::Router router_;
  http::Service service_{router_, {.loopback_guard = false}};
};

const std::string PASSPHRASE = R"({"passphrase":"horse battery staple"})";

// Tells when the store starts waiting for a connection that is still out, from its log line.
struct StoreWaitWatch {
  static inline std::mutex mutex;
  static inline std::condition_variable cv;
  static inline bool waiting = false;

  StoreWaitWatch() {
    {
      std::lock_guard lock(mutex);
      waiting = false;
    }
    log::set_sink_for_tests([](std::string_view line) {
      if (line.find("store.waiting_for_connections") == std::string_view::npos) return;
      {
        std::lock_guard lock(mutex);
        waiting = true;
      }
      cv.notify_all();
    });
  }
  ~StoreWaitWatch() { log::set_sink_for_tests(nullptr); }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [] { return waiting; });
  }
};

TEST_F(LockOps, EnableUnderABusyStoreAnswersInUseWithinSeconds) {
  const auto db_path = get_settings()->db_path();
  std::future<http::Response> enable;
  std::chrono::steady_clock::duration waited{};
  {
    // A request still reading: its connection is out for longer than the operation will wait.
    store::Connection busy = store::get_engine()->connect();
    StoreWaitWatch watch;
    const auto started = std::chrono::steady_clock::now();
    enable = std::async(std::launch::async,
                        [&] { return call("POST", "/auth/enable-encryption", PASSPHRASE); });
    // The lock's state stays readable while enable waits (read once it does wait).
    ASSERT_TRUE(watch.wait(std::chrono::seconds(30))) << "enable never waited for the store";
    EXPECT_EQ(lock_status()["encryption_enabled"], false);
    enable.wait();
    waited = std::chrono::steady_clock::now() - started;
  }
  http::Response res = enable.get();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(detail(res), store::STILL_IN_USE_MESSAGE);
  // Seconds, not the minute a replaced store may otherwise take to drain.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(store::is_plaintext_sqlite(db_path)) << "nothing was converted";
  EXPECT_FALSE(security::encryption_enabled());
  EXPECT_TRUE(store::db_is_open()) << "the plain store is open again";

  // Once the request is done, the same call goes through.
  EXPECT_EQ(call("POST", "/auth/enable-encryption", PASSPHRASE).status, 200);
  EXPECT_FALSE(store::is_plaintext_sqlite(db_path));
  EXPECT_EQ(lock_status()["locked"], false);
}

TEST_F(LockOps, UnlockedFollowsTheStoreWhenAnUnlockFails) {
  ASSERT_EQ(call("POST", "/auth/enable-encryption", PASSPHRASE).status, 200);
  ASSERT_TRUE(is_unlocked());
  // The store file is damaged behind the open store: unlocking again with the right passphrase
  // closes the store and then cannot open it.
  const auto db_path = get_settings()->db_path();
  {
    std::ofstream out(db_path, std::ios::binary | std::ios::trunc);
    out << std::string(4096, 'x');
  }
  http::Response res = call("POST", "/auth/unlock", PASSPHRASE);
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(store::db_is_open());
  EXPECT_FALSE(is_unlocked()) << "reported unlocked with the store closed";
  EXPECT_EQ(lock_status()["locked"], true);
}

TEST_F(LockOps, LockUnderABusyStoreClosesItWithoutWaitingForTheRequest) {
  ASSERT_EQ(call("POST", "/auth/enable-encryption", PASSPHRASE).status, 200);
  std::chrono::steady_clock::duration waited{};
  {
    store::Connection busy = store::get_engine()->connect();
    const auto started = std::chrono::steady_clock::now();
    http::Response res = call("POST", "/auth/lock");
    waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(store::db_is_open()) << "no new request reaches the store";
    EXPECT_EQ(lock_status()["locked"], true);
    // The request in flight still finishes on its own connection.
    EXPECT_EQ(busy.scalar_int("SELECT count(*) FROM genome"), 0);
  }
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(call("POST", "/auth/unlock", PASSPHRASE).status, 200);
  EXPECT_EQ(lock_status()["locked"], false);
}

// The refusals come back as results, leave the store as it was, and map to their statuses.
TEST_F(LockOps, RefusalsAreResultsThatLeaveTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::function<LockResult()> call;
    LockOutcome outcome;
    const char* message;
    int status;
  };
  const std::string right = "horse battery staple";
  const Case before_enable[] = {
      {"short passphrase", [&] { return enable_encryption("seven!!", genes_); },
       LockOutcome::invalid_passphrase, "Passphrase must be at least 8 characters.", 400},
      {"change without encryption",
       [&] { return change_passphrase(right, "another long one", genes_); }, LockOutcome::conflict,
       "encryption not enabled", 409},
  };
  // Each refusal leaves the store open and encryption as it was.
  auto expect_refused = [](const auto& cases, bool encrypted) {
    for (const Case& c : cases) {
      const LockResult r = c.call();
      EXPECT_EQ(r.outcome, c.outcome) << c.what;
      EXPECT_EQ(r.message, c.message) << c.what;
      EXPECT_EQ(http_status(r.outcome), c.status) << c.what;
      EXPECT_TRUE(store::db_is_open()) << c.what;
      EXPECT_TRUE(is_unlocked()) << c.what;
      EXPECT_EQ(security::encryption_enabled(), encrypted) << c.what;
    }
  };
  expect_refused(before_enable, false);
  // Without encryption an unlock has nothing to do.
  EXPECT_TRUE(unlock("anything at all", genes_).ok());

  ASSERT_TRUE(enable_encryption(right, genes_).ok());
  const Case after_enable[] = {
      {"enable twice", [&] { return enable_encryption(right, genes_); }, LockOutcome::conflict,
       "encryption already enabled", 409},
      {"wrong passphrase", [&] { return unlock("not the passphrase", genes_); },
       LockOutcome::wrong_passphrase, "wrong passphrase", 401},
      {"change with a wrong passphrase",
       [&] { return change_passphrase("not the passphrase", "another long one", genes_); },
       LockOutcome::wrong_passphrase, "wrong passphrase", 401},
      {"change to a short one", [&] { return change_passphrase(right, "short", genes_); },
       LockOutcome::invalid_passphrase, "Passphrase must be at least 8 characters.", 400},
  };
  expect_refused(after_enable, true);
  ASSERT_TRUE(lock_store(genes_).ok());
  EXPECT_TRUE(api::lock_status().locked);
  EXPECT_EQ(unlock("not the passphrase", genes_).outcome, LockOutcome::wrong_passphrase);
  EXPECT_TRUE(api::lock_status().locked);
  EXPECT_TRUE(unlock(right, genes_).ok());
  EXPECT_FALSE(api::lock_status().locked);
}

// While encryption is switched on or the passphrase changed, the store is closed to other
// requests; they are told KESTO is busy with that work and to try again, not to restart it.
TEST_F(LockOps, RequestsDuringEncryptionOrReKeyingAreToldKestoIsBusy) {
  http::Service mapped{router_, {.loopback_guard = false, .map_error = store_closed_error}};
  auto ask = [&](const std::string& method, const std::string& path, const std::string& body) {
    return call_on(mapped, method, path, body);
  };
  ASSERT_EQ(ask("GET", "/tags", "").status, 200);
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::string busy;
  };
  const Case cases[] = {
      {"enable", "/auth/enable-encryption", PASSPHRASE,
       "KESTO is busy encrypting your genome store. Try again in a moment."},
      {"change", "/auth/change-passphrase",
       R"({"passphrase":"horse battery staple","new_passphrase":"correct horse battery"})",
       "KESTO is busy re-keying your genome store for the new passphrase. Try again in a "
       "moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "change") {
      ASSERT_EQ(call("POST", "/auth/enable-encryption", PASSPHRASE).status, 200);
    }
    std::future<http::Response> work;
    {
      // A request still reading keeps the operation waiting with the store closed to new ones.
      store::Connection busy = store::get_engine()->connect();
      work = std::async(std::launch::async, [&] { return call("POST", c.path, c.body); });
      http::Response tags = ask("GET", "/tags", "");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (tags.status == 200 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tags = ask("GET", "/tags", "");
      }
      EXPECT_EQ(tags.status, 503) << tags.body;
      EXPECT_EQ(detail(tags), c.busy);
      http::Response chat = ask("POST", "/chat", R"({"message":"hi"})");
      EXPECT_EQ(chat.status, 503) << chat.body;
      EXPECT_EQ(detail(chat), c.busy);
      work.wait();
    }
    EXPECT_EQ(work.get().status, 409) << "the request outlasted the wait";
    EXPECT_TRUE(store::db_is_open());
    EXPECT_EQ(ask("GET", "/tags", "").status, 200) << "the store answers again";
  }
}

}  // namespace
}  // namespace kesto::api
