// SNPedia client: fetches a marker's wiki page through SNPedia's MediaWiki API, turns its
// templates and introduction into an entry, and keeps it in two caches — the response cache
// (30 days) and the store's enrichment table (no expiry), which the variant listing reads. At most
// one SNPedia request is in flight in the whole process; three attempts with 2 s waits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::enrich {

inline constexpr const char* SNPEDIA_USER_AGENT =
    "KESTO/0.1 (https://kesto.app; contact=local-user)";

// What SNPedia says of a marker: its entry, or none. `absent` tells a known absence (SNPedia has
// no page; cached like an entry) from a look-up that failed (nothing cached, asked again next
// time).
struct SnpediaAnswer {
  std::optional<nlohmann::ordered_json> entry;
  bool absent = false;
};
// Never throws for network failures. `cancelled` (the asker has gone) stops the look-up in flight,
// waiting for its turn or between attempts: a failed look-up.
SnpediaAnswer lookup_snpedia(std::string_view rsid,
                             const std::function<bool()>& cancelled = nullptr);

// The entry for a marker, or nullopt when SNPedia has no page for it or cannot be reached.
inline std::optional<nlohmann::ordered_json> fetch_snpedia(
    std::string_view rsid, const std::function<bool()>& cancelled = nullptr) {
  return lookup_snpedia(rsid, cancelled).entry;
}

// The page markup of a MediaWiki API reply (its JSON body); nullopt when the wiki has no such page
// or the page has no text. Throws std::runtime_error for a reply that answers no query (not a
// JSON object, an `error` member, no `query.pages`).
std::optional<std::string> markup_of_reply(std::string_view body);

// The entry (without wikitext_chars and url) for a page's markup.
nlohmann::ordered_json parse_rs_wikitext(std::string_view text, std::string_view rsid);
// The page's introduction as plain text, at most 800 characters.
std::string extract_intro(std::string_view text);
// Page title: first character upper case, the rest lower case ("rs429358" → "Rs429358").
std::string title_for(std::string_view rsid);
// Address of a marker's SNPedia page (under the wiki of the `snpedia_api_url` setting).
std::string snpedia_page_url(std::string_view rsid);

// The fields of a cached SNPedia entry that the variant listing shows for one genotype.
struct SnpediaFields {
  std::optional<double> magnitude;
  nlohmann::ordered_json repute;  // as stored (null when none)
  std::optional<double> freq;
  std::vector<std::pair<std::string, double>> freq_pop;  // lower-cased name → value, in field order
};

// Reads the fields out of an entry's JSON text for a genotype ("A;G", any case). Numbers may be
// numbers, booleans or decimal text; anything unreadable (not JSON, not an object, a field that is
// no number) leaves that field empty. The frequencies come from the first entry of `genotypes`
// whose `_genotype` matches: every field with "freq" in its name; `freq` is the "freq" field unless
// zero, else "nhgri_freq" unless zero, else the first one found.
SnpediaFields snpedia_fields(std::string_view payload_json, std::string_view genotype);

}  // namespace kesto::enrich
