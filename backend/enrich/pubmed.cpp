/*
 * Answers a free-text article query from the response cache or, on a miss, with two E-utilities
 * requests in sequence: the first yields identifiers, the second their summaries, and each
 * identifier then becomes one hit. Both requests go through one helper that wraps the retry policy
 * around a slot of the shared semaphore. An error from either request ends the search before the
 * cache is written, so a partial list is never stored.
 */
#include "enrich/pubmed.h"

#include <mutex>
#include <semaphore>
#include <thread>

#include "enrich/eutils.h"
#include "enrich/response_cache.h"
#include "json_member.h"
#include "net/retry.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds TIMEOUT{15};
constexpr std::size_t MAX_AUTHORS = 3;
const net::RetryPolicy RETRY{.attempts = 3,
                             .multiplier = 1,
                             .min_wait = std::chrono::seconds(1),
                             .max_wait = std::chrono::seconds(8)};

// Two PubMed requests in flight, process-wide.
std::counting_semaphore<2> g_slots(2);

std::mutex g_sleeper_mutex;
std::function<void(std::chrono::milliseconds)> g_sleeper;

void sleep_between_attempts(std::chrono::milliseconds wait, const net::Cancelled& cancelled) {
  // Copied under the mutex but called after its release, so a sleeper that blocks does not hold up
  // the setter, and one that calls the setter does not deadlock.
  std::function<void(std::chrono::milliseconds)> sleeper;
  {
    std::lock_guard lock(g_sleeper_mutex);
    sleeper = g_sleeper;
  }
  if (sleeper)
    sleeper(wait);
  else
    net::sleep_unless_cancelled(wait, cancelled);
}

// One E-utilities request with its attempts; each attempt holds a slot only while it is in flight.
nlohmann::json fetch(const std::string& service, const net::QueryList& params,
                     const std::string& member, const net::Cancelled& cancelled) {
  return net::with_retry(
      RETRY,
      [&] {
        // Waits in 50 ms slices, because a plain acquire could not notice a cancellation while
        // both slots are taken.
        while (!g_slots.try_acquire_for(std::chrono::milliseconds(50))) {
          if (cancelled && cancelled()) throw EutilsError(service + ": cancelled");
        }
        // Declared after the slot is taken, so a throw from the loop above gives back nothing. It
        // releases on return and on exception alike, before the retry wait begins.
        struct Release {
          ~Release() { g_slots.release(); }
        } release;
        // A slot that was free at once skips the loop body, so cancellation is checked here too
        // before a request is sent.
        if (cancelled && cancelled()) throw EutilsError(service + ": cancelled");
        return eutils_get(service, params, member, TIMEOUT, cancelled);
      },
      [&](std::chrono::milliseconds wait) { sleep_between_attempts(wait, cancelled); }, cancelled);
}

}  // namespace

std::string pubmed_cache_key(std::string_view query, std::int64_t max_results) {
  return "pubmed:" + std::string(query) + ":" + std::to_string(max_results);
}

Json pubmed_hit(const std::string& pmid, const nlohmann::json* summary) {
  std::string title;
  Json authors = Json::array();
  Json journal = nullptr;
  std::string year;
  // Without a summary the hit still carries its pmid and url, with an empty title, author list and
  // year and a null journal.
  if (summary != nullptr && summary->is_object()) {
    title = text_member(*summary, "title").value_or("");
    if (auto list = summary->find("authors"); list != summary->end() && list->is_array()) {
      for (const auto& a : *list) {
        // An author without a name takes one of the three places as null; later authors do not
        // move up.
        if (authors.size() == MAX_AUTHORS) break;
        auto name = a.is_object() ? text_member(a, "name") : std::nullopt;
        authors.push_back(name ? Json(*name) : Json(nullptr));
      }
    }
    auto full = text_member(*summary, "fulljournalname");
    if (!full || full->empty()) full = text_member(*summary, "source");
    if (full) journal = *full;
    std::string date = text_member(*summary, "pubdate").value_or("");
    // "2021 Mar 5" gives "2021"; a date without a space is kept whole, since substr accepts npos
    // as its length.
    year = date.substr(0, date.find(' '));
  }
  return {{"pmid", pmid},       {"title", title},
          {"authors", authors}, {"journal", journal},
          {"year", year},       {"url", "https://pubmed.ncbi.nlm.nih.gov/" + pmid + "/"}};
}

Json pubmed_search(std::string_view query, std::int64_t max_results,
                   const std::function<bool()>& cancelled) {
  const std::string key = pubmed_cache_key(query, max_results);
  if (auto hit = cache().get(key); hit && hit->is_array()) return *hit;
  Json hits = Json::array();
  try {
    auto search = fetch("esearch.fcgi",
                        {{"db", "pubmed"},
                         {"term", std::string(query)},
                         {"retmax", std::to_string(max_results)},
                         {"sort", "relevance"}},
                        "esearchresult", cancelled);
    auto ids = id_list(search);
    nlohmann::json summaries = nlohmann::json::object();
    if (!ids.empty()) {
      std::string joined;
      for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
      summaries = fetch("esummary.fcgi", {{"db", "pubmed"}, {"id", joined}}, "result", cancelled);
    }
    // Walks the identifiers, not the summaries, to keep the relevance order of the first request.
    // With no identifiers the second request is skipped and an empty list is cached.
    for (const auto& id : ids) {
      auto it = summaries.find(id);
      hits.push_back(pubmed_hit(id, it == summaries.end() ? nullptr : &*it));
    }
  } catch (const EutilsError&) {
    return Json::array();  // every attempt failed: nothing cached, the next search asks again
  }
  cache().set(key, hits, PUBMED_TTL);
  return hits;
}

void set_pubmed_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper) {
  std::lock_guard lock(g_sleeper_mutex);
  g_sleeper = std::move(sleeper);
}

}  // namespace kesto::enrich
