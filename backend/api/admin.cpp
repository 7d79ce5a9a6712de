// Admin group: annotation coverage and the trigger of the gene annotation job. Every route first
// passes the admin gate.
#include <cmath>

#include "api/annotation.h"
#include "api/groups.h"
#include "api/identity.h"
#include "enrich/gene_annotator.h"
#include "store/repository.h"

namespace kesto::api {

// The handlers capture `genes` by value, but GeneWork holds only references, so each copy still
// reaches the application's own job, which must outlive these routes.
void mount_admin(http::RouteGroup& g, const GeneWork& genes) {
  g.depends([](http::Request& req) { require_admin(req); });

  g.get("/annotation-status",
        [genes](http::Request&) {
          std::int64_t total = store::count_variants();
          std::int64_t annotated = store::count_annotated_variants();
          // Percentage to two decimals: scaling by 10000 before rounding keeps them, so 1 of 3
          // variants gives 3333.33, then 3333, then 33.33. An empty store gives 0.0 instead of
          // dividing by zero.
          double pct = total == 0 ? 0.0
                                  : std::round(10000.0 * static_cast<double>(annotated) /
                                               static_cast<double>(total)) /
                                        100.0;
          // The index is reported as it stands: this handler doesn't call ensure_loaded, so a
          // status poll starts no download.
          const auto& index = enrich::get_annotator();
          return http::Response::json({{"total_variants", total},
                                       {"annotated", annotated},
                                       {"intergenic", total - annotated},
                                       {"pct_annotated", pct},
                                       {"refgene_loaded", index.loaded()},
                                       {"gene_count", index.gene_count()},
                                       {"running", genes.job.running()}});
        },
        {.summary = "Gene annotation coverage of the stored variants"});

  g.post("/annotate",
         [genes](http::Request&) {
           // With if_idle a running job is neither restarted nor made to go round again. Only the
           // request that really started a job is answered with `ok` true.
           if (!genes.job.request(AnnotationJob::Ask::if_idle)) {
             return http::Response::json(
                 {{"ok", false}, {"message", "Annotation already in progress"}});
           }
           return http::Response::json(
               {{"ok", true},
                {"message", "Annotation started in background — poll /admin/annotation-status"}});
         },
         {.summary = "Start re-annotating every stored variant in the background"});
}

}  // namespace kesto::api
