// The hosted service under load (Release build): two sidecar instances on one PostgreSQL
// (KESTO_TEST_DATABASE_URL; `make bench` starts a throw-away cluster), 50 signed-in users with a
// reference genome each. Client threads take the users in turn and, for each, ask for the
// summary, a page of variants and one variant's detail, alternating between the instances, for
// a bounded time on loopback. Printed: requests per second, the listing's latency percentiles
// beside the 50 ms target, the error count; and the same loop against one instance alone.
// Then the memory a fresh instance holds while 64 slow uploads come in, beside its 100 MB target.
// Exits non-zero on an error or a missed target.
//
// Environment: KESTO_HOSTED_BENCH_SECONDS (60) for the two-instance loop (the one-instance loop
// runs half as long), KESTO_HOSTED_BENCH_CLIENTS (8) concurrent clients.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "client.h"
#include "raw_connection.h"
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

// Memory held by 64 slow uploads on a fresh signed-in instance: 32 anonymous and 32 signed-in
// callers each announce a 32 MB recording for /voice/transcribe and send it at 32 KB/s for 12 s.
// The figure is the instance's peak resident memory over its resident memory before they came.
bool slow_upload_memory(const std::map<std::string, std::string>& env, const Json& tokens) {
  constexpr double TARGET_MB = 100;
  Sidecar s({.env = env});
  const long before_kib = proc_status_kib(s.pid(), "VmRSS:");
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 64; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(s.port()));
    std::string head =
        "POST /voice/transcribe HTTP/1.1\r\nHost: bench.test\r\nContent-Type: "
        "multipart/form-data; boundary=b\r\nContent-Length: 33554432\r\n";
    if (i % 2 == 1) {
      head += "Authorization: Bearer " + tokens["u" + std::to_string(i / 2)].get<std::string>() +
              "\r\n";
    }
    uploads.back()->send(head + "\r\n--b\r\n");
  }
  const std::string piece(8 * 1024, 'x');
  std::vector<bool> open(uploads.size(), true);
  long peak_kib = before_kib;
  const auto end = Clock::now() + std::chrono::seconds(12);
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < uploads.size(); ++i)
      if (open[i]) open[i] = uploads[i]->send(piece);
    peak_kib = std::max(peak_kib, proc_status_kib(s.pid(), "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  peak_kib = std::max(peak_kib, proc_status_kib(s.pid(), "VmRSS:"));
  const auto still_sending = std::count(open.begin(), open.end(), true);
  uploads.clear();
  const double held_mb = static_cast<double>(peak_kib - before_kib) / 1024.0;
  const bool ok = before_kib > 0 && held_mb <= TARGET_MB;
  std::printf(
      "slow uploads: 64 x 32 MB /voice/transcribe at 32 KB/s for 12 s (32 without a token, %ld "
      "still sending at the end): memory held %.1f MB over %.1f MB before (target <= %.0f MB) "
      "%s\n",
      static_cast<long>(still_sending), held_mb, static_cast<double>(before_kib) / 1024.0,
      TARGET_MB, ok ? "ok" : "MISSED");
  return ok;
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
  const bool slow_ok = slow_upload_memory(env, tokens);
  const bool ok = pair.errors == 0 && alone.errors == 0 && p99 <= LISTING_P99_TARGET_MS && slow_ok;
  if (!ok)
    std::printf("hosted load: MISSED (errors or listing p99 above %.0f ms)\n",
                LISTING_P99_TARGET_MS);
  return ok ? 0 : 1;
}
