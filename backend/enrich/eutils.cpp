/*
 * Sends one E-utilities request and gives back either the wanted part of the reply or an
 * EutilsError whose text starts with the service. The checks go from the outside in: transport,
 * HTTP status, JSON syntax, the wanted member, then an error reported inside that member. A
 * separate helper reads the identifiers from a search result obtained this way.
 */
#include "enrich/eutils.h"

#include "net/shared_client.h"
#include "settings.h"

namespace kesto::enrich {

nlohmann::json eutils_get(const std::string& service, const net::QueryList& params,
                          const std::string& member, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled) {
  auto settings = get_settings();
  net::HttpRequest req;
  std::string base = settings->eutils_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/" + service;
  req.query = {{"tool", "KESTO"}, {"email", settings->ncbi_contact_email}, {"retmode", "json"}};
  if (Settings::is_set(settings->ncbi_api_key))
    req.query.emplace_back("api_key", *settings->ncbi_api_key);
  req.query.insert(req.query.end(), params.begin(), params.end());
  req.headers = {{"Accept", "application/json"}};
  req.timeout = timeout;
  req.cancelled = cancelled;
  net::HttpResponse res;
  try {
    res = net::client_or_new()->request(req);
  } catch (const net::NetError& e) {
    throw EutilsError(service + ": " + e.what());
  }
  if (res.status >= 400)
    throw EutilsError(service + " answered HTTP " + std::to_string(res.status));
  // The last argument turns parse exceptions off; a malformed body comes back as a discarded value
  // and becomes an EutilsError, which clinvar_lookup catches.
  auto reply = nlohmann::json::parse(res.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    throw EutilsError(service + ": reply is not a JSON object");
  auto it = reply.find(member);
  if (it == reply.end() || !it->is_object())
    throw EutilsError(service + ": reply without " + member);
  if (auto err = it->find("ERROR"); err != it->end()) {
    throw EutilsError(service + ": " + (err->is_string() ? err->get<std::string>() : err->dump()));
  }
  return *it;
}

std::vector<std::string> id_list(const nlohmann::json& esearchresult) {
  std::vector<std::string> ids;
  auto it = esearchresult.find("idlist");
  if (it == esearchresult.end() || !it->is_array()) return ids;
  // Strings and integers both end as text, so 800001 and "800001" give the same identifier; other
  // types are skipped.
  for (const auto& id : *it) {
    if (id.is_string())
      ids.push_back(id.get<std::string>());
    else if (id.is_number_integer())
      ids.push_back(id.dump());
  }
  return ids;
}

}  // namespace kesto::enrich
