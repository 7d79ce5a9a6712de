/*
 * Answers searches and summary lookups from tables that the test fills in, keyed by database
 * together with a search term or an identifier. Both routes lead to one handler, which spends a
 * scheduled failure of that service if one is left and otherwise builds the reply from the tables.
 * One mutex guards the tables, the failure counts and the delay, so a test can change them between
 * or during requests.
 */
#include "eutils.h"

namespace kesto::standins {

using nlohmann::json;

EutilsStandin::EutilsStandin() {
  for (std::string service : {"esearch.fcgi", "esummary.fcgi"}) {
    // The service name is captured by value because the loop variable is gone when a request
    // arrives.
    server_.on("GET", "/entrez/eutils/" + service,
               [this, service](const RecordedRequest& r) { return answer(r, service); });
  }
}

void EutilsStandin::ids(const std::string& db, const std::string& term,
                        std::vector<std::string> list) {
  std::lock_guard lock(mutex_);
  ids_[{db, term}] = std::move(list);
}

void EutilsStandin::summary(const std::string& db, const std::string& id, json s) {
  std::lock_guard lock(mutex_);
  summaries_[{db, id}] = std::move(s);
}

void EutilsStandin::fail(const std::string& service, int count, Failure how) {
  std::lock_guard lock(mutex_);
  // A new schedule replaces the service's earlier one instead of adding to it, and a count of 0
  // cancels it.
  failures_[service] = {count, how};
}

void EutilsStandin::delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  delay_ = d;
}

std::size_t EutilsStandin::count(const std::string& service) const {
  return server_.count("/entrez/eutils/" + service);
}

StandinResponse EutilsStandin::answer(const RecordedRequest& r, const std::string& service) {
  std::lock_guard lock(mutex_);
  const bool search = service == "esearch.fcgi";
  const std::string db = r.query_param("db").value_or("");
  StandinResponse res;
  // After fail("esearch.fcgi", 2, how) two searches fail and the third is answered normally, since
  // the entry stays in the map with a count of 0. The other service has its own count.
  if (auto it = failures_.find(service); it != failures_.end() && it->second.first > 0) {
    --it->second.first;
    switch (it->second.second) {
      case Failure::status_503:
        res = StandinResponse::text("Service Unavailable", 503);
        break;
      case Failure::error_member:
        res =
            search
                ? StandinResponse::json({{"header", {{"type", "esearch"}}},
                                         {"esearchresult", {{"ERROR", "API rate limit exceeded"}}}})
                : StandinResponse::json({{"header", {{"type", "esummary"}}},
                                         {"result", {{"ERROR", "API rate limit exceeded"}}}});
        break;
      case Failure::missing_member:
        res = StandinResponse::json({{"error", "API rate limit exceeded"}, {"api-key", "1.2.3.4"}});
        break;
      case Failure::not_json:
        res = StandinResponse::text("<html><body>Bad Gateway</body></html>", 200, "text/html");
        break;
    }
  } else if (search) {
    std::vector<std::string> list;
    if (auto it = ids_.find({db, r.query_param("term").value_or("")}); it != ids_.end())
      list = it->second;
    // The limit can only shorten the list: with five identifiers and retmax=2 the first two
    // remain, and count and retmax in the reply both say 2.
    if (auto retmax = r.query_param("retmax"); retmax && std::stoul(*retmax) < list.size())
      list.resize(std::stoul(*retmax));
    res = StandinResponse::json({{"header", {{"type", "esearch"}, {"version", "0.3"}}},
                                 {"esearchresult",
                                  {{"count", std::to_string(list.size())},
                                   {"retmax", std::to_string(list.size())},
                                   {"retstart", "0"},
                                   {"idlist", list}}}});
  } else {
    json result = {{"uids", json::array()}};
    std::string ids = r.query_param("id").value_or("");
    std::size_t start = 0;
    // For "12,34" the first pass takes "12" and moves start to 3, and the second finds no comma,
    // takes "34" and stops. An identifier without a stored summary is left out of both uids and
    // the result, with no error.
    while (start <= ids.size()) {
      auto comma = ids.find(',', start);
      std::string id =
          ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (auto it = summaries_.find({db, id}); it != summaries_.end()) {
        result["uids"].push_back(id);
        result[id] = it->second;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    res = StandinResponse::json(
        {{"header", {{"type", "esummary"}, {"version", "0.3"}}}, {"result", result}});
  }
  // The delay is set after the branches join, so scheduled failures are held back as well.
  res.delay = delay_;
  return res;
}

}  // namespace kesto::standins
