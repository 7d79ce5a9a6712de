// JSON forms of the store's records as the endpoints send them (key order is part of the answer).
#pragma once

#include "enrich/snpedia.h"
#include "http/types.h"
#include "llm/providers.h"
#include "store/knowledge.h"
#include "store/records.h"
#include "store/repository.h"

namespace kesto::api {

using Json = http::Json;

// Turns store and enrichment records into JSON objects whose keys stay present even when a value
// is missing. An absent optional becomes null, and enriched_json extends the object built by
// variant_json, so both answers share the same leading fields.
inline Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

inline Json variant_json(const store::Variant& v) {
  return {{"rsid", v.rsid},
          {"chrom", v.chrom},
          {"position", v.position},
          {"genotype", v.genotype},
          {"gene", opt(v.gene)}};
}

inline Json genome_json(const store::Genome& g) {
  return {{"id", g.id},
          {"user_id", g.user_id},
          {"label", g.label},
          {"filename", g.filename},
          {"total_variants", g.total_variants},
          {"build", g.build},
          {"source", g.source},
          {"uploaded_at", g.uploaded_at}};
}

inline Json enriched_json(const store::Variant& v, const enrich::SnpediaFields& e) {
  Json j = variant_json(v);
  // Only an absent magnitude becomes null; a stored 0 is sent as 0, so clients can tell the two
  // apart.
  j["magnitude"] = e.magnitude ? Json(*e.magnitude) : Json(nullptr);
  j["repute"] = e.repute;
  j["freq"] = e.freq ? Json(*e.freq) : Json(nullptr);
  // Starting from an explicit object makes a variant without population frequencies send {} rather
  // than null.
  Json pops = Json::object();
  // The loop's v hides the variant parameter, whose fields are already in j.
  for (const auto& [k, v] : e.freq_pop) pops[k] = v;
  j["freq_pop"] = pops;
  return j;
}

inline Json tag_json(const store::Tag& t) {
  return {{"slug", t.slug}, {"label", t.label}, {"description", t.description}};
}

inline Json providers_json() {
  Json out = Json::array();
  for (const auto& p : llm::available_providers())
    out.push_back({{"name", p.name}, {"available", p.available}});
  return out;
}

}  // namespace kesto::api
