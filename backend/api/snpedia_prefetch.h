// The background fetch of the tag catalogue's SNPedia pages, so that a genome's highlights and its
// magnitude ranking have genotype pages to work with right after an import, not only for the
// markers the user opened one by one. The list is the same for every user, so the requests say
// nothing about one. It runs on a thread of its own, one run at a time; what the caches hold is
// skipped, and a run that finds SNPedia unreachable stops until the next import, unlock or start.
// The setting `snpedia_prefetch` turns it off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesto::api {

// After an import by `user_id`: fetches what the caches lack and records the catalogue's markers
// as looked up for that user (their listing then ranks them). A run under way goes round once
// more for a user who asks meanwhile. Returns at once.
void prefetch_catalogue_snpedia(const std::string& user_id);

// After the store opened (start, unlock, a passphrase set or changed): the same for the local
// user when a local genome is stored. Nothing in hosted mode.
void prefetch_catalogue_snpedia_if_genome();

// What the status strip shows: whether a run is under way, the markers it fetched of those it
// set out to fetch, and a count of finished runs (the screens reload their lists when it grows).
struct PrefetchState {
  bool updating = false;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t generation = 0;
};
PrefetchState prefetch_state();

// Asks a run under way to stop (the store is about to close, the service to stop) and waits up to
// `wait_ms` for it; false when it was still running when the wait ended. Users waiting for a run
// are forgotten.
bool stop_snpedia_prefetch(int wait_ms);

// The catalogue's markers, lower-cased, each once, sorted.
const std::vector<std::string>& catalogue_markers();

}  // namespace kesto::api
