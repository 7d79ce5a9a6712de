// Variant group: the user's genome page by page, and one marker with its SNPedia entry and tags.
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "api/variant_listing.h"
#include "enrich/clinvar.h"
#include "enrich/snpedia.h"
#include "store/knowledge.h"
#include "store/repository.h"
#include "telemetry/log.h"

namespace kesto::api {

// Each route here lists current_user() as a dependency because its handler calls user_of(req); a
// new route that reads the user's genome needs the same.
void mount_variants(http::RouteGroup& g) {
  g.get("",
        [](http::Request& req) {
          const Json& p = req.params;
          store::VariantQuery q;
          // The query declaration below bounds limit to 1..5000 and offset to 0 or more.
          // variant_page relies on that: it casts both to an unsigned type, where a negative
          // number would turn into a huge one.
          q.limit = p["limit"].get<std::int64_t>();
          q.offset = p["offset"].get<std::int64_t>();
          // A filter is set only when its parameter holds a string. Leaving it unset matters
          // beyond the row selection, since variant_page chooses how to obtain the total by which
          // filters are present.
          if (p["chrom"].is_string()) q.chrom = p["chrom"].get<std::string>();
          if (p["gene"].is_string()) q.gene = p["gene"].get<std::string>();
          q.annotated_only = p["annotated_only"].get<bool>();
          if (p["rsid"].is_string()) q.rsid = p["rsid"].get<std::string>();
          const std::string sort = p["sort"].get<std::string>();
          // An unknown sort is refused before the store is read; past this check, whatever is not
          // "magnitude" can only be "position".
          if (sort != "position" && sort != "magnitude")
            throw http::HttpError(422, "sort must be 'position' or 'magnitude'");
          // The owner comes from the request's identity and not from a parameter, so a query
          // cannot name another user's genome.
          q.user_id = user_of(req).id;
          const VariantPage page = variant_page(
              q, sort == "magnitude" ? VariantOrder::magnitude : VariantOrder::position);
          Json variants = Json::array();
          for (const auto& v : page.variants)
            variants.push_back(enriched_json(v.variant, v.fields));
          // The filters are echoed from the raw parameters, so one that was not given appears as
          // it arrived and not as an empty string.
          return http::Response::json({{"variants", std::move(variants)},
                                       {"total", page.total},
                                       {"limit", q.limit},
                                       {"offset", q.offset},
                                       {"chrom", p["chrom"]},
                                       {"gene", p["gene"]},
                                       {"rsid", p["rsid"]},
                                       {"sort", sort}});
        },
        {.summary = "The user's variants, ordered by chromosome (as text) and position, or by "
                    "SNPedia magnitude",
         .query =
             {{.name = "limit",
               .type = http::ParamType::integer,
               .default_value = 200,
               .ge = 1,
               .le = 5000},
              {.name = "offset", .type = http::ParamType::integer, .default_value = 0, .ge = 0},
              {.name = "chrom", .type = http::ParamType::string},
              {.name = "gene", .type = http::ParamType::string},
              {.name = "annotated_only", .type = http::ParamType::boolean, .default_value = false},
              {.name = "rsid", .type = http::ParamType::string},
              {.name = "sort", .type = http::ParamType::string, .default_value = "position"}},
         .dependencies = {current_user()}});

  g.get("/{rsid}",
        [](http::Request& req) {
          const std::string& rsid = req.path_param("rsid");
          // The marker is looked up in this user's genome first, so a marker the user does not
          // have ends in a 404 before SNPedia is asked or a look-up recorded.
          auto variant = store::get_variant(rsid, std::nullopt, user_of(req).id);
          if (!variant) throw http::HttpError(404, rsid + " not in user's genome");
          Json snpedia = nullptr;
          // Without an entry the screen words a known absence and a failed look-up differently.
          bool snpedia_absent = false;
          // A failed look-up must not cost the user the page: the variant and its tags are still
          // returned, with snpedia null and snpedia_absent false. A known absence gives null and
          // true.
          try {
            auto answer = enrich::lookup_snpedia(variant->rsid);
            // The caller's own record of the look-up: only these rank in their listing.
            if (answer.entry || answer.absent)
              store::record_snpedia_lookup(variant->rsid, user_of(req).id);
            // Moved out only after the look-up has been recorded, so if recording throws, snpedia
            // stays null and the response reads like a failed look-up.
            if (answer.entry) snpedia = std::move(*answer.entry);
            snpedia_absent = answer.absent;
          } catch (const std::exception& e) {
            static const auto log = log::get_logger("kesto.api.variants");
            log.warning("snpedia.lookup_failed", {{"error", e.what()}});
          }
          Json tag_list = Json::array();
          for (const auto& t : marker_tags(*variant)) tag_list.push_back(tag_json(t));
          // The user's alleles as SNPedia writes the marker, and the genotype page that is theirs.
          Json snpedia_genotype = enrich::snpedia_genotype(snpedia, variant->genotype);
          // snpedia is moved into the response here, which is why snpedia_genotype had to be
          // computed from it beforehand.
          return http::Response::json({{"variant", variant_json(*variant)},
                                       {"snpedia", std::move(snpedia)},
                                       {"snpedia_absent", snpedia_absent},
                                       {"snpedia_genotype", std::move(snpedia_genotype)},
                                       {"tags", std::move(tag_list)}});
        },
        {.summary = "One marker of the user's genome with its SNPedia entry and tags",
         .dependencies = {current_user()}});

  g.get("/{rsid}/clinvar",
        [](http::Request& req) {
          const std::string& rsid = req.path_param("rsid");
          auto variant = store::get_variant(rsid, std::nullopt, user_of(req).id);
          // As in the route above, the 404 comes before the outside look-up. There is no catch
          // around that look-up here, so an exception from it leaves the handler instead of giving
          // an empty list.
          if (!variant) throw http::HttpError(404, rsid + " not in user's genome");
          // The request names the marker only; the user's copies are counted here.
          auto result = enrich::clinvar_lookup(variant->rsid);
          Json records = Json::array();
          if (result) {
            // Each record is taken by value, so adding your_copies and moving the record into the
            // list leaves the look-up's own result unchanged.
            for (auto record : (*result)["variants"]) {
              record["your_copies"] = enrich::your_copies(record, variant->genotype);
              records.push_back(std::move(record));
            }
          }
          // found is false both when the look-up gave no result and when its list of variants is
          // empty; the two are not told apart.
          return http::Response::json({{"found", !records.empty()},
                                       {"rsid", variant->rsid},
                                       {"genotype", variant->genotype},
                                       {"variants", std::move(records)}});
        },
        {.summary = "The ClinVar records of one marker of the user's genome, with the copies of "
                    "each record's variant allele the user carries",
         .dependencies = {current_user()}});
}

}  // namespace kesto::api
