// SNPedia client: fetches a marker's wiki page through SNPedia's MediaWiki API, turns its
// templates and introduction into an entry, and keeps it in two caches — the response cache
// (30 days) and the store's enrichment table (no expiry), which the variant listing reads. At most
// one SNPedia request is in flight in the whole process; three attempts with 2 s waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::enrich {

inline constexpr const char* SNPEDIA_USER_AGENT = "KESTO/0.1 (https://kesto.app; contact=local-user)";

// The entry for a marker, or nullopt when SNPedia has no page for it or cannot be reached.
// Never throws for network failures.
std::optional<nlohmann::ordered_json> fetch_snpedia(std::string_view rsid);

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

}  // namespace kesto::enrich
