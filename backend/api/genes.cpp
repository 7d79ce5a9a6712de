// Gene group: the genes that carry the user's variants, and one gene with its extent, the user's
// variants in it and its tags. The one gene needs the reference gene index (downloading the table
// when it is missing); the list uses it when it can be had without a download.
#include "api/annotation.h"
#include "api/genome_figures.h"
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "enrich/gene_annotator.h"
#include "settings.h"
#include "store/knowledge.h"
#include "store/repository.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
namespace {

// Loads the gene index, downloading the table when its file is missing. A table that cannot be had
// is the service's own trouble, said as such (the next request tries again).
void load_gene_index() {
  try {
    enrich::get_annotator().ensure_loaded(get_settings()->data_dir);
  } catch (const std::exception& e) {
    throw http::HttpError(503, "The reference gene table could not be loaded (" +
                                   text::utf8_prefix(e.what(), 200) +
                                   "). KESTO tries again on your next request.");
  }
}

}  // namespace

void mount_genes(http::RouteGroup& g, const GeneWork& gene_work) {
  g.get("",
        [gene_work](http::Request& req) {
          const auto genes = gene_list(user_of(req).id, gene_work);
          // The list comes from the store; the index only adds where each gene starts. It is read
          // from the table file when that is there, but the list never waits for a download: until
          // the table has arrived the genes are listed without their starts.
          try {
            load_gene_index_if_present();
          } catch (const std::exception& e) {
            static const auto log = log::get_logger("kesto.api.genes");
            log.warning("genes.listed_without_index", {{"detail", e.what()}});
          }
          const auto& index = enrich::get_annotator();
          Json out = Json::array();
          for (const auto& gene : *genes) {
            auto info = index.gene_info(gene.gene);
            out.push_back({{"gene", gene.gene},
                           {"chrom", gene.chrom},
                           {"variant_count", gene.variant_count},
                           {"tx_start", info ? info->tx_start : 0}});
          }
          return http::Response::json(out);
        },
        {.summary = "Every gene that carries at least one of the user's variants",
         .dependencies = {current_user()}});

  g.get("/{gene}",
        [](http::Request& req) {
          const std::string& segment = req.path_param("gene");
          const std::string symbol = text::upper(text::trim(segment));
          load_gene_index();
          auto info = enrich::get_annotator().gene_info(symbol);
          if (!info)
            throw http::HttpError(404, "Gene '" + segment + "' not found in refGene index");
          Json variants = Json::array();
          for (const auto& v :
               store::list_variants_for_gene_page(symbol, 1000, std::nullopt, user_of(req).id)) {
            variants.push_back({{"rsid", v.rsid},
                                {"chrom", v.chrom},
                                {"position", v.position},
                                {"genotype", v.genotype},
                                {"has_snpedia", v.has_snpedia},
                                {"snpedia_absent", v.snpedia_absent}});
          }
          Json tags = Json::array();
          for (const auto& t : store::get_tags_for_gene(symbol)) tags.push_back(tag_json(t));
          return http::Response::json({{"gene", info->gene},
                                       {"chrom", info->chrom},
                                       {"strand", info->strand},
                                       {"tx_start", info->tx_start},
                                       {"tx_end", info->tx_end},
                                       {"transcript_count", info->transcript_count},
                                       {"variants", std::move(variants)},
                                       {"tags", std::move(tags)}});
        },
        {.summary = "One gene: its extent, the user's variants in it and its tags",
         .dependencies = {current_user()}});
}

}  // namespace kesto::api
