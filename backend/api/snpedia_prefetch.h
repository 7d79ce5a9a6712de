// The background fetch of the tag catalogue's SNPedia pages, so that a genome's highlights and its
// magnitude ranking have genotype pages to work with right after an import, not only for the
// markers the user opened one by one. The list is the same for every user, so the requests say
// nothing about one. It runs on a thread of its own, one run at a time; what the caches hold is
// skipped, and a run that finds SNPedia unreachable stops until the next import, unlock or start.
// The setting `snpedia_prefetch` turns it off.
//
// App owns the one instance and hands it to the route groups and operations with the rest of the
// background work (api/annotation.h, `GeneWork`): the import, the store's bring-up and the lock
// operations ask for runs, the summary reads its state, and the stop sequence and the lock
// operations that close the store stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kesto::api {

// What the status strip shows: whether a run is under way, the markers it fetched of those it
// set out to fetch, and a count of finished runs (the screens reload their lists when it grows).
struct PrefetchState {
  bool updating = false;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t generation = 0;
};

class SnpediaPrefetch {
 public:
  SnpediaPrefetch() = default;
  // Asks a run under way to stop and waits for its thread.
  ~SnpediaPrefetch();
  SnpediaPrefetch(const SnpediaPrefetch&) = delete;
  SnpediaPrefetch& operator=(const SnpediaPrefetch&) = delete;

  // The one way to start a run, after an import by `user_id`: fetches what the caches lack and
  // records the catalogue's markers as looked up for that user (their listing then ranks them). A
  // run under way goes round once more for a user who asks meanwhile. Nothing when the setting
  // turns the fetch off. Returns at once.
  void request(const std::string& user_id);
  // After the store opened (start, unlock, a passphrase set or changed): a run for the local user
  // when a local genome is stored. Nothing in hosted mode.
  void request_if_genome();

  PrefetchState state() const;

  // Asks a run under way to stop between its requests, forgets the users waiting for one, and
  // waits for it until `deadline`. Returns false when it was still running then.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  void run_once(const std::set<std::string>& users);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::set<std::string> users_;  // users waiting for the next run
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> done_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> generation_{0};
  std::thread thread_;
};

// The catalogue's markers, lower-cased, each once, sorted.
const std::vector<std::string>& catalogue_markers();

}  // namespace kesto::api
