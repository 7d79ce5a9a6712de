// Shared request of the NCBI E-utilities clients (ClinVar, PubMed): the common query parameters
// and the reading of a reply. NCBI reports overload, bad keys and bad queries with status 200, so
// a reply counts as an answer only when it is a JSON object holding the member the step reads
// and no `ERROR` there; anything else is a failure (EutilsError), which the clients never cache.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace kesto::enrich {

struct EutilsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// GET `service` ("esearch.fcgi", "esummary.fcgi") under the `eutils_base_url` setting with the
// common parameters (tool, email, retmode=json, api_key only when set) followed by `params`.
// Returns the reply's `member` object ("esearchresult", "result"). Throws EutilsError for a
// transport failure, a status of 400 or above, a body that is not JSON, a missing member or an
// `ERROR` inside it. `cancelled`, polled while the request runs, stops it (a failure as well).
nlohmann::json eutils_get(const std::string& service, const net::QueryList& params,
                          const std::string& member, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled = nullptr);

// The identifiers of an esearch result (`idlist`; none when missing).
std::vector<std::string> id_list(const nlohmann::json& esearchresult);

}  // namespace kesto::enrich
