// ClinVar client: up to three ClinVar records (title and clinical classification) for a marker,
// through E-utilities (esearch then esummary), kept in the response cache for 30 days, "no record"
// included. One attempt per lookup; a failure returns nullopt and caches nothing, and so does a
// lookup stopped by its `cancelled` (the asker has gone). Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::enrich {

// {"rsid": as given, "variants": [1..3 records {id, title, clinical_significance, url,
// review_status, stars, ref, alt}]} in esearch order, or nullopt when ClinVar has no record for
// the marker or cannot be reached. A cached list from before the review fields is asked for again;
// when that fails it is answered as cached, the missing fields null (stars 0).
std::optional<nlohmann::ordered_json> clinvar_lookup(
    std::string_view rsid, const std::function<bool()>& cancelled = nullptr);

// "clinvar:" + the identifier lower-cased without its leading "r"s, then its leading "s"s.
std::string clinvar_cache_key(std::string_view rsid);

// One record from a summary (null when esummary had none for the identifier): `review_status` is
// the classification's review status in ClinVar's words (germline_classification, else the older
// clinical_significance; null when neither has one), `stars` its gold stars, and `ref` and `alt`
// the deleted and inserted base of the record's canonical SPDI (plus strand) when the record is
// one single-base substitution (null otherwise: an indel, a haplotype of several variants, no
// SPDI).
nlohmann::ordered_json clinvar_record(const std::string& id, const nlohmann::json* summary);

// ClinVar's gold stars for a review status: practice guideline 4; reviewed by expert panel 3;
// criteria provided, multiple submitters, no conflicts 2; criteria provided, single submitter or
// conflicting classifications (older wording: interpretations) 1; anything else 0. Any case.
int review_stars(std::string_view review_status);

// The deleted and inserted sequence of a canonical SPDI ("NC_000019.10:44908821:C:T") when both
// are one base (A, C, G, T) and differ; nullopt for anything else.
struct SingleBase {
  std::string ref;
  std::string alt;
};
std::optional<SingleBase> single_base_of_spdi(std::string_view spdi);

// `your_copies` of a record for the user's stored genotype: the copies of its `alt` (a number) or
// null (no genotype, a no-call, no single-base alleles, or alleles of the user outside them).
nlohmann::ordered_json your_copies(const nlohmann::ordered_json& record,
                                   const std::optional<std::string>& genotype);

}  // namespace kesto::enrich
