#include "api/snpedia_prefetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "api/background_work.h"
#include "enrich/snpedia.h"
#include "settings.h"
#include "store/knowledge.h"
#include "store/repository.h"
#include "store/tag_catalogue.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
namespace {

const log::Logger& logger() {
  static const auto l = log::get_logger("kesto.api.snpedia_prefetch");
  return l;
}

BackgroundWork g_work;
std::atomic<bool> g_stop{false};
std::atomic<std::int64_t> g_done{0};
std::atomic<std::int64_t> g_total{0};
std::atomic<std::int64_t> g_generation{0};
std::mutex g_users_mutex;
std::set<std::string> g_users;  // users waiting for the next run

std::set<std::string> take_users() {
  std::lock_guard lock(g_users_mutex);
  return std::exchange(g_users, {});
}

bool users_waiting() {
  std::lock_guard lock(g_users_mutex);
  return !g_users.empty();
}

void run_once(const std::set<std::string>& users) {
  g_done = 0;
  g_total = 0;
  const auto pause = std::chrono::milliseconds(
      std::max<std::int64_t>(0, get_settings()->snpedia_prefetch_pause_ms));
  auto result = enrich::prefetch_snpedia(
      catalogue_markers(), pause,
      [](std::size_t done, std::size_t total) {
        g_done = static_cast<std::int64_t>(done);
        g_total = static_cast<std::int64_t>(total);
      },
      [] { return g_stop.load(); });
  try {
    for (const auto& user : users)
      for (const auto& rsid : result.held) store::record_snpedia_lookup(rsid, user);
  } catch (const std::exception& e) {
    logger().warning("snpedia.prefetch_not_recorded", {{"error", e.what()}});
  }
  logger().info("snpedia.prefetch_done", {{"held", static_cast<std::int64_t>(result.held.size())},
                                          {"fetched", g_done.load()},
                                          {"stopped", result.stopped}});
  ++g_generation;
}

void run() {
  for (;;) {
    auto users = take_users();
    if (!users.empty() && !g_stop.load()) run_once(users);
    if (g_stop.load()) break;
    g_work.release();
    // Asked for between the take above and the release: that caller found the run under way and
    // left its user to this thread.
    if (!users_waiting() || g_stop.load() || !g_work.accept()) return;
  }
  g_work.release();
}

}  // namespace

const std::vector<std::string>& catalogue_markers() {
  static const std::vector<std::string> markers = [] {
    std::set<std::string> unique;
    for (const auto& links : store::marker_links())
      for (const char* rsid : links.items) unique.insert(text::lower(rsid));
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return markers;
}

void prefetch_catalogue_snpedia(const std::string& user_id) {
  if (!get_settings()->snpedia_prefetch) return;
  {
    std::lock_guard lock(g_users_mutex);
    g_users.insert(user_id);
  }
  if (!g_work.accept()) return;  // the run under way takes this user next
  g_stop = false;
  g_work.start(run);
}

void prefetch_catalogue_snpedia_if_genome() {
  auto s = get_settings();
  if (!s->snpedia_prefetch || s->hosted_database()) return;
  try {
    if (store::count_variants() == 0) return;
  } catch (const std::exception&) {
    return;  // the store cannot tell (locked, closed)
  }
  prefetch_catalogue_snpedia("local");
}

PrefetchState prefetch_state() {
  return {.updating = g_work.running(),
          .done = g_done.load(),
          .total = g_total.load(),
          .generation = g_generation.load()};
}

bool stop_snpedia_prefetch(int wait_ms) {
  g_stop = true;
  take_users();
  return g_work.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
}

}  // namespace kesto::api
