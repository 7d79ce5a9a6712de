/*
 * Finds the ClinVar records of a marker and goes to the network only when the cache has no current
 * answer. A lookup searches for identifiers, fetches their summaries in one request, reduces each
 * to a flat record and caches the list as one value. What the cache holds steers the next lookup:
 * null means no record, a list whose records all have "stars" is answered at once, and an older
 * list is kept as a fallback while a new one is requested. The `ref` and `alt` put into a record
 * are what the copy count for a user's genotype reads later.
 */
#include "enrich/clinvar.h"

#include <algorithm>
#include <vector>

#include "enrich/alleles.h"
#include "enrich/eutils.h"
#include "enrich/response_cache.h"
#include "json_member.h"
#include "text.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t MAX_RECORDS = 3;
// Given to each of the two requests separately, so it does not bound the whole lookup.
constexpr std::chrono::seconds TIMEOUT{15};

// A non-empty text `member` under `field` ("description", "review_status"), if any.
std::optional<std::string> classification_text(const nlohmann::json& summary, const char* field,
                                               const char* member) {
  auto it = summary.find(field);
  if (it == summary.end()) return std::nullopt;
  auto text = text_member(*it, member);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The germline classification's text, else the older clinical_significance's.
std::optional<std::string> classification(const nlohmann::json& summary, const char* member) {
  // Each member falls back on its own, so the description and the review status of one record may
  // come from different fields.
  auto s = classification_text(summary, "germline_classification", member);
  if (!s) s = classification_text(summary, "clinical_significance", member);
  return s;
}

// The single base change of a record made of one variant; a haplotype or compound record lists
// several in `variation_set` and has none.
std::optional<SingleBase> single_base_of(const nlohmann::json& summary) {
  auto set = summary.find("variation_set");
  if (set == summary.end() || !set->is_array() || set->size() != 1) return std::nullopt;
  auto spdi = text_member(set->front(), "canonical_spdi");
  if (!spdi) return std::nullopt;
  return single_base_of_spdi(*spdi);
}

// A record cached before it carried the review fields: they are asked for again.
bool current_records(const Json& records) {
  // A single record without "stars" is enough to have the whole list asked for again.
  if (!records.is_array()) return false;
  return std::all_of(records.begin(), records.end(),
                     [](const Json& r) { return r.is_object() && r.contains("stars"); });
}

Json with_review_fields(Json records) {
  for (auto& r : records) {
    if (!r.is_object()) continue;
    // Only absent keys are filled, so review values a record already has are kept.
    for (const char* k : {"review_status", "ref", "alt"})
      if (!r.contains(k)) r[k] = nullptr;
    if (!r.contains("stars")) r["stars"] = 0;
  }
  return records;
}

}  // namespace

// The whole phrase is compared, because part of it would mislead: "no assertion criteria provided"
// contains "criteria provided" but earns 0.
int review_stars(std::string_view review_status) {
  const std::string s = text::lower(text::trim(review_status));
  if (s == "practice guideline") return 4;
  if (s == "reviewed by expert panel") return 3;
  if (s == "criteria provided, multiple submitters, no conflicts") return 2;
  if (s == "criteria provided, single submitter" ||
      s == "criteria provided, conflicting classifications" ||
      s == "criteria provided, conflicting interpretations")
    return 1;
  return 0;
}

std::optional<SingleBase> single_base_of_spdi(std::string_view spdi) {
  // sequence:position:deleted:inserted
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto colon = spdi.find(':', start);
    // Empty parts are kept, so "NC_000017.11:43094297::A" still has four and is turned down by the
    // base test, not by the count. After the last colon the length is npos, which takes the rest
    // of the text.
    parts.push_back(spdi.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  auto base = [](std::string_view b) {
    return b.size() == 1 &&
           std::string_view("ACGT").find(text::to_upper(b[0])) != std::string_view::npos;
  };
  if (!base(parts[2]) || !base(parts[3])) return std::nullopt;
  SingleBase out{text::upper(parts[2]), text::upper(parts[3])};
  // Compared after upper-casing, so "c:C" counts as no change too.
  if (out.ref == out.alt) return std::nullopt;
  return out;
}

Json your_copies(const Json& record, const std::optional<std::string>& genotype) {
  auto ref = text_member(record, "ref");
  auto alt = text_member(record, "alt");
  if (!genotype || !ref || !alt) return nullptr;
  auto copies = alt_copies(*genotype, *ref, *alt);
  // The test is for a value being present, not for it being non-zero: for C>T, "C;C" gives 0 while
  // "A;G" gives null.
  return copies ? Json(*copies) : Json(nullptr);
}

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
  Json review_status = nullptr;
  int stars = 0;
  Json ref = nullptr;
  Json alt = nullptr;
  if (summary != nullptr && summary->is_object()) {
    if (auto t = summary->find("title"); t != summary->end() && t->is_string())
      title = t->get<std::string>();
    if (auto s = classification(*summary, "description")) significance = *s;
    if (auto r = classification(*summary, "review_status")) {
      review_status = *r;
      stars = review_stars(*r);
    }
    if (auto change = single_base_of(*summary)) {
      ref = change->ref;
      alt = change->alt;
    }
  }
  // The keys keep this order, since the type is an ordered JSON object. "stars" must be there even
  // when it is 0, or current_records would take the cached list for an outdated one.
  return {{"id", id},
          {"title", title},
          {"clinical_significance", significance},
          {"url", "https://www.ncbi.nlm.nih.gov/clinvar/variation/" + id + "/"},
          {"review_status", review_status},
          {"stars", stars},
          {"ref", ref},
          {"alt", alt}};
}

std::optional<Json> clinvar_lookup(std::string_view rsid, const std::function<bool()>& cancelled) {
  const std::string key = clinvar_cache_key(rsid);
  // The cached value is the bare list; the marker is added here in the caller's spelling, so
  // "RS900001" and "rs900001" can share one entry.
  auto result = [&](Json variants) {
    return Json{{"rsid", std::string(rsid)}, {"variants", std::move(variants)}};
  };
  std::optional<Json> stale;
  if (auto hit = cache().get(key)) {
    if (hit->is_null()) return std::nullopt;
    if (current_records(*hit)) return result(std::move(*hit));
    if (hit->is_array()) stale = std::move(hit);
  }
  try {
    auto search = eutils_get("esearch.fcgi",
                             {{"db", "clinvar"}, {"term", std::string(rsid) + "[Variant ID]"}},
                             "esearchresult", TIMEOUT, cancelled);
    auto ids = id_list(search);
    if (ids.empty()) {
      // Null is stored so that a marker without records is not searched for again while the entry
      // lasts.
      cache().set(key, nullptr, CLINVAR_TTL);
      return std::nullopt;
    }
    if (ids.size() > MAX_RECORDS) ids.resize(MAX_RECORDS);
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    auto summaries = eutils_get("esummary.fcgi", {{"db", "clinvar"}, {"id", joined}}, "result",
                                TIMEOUT, cancelled);
    Json records = Json::array();
    // Going by the identifiers and not by the reply's members keeps the search order and passes
    // over extra members such as "uids". An identifier without a summary still gets a record, with
    // its link and empty fields.
    for (const auto& id : ids) {
      auto it = summaries.find(id);
      records.push_back(clinvar_record(id, it == summaries.end() ? nullptr : &*it));
    }
    // Has to come before the return, which moves the list away.
    cache().set(key, records, CLINVAR_TTL);
    return result(std::move(records));
  } catch (const EutilsError&) {
    // Nothing cached: the next lookup asks again. What was known before is still an answer.
    if (stale) return result(with_review_fields(std::move(*stale)));
    return std::nullopt;
  }
}

}  // namespace kesto::enrich
