// Stand-in for NCBI E-utilities (esearch.fcgi and esummary.fcgi, JSON replies) on 127.0.0.1.
// Tests give it identifiers per search term and a summary per identifier, and script failures:
// the next N requests of a service fail in a chosen way (status 503, 200 with NCBI's ERROR, 200
// without the expected member, a body that is not JSON). Every request is recorded.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.h"

namespace kesto::standins {

class EutilsStandin {
 public:
  enum class Failure { status_503, error_member, missing_member, not_json };

  EutilsStandin();

  // esearch for `db` and `term` returns these identifiers (a term it does not know: none).
  void ids(const std::string& db, const std::string& term, std::vector<std::string> ids);
  // esummary for `db` knows this summary under the identifier.
  void summary(const std::string& db, const std::string& id, nlohmann::json summary);
  // The next `count` requests to `service` ("esearch.fcgi" or "esummary.fcgi") fail.
  void fail(const std::string& service, int count, Failure how);
  // Every answer waits this long first (requests in flight at once overlap).
  void delay(std::chrono::milliseconds d);

  std::string base_url() const { return server_.base_url() + "/entrez/eutils"; }
  StandinServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t count(const std::string& service) const;

 private:
  StandinResponse answer(const RecordedRequest& r, const std::string& service);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> ids_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> summaries_;
  std::map<std::string, std::pair<int, Failure>> failures_;
  std::chrono::milliseconds delay_{0};
  StandinServer server_;
};

}  // namespace kesto::standins
