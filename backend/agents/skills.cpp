/*
 * Defines the tools offered to the model and runs them against the user's store and the public
 * knowledge sources. Schemas tell the model what it may call; the table maps the same names to
 * functions that take raw JSON arguments and the request's Ctx. Arguments are coerced leniently,
 * because a model may send numbers as strings or leave members out. The lookups register their
 * sources in the Ctx registry and return the numbers as cite_id or cite_ids, and personal data is
 * read under the Ctx user id, not from an argument.
 */
#include "agents/skills.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "enrich/clinvar.h"
#include "enrich/pubmed.h"
#include "enrich/snpedia.h"
#include "json_member.h"
#include "store/knowledge.h"
#include "store/repository.h"
#include "text.h"

namespace kesto::agents {
namespace {

// The names here must equal the keys of skill_table, or run_chat answers the call with an unknown
// tool error. The defaults shown for limit and max_results are only told to the model; the code
// repeats them as fallbacks, so change both together.
const char* TOOL_SCHEMAS_JSON = R"json([
  {
    "name": "get_user_variants",
    "description": "Return the user's variants matching the given gene, rsid, or trait keyword. Always call this first to ground answers in the user's own data.",
    "input_schema": {
      "type": "object",
      "properties": {
        "gene": {"type": "string", "description": "HGNC gene symbol, e.g. APOE"},
        "rsid": {"type": "string", "description": "Exact rsID e.g. rs429358"},
        "limit": {"type": "integer", "default": 10}
      }
    }
  },
  {
    "name": "lookup_snpedia",
    "description": "Fetch the SNPedia entry for a single rsID. Returns magnitude, repute, genotype rows, and a plain-language summary. Cites SNPedia.",
    "input_schema": {"type": "object", "properties": {"rsid": {"type": "string"}}, "required": ["rsid"]}
  },
  {
    "name": "pubmed_search",
    "description": "Search PubMed for recent abstracts relevant to a query. Returns up to 5 hits with PMID, title, journal, year, URL. Cites each.",
    "input_schema": {
      "type": "object",
      "properties": {"query": {"type": "string"}, "max_results": {"type": "integer", "default": 5}},
      "required": ["query"]
    }
  },
  {
    "name": "clinvar_lookup",
    "description": "Look up clinical significance from ClinVar for a single rsID. Returns up to 3 variant records with classification + URL.",
    "input_schema": {"type": "object", "properties": {"rsid": {"type": "string"}}, "required": ["rsid"]}
  },
  {
    "name": "render_visualization",
    "description": "Render an interactive inline chart in the chat UI. Call this when a visual would clarify data better than prose — e.g., comparing variant counts across domains, genotype distributions, risk scores, metabolic pathways, or per-gene values. The chart appears immediately in the conversation. Choose the most appropriate chart_type for the data.",
    "input_schema": {
      "type": "object",
      "required": ["chart_type", "title", "items"],
      "properties": {
        "chart_type": {
          "type": "string",
          "enum": ["donut", "bar", "gauge", "stat", "line", "flow"],
          "description": "donut — category breakdowns (variant counts by domain). bar — per-item comparisons (genotype frequencies). gauge — single risk/score 0-100 (polygenic risk, CYP activity, impact severity); use one item only and include risk_level. stat — 2-4 key numbers to highlight at a glance (total variants, affected genes, detected alleles). line — ordered sequences or distributions (allele frequency across populations, activity across genotype classes). flow — step-by-step pathways with arrows (metabolic cycles, drug metabolism cascades); set items[].value = step index 0,1,2…; use color=#E8A0BF for an impaired/blocked step."
        },
        "title": {"type": "string", "description": "Short label shown above the chart"},
        "items": {
          "type": "array",
          "description": "Data points, max 10",
          "items": {
            "type": "object",
            "required": ["label", "value"],
            "properties": {
              "label": {"type": "string"},
              "value": {"type": "number"},
              "color": {"type": "string", "description": "Optional hex color. Teal palette: #00D4D4, #7FFFD4, #C9A961, #E8A0BF, #1E9E9E. Use #E8A0BF for high-risk or impaired items."},
              "risk_level": {"type": "string", "enum": ["low", "moderate", "high"], "description": "For gauge chart_type only. Sets the colour zone of the meter."}
            }
          }
        }
      }
    }
  }
])json";

// Converting a double outside the 64-bit range is undefined behaviour, so both ends are tested
// first. The bound is 2^63, and >= is needed because the largest int64, 2^63 - 1, has no exact
// double. NaN passes both tests, so the caller must filter it out.
std::int64_t saturate(double d) {
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // cut toward zero
}

}  // namespace

// Parsed once, at the first call; a syntax error in the text shows up only then, as an exception.
// The ordered JSON type keeps members in the written order.
const Json& tool_schemas() {
  static const Json schemas = Json::parse(TOOL_SCHEMAS_JSON);
  return schemas;
}

const std::map<std::string, Skill>& skill_table() {
  static const std::map<std::string, Skill> table = {
      {"get_user_variants", get_user_variants},
      {"lookup_snpedia", lookup_snpedia},
      {"pubmed_search", pubmed_skill},
      {"clinvar_lookup", clinvar_skill},
      {"render_visualization", render_visualization},
  };
  return table;
}

// Gives nullopt for a missing, null, object or empty value, so callers need one test. Other
// non-string values become their JSON text, for example 42 becomes "42".
std::optional<std::string> text_argument(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null() || it->is_object()) return std::nullopt;
  std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  if (value.empty()) return std::nullopt;
  return value;
}

std::int64_t integer_argument(const Json& arguments, const char* name, std::int64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(name);
  if (it == arguments.end()) return fallback;
  const Json& v = *it;
  // Unsigned comes first because is_number_integer is also true for unsigned values; read as
  // signed, 18446744073709551615 would turn into -1 instead of the maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? saturate(d) : fallback;
  }
  // Accepts numbers sent as text: " +7 " is trimmed, loses its plus sign and gives 7. Text that
  // does not parse, like booleans and null, ends at the fallback.
  if (v.is_string()) {
    std::int64_t out = 0;
    const std::string& raw = v.get_ref<const std::string&>();
    std::string_view s = text::trim(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (text::parse_signed_decimal(s, out)) return out;
  }
  return fallback;
}

Json get_user_variants(const Json& arguments, Ctx& ctx) {
  auto gene = text_argument(arguments, "gene");
  auto rsid = text_argument(arguments, "rsid");
  // The model may ask for any number; the answer holds at most a page of the genome.
  auto limit =
      std::clamp<std::int64_t>(integer_argument(arguments, "limit", 10), 1, MAX_VARIANTS_PER_CALL);
  // The limit is already within bounds here: 0 became 1, and a huge number became
  // MAX_VARIANTS_PER_CALL. The rsid is lower-cased for the lookup, while the gene goes in as the
  // model wrote it.
  auto rows = store::find_variants(
      gene, rsid ? std::optional<std::string>(text::lower(*rsid)) : std::nullopt, limit,
      std::nullopt, ctx.user_id);
  Json variants = Json::array();
  for (const auto& v : rows) {
    variants.push_back({{"rsid", v.rsid},
                        {"chrom", v.chrom},
                        {"position", v.position},
                        {"genotype", v.genotype},
                        {"gene", v.gene ? Json(*v.gene) : Json(nullptr)}});
  }
  // The count is the number of rows returned after the limit, not the number of matches in the
  // genome.
  return {{"variants", variants}, {"count", variants.size()}};
}

Json lookup_snpedia(const Json& arguments, Ctx& ctx) {
  auto arg = text_argument(arguments, "rsid");
  if (!arg) return {{"found", false}, {"error", "no rsid provided"}};
  const std::string rsid = text::lower(*arg);
  auto entry = enrich::fetch_snpedia(rsid, ctx.cancelled);
  // An rsid without an entry returns before any citation or lookup record is made.
  if (!entry) return {{"found", false}, {"rsid", rsid}};
  store::record_snpedia_lookup(rsid, ctx.user_id);  // ranks in this user's listing only
  const Json& gene = (*entry)["gene"];
  std::string title = gene.is_string() && !gene.get<std::string>().empty()
                          ? "SNPedia: " + gene.get<std::string>() + " " + rsid
                          : "SNPedia: " + rsid;
  std::string url = entry->contains("url") && (*entry)["url"].is_string()
                        ? (*entry)["url"].get<std::string>()
                        : enrich::snpedia_page_url(rsid);
  std::string summary = entry->contains("summary") && (*entry)["summary"].is_string()
                            ? (*entry)["summary"].get<std::string>()
                            : "";
  // The citation holds a shortened summary, while the model gets the whole one through the members
  // copied below.
  auto n = ctx.registry.add({"snpedia", rsid, title, url, text::utf8_prefix(summary, 200)});
  Json out = {{"found", true}, {"cite_id", n}};
  // Runs before your_genotype is set, so the value worked out for this user is the one that stays
  // if the entry has a member of that name.
  for (auto& [k, v] : entry->items()) out[k] = v;
  // Which genotype row is the user's is decided here, on SNPedia's strand, not by the model.
  if (auto mine = store::get_variant(rsid, std::nullopt, ctx.user_id))
    out["your_genotype"] = enrich::snpedia_genotype(*entry, mine->genotype);
  return out;
}

Json pubmed_skill(const Json& arguments, Ctx& ctx) {
  auto query = text_argument(arguments, "query");
  if (!query) return {{"hits", Json::array()}, {"error", "no query provided"}};
  auto max_results = std::clamp<std::int64_t>(integer_argument(arguments, "max_results", 5), 1,
                                              MAX_PUBMED_RESULTS);
  Json hits = enrich::pubmed_search(*query, max_results, ctx.cancelled);
  Json cite_ids = Json::array();
  // Hits are changed in place: each gets its cite_id next to its data, and cite_ids lists the same
  // numbers in the same order. A PMID cited earlier in the request gives its old number again.
  for (auto& hit : hits) {
    auto str = [&](const char* k) { return text_member(hit, k).value_or(""); };
    std::string excerpt = str("journal") + " (" + str("year") + ")";
    auto n = ctx.registry.add(
        {"pubmed", str("pmid"), text::utf8_prefix(str("title"), 140), str("url"), excerpt});
    hit["cite_id"] = n;
    cite_ids.push_back(n);
  }
  return {{"hits", hits}, {"cite_ids", cite_ids}};
}

Json clinvar_skill(const Json& arguments, Ctx& ctx) {
  auto arg = text_argument(arguments, "rsid");
  if (!arg) return {{"found", false}, {"error", "no rsid provided"}};
  const std::string rsid = text::lower(*arg);
  auto result = enrich::clinvar_lookup(rsid, ctx.cancelled);
  if (!result) return {{"found", false}, {"rsid", rsid}};
  // Stays empty when the user has no stored row for the rsid, and is passed on that way so that
  // your_copies can tell no data from zero copies.
  std::optional<std::string> genotype;
  if (auto mine = store::get_variant(rsid, std::nullopt, ctx.user_id)) genotype = mine->genotype;
  Json cite_ids = Json::array();
  // Records are completed in place, so this loop must run before the members of result are copied
  // to out; otherwise the model would get them without cite_id and your_copies.
  for (auto& record : (*result)["variants"]) {
    // Whether the user carries the classified allele at all, counted on the plus strand.
    record["your_copies"] = enrich::your_copies(record, genotype);
    std::string id =
        record["id"].is_string() ? record["id"].get<std::string>() : record["id"].dump();
    std::string title =
        record["title"].is_string() ? record["title"].get<std::string>() : "ClinVar " + id;
    std::optional<std::string> excerpt;
    if (record["clinical_significance"].is_string())
      excerpt = record["clinical_significance"].get<std::string>();
    std::string url = record["url"].is_string() ? record["url"].get<std::string>() : "";
    auto n = ctx.registry.add({"clinvar", id, title, url, excerpt});
    record["cite_id"] = n;
    cite_ids.push_back(n);
  }
  Json out = {{"found", true}, {"cite_ids", cite_ids}};
  for (auto& [k, v] : result->items()) out[k] = v;
  return out;
}

// Draws nothing itself: it returns the arguments with rendered set, and run_chat turns that result
// into the viz event. An argument named rendered overwrites the preset true, and with false no
// chart event is sent.
Json render_visualization(const Json& arguments, Ctx&) {
  Json out = {{"rendered", true}};
  if (arguments.is_object())
    for (auto& [k, v] : arguments.items()) out[k] = v;
  return out;
}

}  // namespace kesto::agents
