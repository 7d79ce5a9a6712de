// The hosted service under load (Release build): two sidecar instances on one PostgreSQL
// (KESTO_TEST_DATABASE_URL; `make bench` starts a throw-away cluster), 50 signed-in users with a
// reference genome each. Client threads take the users in turn and, for each, ask for the
// summary, a page of variants and one variant's detail, alternating between the instances, for
// a bounded time on loopback. Printed: requests per second, the listing's latency percentiles
// beside the 50 ms target, the error count; and the same loop against one instance alone.
// Exits non-zero on an error or a missed target.
//
// Environment: KESTO_HOSTED_BENCH_SECONDS (60) for the two-instance loop (the one-instance loop
// runs half as long), KESTO_HOSTED_BENCH_CLIENTS (8) concurrent clients.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "client.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

using namespace kesto::testing;
using namespace kesto::bench;
using kesto::standins::RecordedRequest;
using kesto::standins::StandinResponse;
using kesto::standins::StandinServer;

namespace {

constexpr int USERS = 50;
constexpr double LISTING_P99_TARGET_MS = 50.0;
const char* JWT_SECRET = "hosted-bench-signing-secret";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::max(1, std::atoi(v)) : fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct User {
  std::string token;
  std::vector<std::string> rsids;  // from the user's own genome
  std::int64_t variant_count = 0;
};

struct Figures {
  std::size_t requests = 0;
  std::size_t errors = 0;
  std::vector<double> listing_ms, summary_ms, detail_ms;
  double seconds = 0;
  std::string first_error;
};

// Clients take the users in turn; user u's round goes to instance (u + round) % instances.
Figures run_loop(const std::vector<std::string>& bases, std::vector<User>& users, int seconds,
                 int clients) {
  std::atomic<std::size_t> next{0};
  std::mutex merge;
  Figures all;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Figures mine;
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      while (Clock::now() < end) {
        const std::size_t turn = next++;
        User& user = users[turn % users.size()];
        const Client c(bases[(turn % users.size() + turn / users.size()) % bases.size()]);
        const HeaderList auth = {{"Authorization", "Bearer " + user.token}};
        auto timed = [&](const std::string& path, std::vector<double>& into) {
          auto t0 = Clock::now();
          Reply r;
          try {
            r = c.get(path, auth);
          } catch (const std::exception& e) {
            r.status = 0;
            r.body = e.what();
          }
          into.push_back(ms_since(t0));
          ++mine.requests;
          if (r.status != 200) {
            if (mine.errors++ == 0)
              mine.first_error =
                  path + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200);
          }
        };
        const std::int64_t pages = std::max<std::int64_t>(1, user.variant_count / 50);
        timed("/summary", mine.summary_ms);
        timed("/variants?limit=50&offset=" + std::to_string(50 * (rng() % pages)), mine.listing_ms);
        timed("/variants/" + user.rsids[rng() % user.rsids.size()], mine.detail_ms);
      }
      std::lock_guard lock(merge);
      all.requests += mine.requests;
      all.errors += mine.errors;
      if (all.first_error.empty()) all.first_error = mine.first_error;
      for (auto [from, to] : {std::pair{&mine.listing_ms, &all.listing_ms},
                              std::pair{&mine.summary_ms, &all.summary_ms},
                              std::pair{&mine.detail_ms, &all.detail_ms}}) {
        to->insert(to->end(), from->begin(), from->end());
      }
    });
  }
  for (auto& th : threads) th.join();
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return all;
}

void print(const char* what, const Figures& f) {
  std::printf("hosted load, %s: %zu requests in %.1f s = %.0f req/s, %zu errors\n", what,
              f.requests, f.seconds, static_cast<double>(f.requests) / f.seconds, f.errors);
  std::printf("  GET /variants (page of 50): p50 %.1f ms, p99 %.1f ms (target p99 <= %.0f ms)\n",
              percentile(f.listing_ms, 0.5), percentile(f.listing_ms, 0.99), LISTING_P99_TARGET_MS);
  std::printf(
      "  GET /summary: p50 %.1f ms, p99 %.1f ms; GET /variants/{rsid}: p50 %.1f ms, p99 %.1f ms\n",
      percentile(f.summary_ms, 0.5), percentile(f.summary_ms, 0.99), percentile(f.detail_ms, 0.5),
      percentile(f.detail_ms, 0.99));
  if (f.errors > 0) std::printf("  first error: %s\n", f.first_error.c_str());
}

}  // namespace

int main() {
  const char* cluster = std::getenv("KESTO_TEST_DATABASE_URL");
  if (cluster == nullptr || *cluster == '\0') {
    std::printf("hosted load: KESTO_TEST_DATABASE_URL is not set (make bench starts a cluster)\n");
    return 1;
  }
  const int seconds = env_int("KESTO_HOSTED_BENCH_SECONDS", 60);
  const int clients = env_int("KESTO_HOSTED_BENCH_CLIENTS", 8);

  // SNPedia answers "no page" for every marker; the detail's lookup is then served from the
  // store's cache.
  StandinServer snpedia;
  snpedia.fallback([](const RecordedRequest& r) {
    const std::string title = r.query_param("titles").value_or("");
    return StandinResponse::json(
        {{"query", {{"pages", {{"-1", {{"title", title}, {"missing", ""}}}}}}}});
  });

  Json spec = {{"tokens", Json::object()}};
  for (int u = 0; u < USERS; ++u) {
    spec["tokens"]["u" + std::to_string(u)] = {
        {"alg", "HS256"},
        {"secret", JWT_SECRET},
        {"exp_in", 3 * 3600},
        {"claims", {{"sub", "bench-user-" + std::to_string(u)}, {"aud", "authenticated"}}}};
  }
  const Json tokens = make_tokens(spec)["tokens"];

  const std::map<std::string, std::string> env = {
      {"DATABASE_URL", cluster},
      {"SUPABASE_JWT_SECRET", JWT_SECRET},
      {"KESTO_USER_KEY_ENCRYPTION_KEY", std::string(64, 'b')},
      {"KESTO_SNPEDIA_API_URL", snpedia.base_url() + "/w/api.php"}};
  Sidecar one({.env = env});
  Sidecar two({.env = env});
  const std::vector<std::string> both = {one.base_url(), two.base_url()};

  std::vector<User> users(USERS);
  for (int u = 0; u < USERS; ++u) {
    User& user = users[static_cast<std::size_t>(u)];
    user.token = tokens["u" + std::to_string(u)].get<std::string>();
    const Client c(both[static_cast<std::size_t>(u) % 2]);
    const HeaderList auth = {{"Authorization", "Bearer " + user.token}};
    auto up =
        c.post(std::string("/upload/reference?sex=") + (u % 2 == 0 ? "male" : "female"), "", auth);
    if (up.status != 200) {
      std::printf("hosted load: loading user %d's genome failed: %ld %s\n", u, up.status,
                  up.body.c_str());
      return 1;
    }
    user.variant_count = up.json()["variants_inserted"].get<std::int64_t>();
    auto listed = Client(both[0]).get("/variants?limit=5000", auth);
    const Json page = listed.json();
    for (const auto& v : page["variants"]) user.rsids.push_back(v["rsid"].get<std::string>());
    if (user.rsids.empty()) {
      std::printf("hosted load: user %d has no variants: %ld %s / %s\n", u, listed.status,
                  listed.body.substr(0, 300).c_str(), up.body.c_str());
      return 1;
    }
  }
  // One pass so that every instance has met every marker once (SNPedia's answer is cached).
  run_loop(both, users, 2, clients);

  const Figures alone = run_loop({both[0]}, users, std::max(1, seconds / 2), clients);
  const Figures pair = run_loop(both, users, seconds, clients);
  std::printf(
      "hosted load: 2 instances on one PostgreSQL, %d signed-in users, %d concurrent clients, "
      "reference "
      "genomes (108 or fewer variants each)\n",
      USERS, clients);
  print("one instance alone", alone);
  print("two instances", pair);
  std::printf("  two instances vs one: %.2fx the requests per second\n",
              (static_cast<double>(pair.requests) / pair.seconds) /
                  (static_cast<double>(alone.requests) / alone.seconds));
  const double p99 = percentile(pair.listing_ms, 0.99);
  const bool ok = pair.errors == 0 && alone.errors == 0 && p99 <= LISTING_P99_TARGET_MS;
  if (!ok)
    std::printf("hosted load: MISSED (errors or listing p99 above %.0f ms)\n",
                LISTING_P99_TARGET_MS);
  return ok ? 0 : 1;
}
