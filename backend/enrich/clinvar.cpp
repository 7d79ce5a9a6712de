#include "enrich/clinvar.h"

#include "enrich/eutils.h"
#include "enrich/response_cache.h"
#include "text.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t MAX_RECORDS = 3;
constexpr std::chrono::seconds TIMEOUT{15};

// A non-empty `description` text under `field`, if any.
std::optional<std::string> description(const nlohmann::json& summary, const char* field) {
  auto it = summary.find(field);
  if (it == summary.end() || !it->is_object()) return std::nullopt;
  auto d = it->find("description");
  if (d == it->end() || !d->is_string() || d->get<std::string>().empty()) return std::nullopt;
  return d->get<std::string>();
}

}  // namespace

std::string clinvar_cache_key(std::string_view rsid) {
  std::string id = text::lower(rsid);
  std::size_t i = 0;
  while (i < id.size() && id[i] == 'r') ++i;
  while (i < id.size() && id[i] == 's') ++i;
  return "clinvar:" + id.substr(i);
}

Json clinvar_record(const std::string& id, const nlohmann::json* summary) {
  Json title = nullptr;
  Json significance = nullptr;
  if (summary != nullptr && summary->is_object()) {
    if (auto t = summary->find("title"); t != summary->end() && t->is_string())
      title = t->get<std::string>();
    auto s = description(*summary, "germline_classification");
    if (!s) s = description(*summary, "clinical_significance");
    if (s) significance = *s;
  }
  return {{"id", id},
          {"title", title},
          {"clinical_significance", significance},
          {"url", "https://www.ncbi.nlm.nih.gov/clinvar/variation/" + id + "/"}};
}

std::optional<Json> clinvar_lookup(std::string_view rsid, const std::function<bool()>& cancelled) {
  const std::string key = clinvar_cache_key(rsid);
  auto result = [&](Json variants) {
    return Json{{"rsid", std::string(rsid)}, {"variants", std::move(variants)}};
  };
  if (auto hit = cache().get(key)) {
    if (hit->is_null()) return std::nullopt;
    return result(std::move(*hit));
  }
  try {
    auto search = eutils_get("esearch.fcgi",
                             {{"db", "clinvar"}, {"term", std::string(rsid) + "[Variant ID]"}},
                             "esearchresult", TIMEOUT, cancelled);
    auto ids = id_list(search);
    if (ids.empty()) {
      cache().set(key, nullptr, CLINVAR_TTL);
      return std::nullopt;
    }
    if (ids.size() > MAX_RECORDS) ids.resize(MAX_RECORDS);
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    auto summaries = eutils_get("esummary.fcgi", {{"db", "clinvar"}, {"id", joined}}, "result",
                                TIMEOUT, cancelled);
    Json records = Json::array();
    for (const auto& id : ids) {
      auto it = summaries.find(id);
      records.push_back(clinvar_record(id, it == summaries.end() ? nullptr : &*it));
    }
    cache().set(key, records, CLINVAR_TTL);
    return result(std::move(records));
  } catch (const EutilsError&) {
    return std::nullopt;  // nothing cached: the next lookup asks again
  }
}

}  // namespace kesto::enrich
