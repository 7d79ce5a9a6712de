// PubMed client: the top articles for a free-text query through E-utilities (esearch sorted by
// relevance, then esummary), kept in the response cache for 90 days, empty lists included. Each
// request gets up to three attempts (waits of 1 and 2 seconds); at most two PubMed requests are in
// flight in the whole process, and a waiting attempt holds no slot. A search that fails on every
// attempt returns an empty list and caches nothing. A search whose `cancelled` answers true (the
// asker has gone) stops at once, in flight, waiting for a slot or between attempts, and likewise
// returns an empty list and caches nothing. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::enrich {

// Hits {pmid, title, authors, journal, year, url}, best first.
nlohmann::ordered_json pubmed_search(std::string_view query, std::int64_t max_results = 5,
                                     const std::function<bool()>& cancelled = nullptr);

// "pubmed:" + query + ":" + max_results.
std::string pubmed_cache_key(std::string_view query, std::int64_t max_results);

// One hit from a summary (null when esummary had none for the identifier).
nlohmann::ordered_json pubmed_hit(const std::string& pmid, const nlohmann::json* summary);

// For tests: replaces the wait between attempts (nullptr restores the real sleep).
void set_pubmed_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper);

}  // namespace kesto::enrich
