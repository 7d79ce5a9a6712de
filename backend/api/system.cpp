// System group: liveness, store probe and the genome summary.
#include "api/annotation.h"
#include "api/genome_figures.h"
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "api/lock.h"
#include "api/snpedia_prefetch.h"
#include "llm/providers.h"
#include "settings.h"
#include "store/repository.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
// The summary handler keeps its own copy of gene_work. SnpediaPrefetch cannot be copied, so that
// copy still refers to the one instance, which has to outlive the mounted routes.
void mount_system(http::RouteGroup& g, const GeneWork& gene_work) {
  g.get("/health",
        [](http::Request&) {
          return http::Response::json({{"ok", true}, {"service", "kesto"}});
        },
        {.summary = "Liveness probe; never touches the store"});

  g.get("/health/db",
        [](http::Request&) {
          // A failing ping becomes a 503 answer here instead of an exception leaving the handler,
          // so a probe gets JSON with ok false and the reason.
          try {
            store::ping();
            return http::Response::json({{"ok", true}, {"db", "ok"}});
          } catch (const std::exception& e) {
            // Static, so the logger is made at the first failure and reused after it.
            static const auto log = log::get_logger("kesto.api.system");
            log.error("health_db_failed", {{"error", e.what()}});
            // A closed store says why it is closed (locked, or not openable at start).
            std::string detail = e.what();
            // When store_closed_error gives nothing, the exception's own text stays as the detail.
            if (auto closed = store_closed_error(e)) detail = closed->what();
            return http::Response::json(
                {{"ok", false}, {"db", "error"}, {"detail", text::utf8_prefix(detail, 300)}}, 503);
          }
        },
        {.summary = "Store probe: SELECT 1 on the open store"});

  g.get("/summary",
        [gene_work](http::Request& req) {
          const std::string& user = user_of(req).id;
          auto genome = store::latest_genome_meta(user);
          // Starts as an object so that a user without a genome gets {} and not null; the count
          // stays 0 and genome is null in that case.
          Json by_chrom = Json::object();
          std::int64_t count = 0;
          if (genome) {
            const auto counts = genome_counts(*genome);
            count = counts->total;
            for (const auto& [chrom, n] : counts->by_chrom) by_chrom[chrom] = n;
          }
          auto settings = get_settings();
          // Both states are taken once, before the answer is built, so the fields of each come
          // from a single call. The SNPedia state holds its lock only briefly, and a fetch under
          // way holds none, so the summary does not wait for the fetch to end.
          const AnnotationState genes = gene_work.state();
          const PrefetchState snpedia = gene_work.snpedia.state();
          return http::Response::json(
              {{"genome", genome ? genome_json(*genome) : Json(nullptr)},
               {"variant_count", count},
               {"by_chrom", std::move(by_chrom)},
               {"provider", settings->provider},
               {"model", settings->provider == "local" ? settings->local_model : settings->model},
               {"provider_available", llm::provider_available(settings->provider)},
               {"providers", providers_json()},
               // The screens refresh their genes when `generation` grows.
               {"annotation",
                {{"refgene_loaded", genes.refgene_loaded},
                 {"updating", genes.updating},
                 {"generation", genes.generation}}},
               // The catalogue's SNPedia pages fetched in the background after an import.
               {"snpedia",
                {{"updating", snpedia.updating},
                 {"done", snpedia.done},
                 {"total", snpedia.total},
                 {"generation", snpedia.generation}}}});
        },
        {.summary = "The user's genome in numbers and the provider in use",
         .dependencies = {current_user()}});
}

}  // namespace kesto::api
