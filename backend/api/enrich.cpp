// Enrichment group: the knowledge-source clients for callers that run their own assistant. Thin:
// every answer comes from the same cached clients the assistant uses, and an unreachable source
// reads as "not found" or no hits, exactly as the clients report it.
#include <algorithm>

#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "enrich/clinvar.h"
#include "enrich/pubmed.h"
#include "enrich/snpedia.h"
#include "store/knowledge.h"

namespace kesto::api {

void mount_enrich(http::RouteGroup& g) {
  g.depends(current_user());

  g.post(
      "/snpedia",
      [](http::Request& req) {
        const std::string rsid = req.json["rsid"].get<std::string>();
        auto answer = enrich::lookup_snpedia(rsid);
        if (answer.entry || answer.absent) store::record_snpedia_lookup(rsid, user_of(req).id);
        auto& entry = answer.entry;
        if (!entry) return http::Response::json({{"found", false}, {"rsid", rsid}});
        Json out = {{"found", true}};
        for (auto& [k, v] : entry->items()) out[k] = v;
        return http::Response::json(out);
      },
      {.summary = "The SNPedia entry of a marker", .body = {{.name = "rsid", .required = true}}});

  g.post("/clinvar",
         [](http::Request& req) {
           const std::string rsid = req.json["rsid"].get<std::string>();
           auto result = enrich::clinvar_lookup(rsid);
           Json variants = result ? (*result)["variants"] : Json::array();
           return http::Response::json(
               {{"found", !variants.empty()}, {"rsid", rsid}, {"variants", variants}});
         },
         {.summary = "ClinVar records of a marker", .body = {{.name = "rsid", .required = true}}});

  g.post("/pubmed",
         [](http::Request& req) {
           const std::string query = req.json["query"].get<std::string>();
           const auto max_results =
               std::clamp<std::int64_t>(req.json["max_results"].get<std::int64_t>(), 1, 10);
           return http::Response::json({{"hits", enrich::pubmed_search(query, max_results)}});
         },
         {.summary = "PubMed articles for a query",
          .body = {{.name = "query", .required = true},
                   {.name = "max_results",
                    .type = http::ParamType::integer,
                    .default_value = 4,
                    .description = "clamped to 1..10"}}});
}

}  // namespace kesto::api
