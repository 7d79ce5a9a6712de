/*
 * Feeds one worker thread from a set of waiting users. request() adds a user and starts the thread
 * unless one is running; run() empties the set and calls run_once() for that batch, round after
 * round, until no user waits or a stop is asked. The worker clears running_ under the same lock
 * under which it finds the set empty, so a user added meanwhile is not missed. The progress
 * counters are atomics, updated without that lock.
 */
#include "api/snpedia_prefetch.h"

#include <algorithm>
#include <utility>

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

}  // namespace

// Built on the first call and kept. The set both sorts and removes repeats after lower-casing, so
// "RS12" and "rs12" leave one entry.
const std::vector<std::string>& catalogue_markers() {
  static const std::vector<std::string> markers = [] {
    std::set<std::string> unique;
    for (const auto& links : store::marker_links())
      for (const char* rsid : links.items) unique.insert(text::lower(rsid));
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return markers;
}

SnpediaPrefetch::~SnpediaPrefetch() {
  stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.detach();  // still running after the wait: the process ends
}

void SnpediaPrefetch::request(const std::string& user_id) {
  if (!get_settings()->snpedia_prefetch) return;
  std::lock_guard lock(mutex_);
  users_.insert(user_id);
  if (running_) return;                    // the run under way takes this user next
  // Assigning to a joinable std::thread would end the process. Joining under the lock cannot
  // deadlock: running_ is already false, and the worker does not take the lock again after
  // clearing it.
  if (thread_.joinable()) thread_.join();  // an earlier run that has ended
  stop_ = false;
  running_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // Left true, running_ would make later requests queue for a worker that does not exist and
    // stop() wait out its deadline.
    running_ = false;
    throw;
  }
}

void SnpediaPrefetch::request_if_genome() {
  auto s = get_settings();
  if (!s->snpedia_prefetch || s->hosted_database()) return;
  try {
    if (store::count_variants() == 0) return;
  } catch (const std::exception&) {
    return;  // the store cannot tell (locked, closed)
  }
  request("local");
}

PrefetchState SnpediaPrefetch::state() const {
  std::lock_guard lock(mutex_);
  return {.updating = running_,
          .done = done_.load(),
          .total = total_.load(),
          .generation = generation_.load()};
}

bool SnpediaPrefetch::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  stop_ = true;
  users_.clear();
  if (!ended_.wait_until(lock, deadline, [this] { return !running_; })) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void SnpediaPrefetch::run() {
  for (;;) {
    std::set<std::string> users;
    {
      std::lock_guard lock(mutex_);
      users = std::exchange(users_, {});
      if (users.empty() || stop_.load()) {
        running_ = false;
        ended_.notify_all();
        return;
      }
    }
    // Called without the lock, so request(), state() and stop() can take it during a fetch.
    run_once(users);
  }
}

void SnpediaPrefetch::run_once(const std::set<std::string>& users) {
  done_ = 0;
  total_ = 0;
  // A negative setting counts as no pause.
  const auto pause = std::chrono::milliseconds(
      std::max<std::int64_t>(0, get_settings()->snpedia_prefetch_pause_ms));
  auto result = enrich::prefetch_snpedia(
      catalogue_markers(), pause,
      [this](std::size_t done, std::size_t total) {
        done_ = static_cast<std::int64_t>(done);
        total_ = static_cast<std::int64_t>(total);
      },
      [this] { return stop_.load(); });
  // A failed write ends the recording but not the worker: an exception leaving the thread would
  // end the process.
  try {
    for (const auto& user : users)
      for (const auto& rsid : result.held) store::record_snpedia_lookup(rsid, user);
  } catch (const std::exception& e) {
    logger().warning("snpedia.prefetch_not_recorded", {{"error", e.what()}});
  }
  logger().info("snpedia.prefetch_done", {{"held", static_cast<std::int64_t>(result.held.size())},
                                          {"fetched", done_.load()},
                                          {"stopped", result.stopped}});
  ++generation_;
}

}  // namespace kesto::api
