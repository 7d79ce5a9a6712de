// SNPedia client: fetches a marker's wiki page through SNPedia's MediaWiki API, turns its
// templates and introduction into an entry, and keeps it in two caches — the response cache
// (30 days) and the store's enrichment table (no expiry), which the variant listing reads. At most
// one SNPedia request is in flight in the whole process; three attempts with 2 s waits.
//
// A marker's genotypes (magnitude, repute, summary) live on pages of their own ("Rs1234(C;T)").
// They are fetched with the marker, every genotype title the marker page lists in one request,
// never only the user's: which genotype the user has never leaves the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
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
//
// The entry carries `genotype_pages`: the genotype pages the marker page lists (geno1, geno2, ...)
// that SNPedia has, in that order, each {title, alleles ("C;T", sorted), magnitude, repute
// (lower-cased; "bad", "good", "mixed" or null), summary (plain text), url}. When they cannot be
// fetched the entry is kept without the member, and a cached entry without it (one fetched before
// genotype pages were read, too) is fetched again at the next look-up; should that fail, the entry
// as cached answers.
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

// The MediaWiki API takes at most this many titles in one request.
inline constexpr std::size_t MAX_TITLES_PER_REQUEST = 50;

struct WikiPage {
  std::string title;  // as the wiki names it, after normalisation and redirects
  std::string markup;
};
// Requested title → its page, or nullopt when the wiki has none (missing, invalid, no text).
using WikiPages = std::map<std::string, std::optional<WikiPage>>;

// The pages of a reply to a request for several titles, each found through the reply's
// `normalized` and `redirects` lists. A title that the reply does not account for is left out;
// for a request of one title the reply's only page is its page. Throws std::runtime_error as
// markup_of_reply does.
WikiPages pages_of_reply(std::string_view body, const std::vector<std::string>& titles);

// The entry (without wikitext_chars, url and genotype_pages) for a page's markup. A genotype row
// that gives both alleles ({{Genotype|C|T}}, allele1 and allele2, or "(C;T)") also carries
// `_alleles` ("C;T", sorted), which the variant listing matches.
nlohmann::ordered_json parse_rs_wikitext(std::string_view text, std::string_view rsid);
// The genotype page titles a marker page lists in its Rsnum template (geno1, geno2, ... such as
// "(C;T)"), in that order, under the marker page's title ("Rs1234(C;T)").
std::vector<std::string> genotype_page_titles(std::string_view markup, std::string_view page_title);
// One entry of `genotype_pages` for a genotype page's markup (its Genotype template: allele1,
// allele2, magnitude, repute, summary); the alleles come from the title when the template does
// not name them.
nlohmann::ordered_json parse_genotype_page(std::string_view markup, std::string_view title);

// The user's genotype as SNPedia writes the marker of `entry`: {alleles, flipped, page} — the
// stored genotype in the entry's stabilized orientation (enrich/alleles.h), whether it was
// complemented, and the matching entry of `genotype_pages` (null when none). Null for a no-call or
// when `entry` is no object.
nlohmann::ordered_json snpedia_genotype(const nlohmann::ordered_json& entry,
                                        std::string_view genotype);

// Background fetch of a fixed list of markers (the tag catalogue's, the same for every user, so
// it says nothing about one). Markers that the caches hold whole are skipped; the others are
// fetched marker pages first, up to MAX_TITLES_PER_REQUEST titles a request, then their genotype
// pages, whole markers together, up to MAX_TITLES_PER_REQUEST titles a request, with `pause`
// before each request but the first. `progress(done, total)` follows the markers to fetch. The
// first request that fails for good ends the run (`stopped`): SNPedia is not reachable now, the
// rest waits for the next run. `cancelled` ends it too. Never throws.
struct PrefetchResult {
  std::vector<std::string> held;  // markers the caches now hold whole (entry or known absence)
  bool stopped = false;
};
using PrefetchProgress = std::function<void(std::size_t done, std::size_t total)>;
PrefetchResult prefetch_snpedia(const std::vector<std::string>& rsids,
                                std::chrono::milliseconds pause,
                                const PrefetchProgress& progress = nullptr,
                                const std::function<bool()>& cancelled = nullptr);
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

// Reads the fields out of an entry's JSON text for a stored genotype ("A;G", any case), turned to
// SNPedia's orientation first (snpedia_genotype). `magnitude` and `repute` are those of the
// user's genotype page when the entry has one, else the marker's. Numbers may be numbers, booleans
// or decimal text; anything unreadable (not JSON, not an object, a field that is no number) leaves
// that field empty. The frequencies come from the first entry of `genotypes` whose alleles
// (`_alleles`, else `_genotype`) are the user's: every field with "freq" in its name; `freq` is the
// "freq" field unless zero, else "nhgri_freq" unless zero, else the first one found. A no-call
// matches no row.
SnpediaFields snpedia_fields(std::string_view payload_json, std::string_view genotype);

}  // namespace kesto::enrich
