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

// {"rsid": as given, "variants": [1..3 records {id, title, clinical_significance, url}]} in
// esearch order, or nullopt when ClinVar has no record for the marker or cannot be reached.
std::optional<nlohmann::ordered_json> clinvar_lookup(
    std::string_view rsid, const std::function<bool()>& cancelled = nullptr);

// "clinvar:" + the identifier lower-cased without its leading "r"s, then its leading "s"s.
std::string clinvar_cache_key(std::string_view rsid);

// One record from a summary (null when esummary had none for the identifier).
nlohmann::ordered_json clinvar_record(const std::string& id, const nlohmann::json* summary);

}  // namespace kesto::enrich
