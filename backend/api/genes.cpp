// Gene group: the genes that carry the user's variants, and one gene with its extent, the user's
// variants in it and its tags. The one gene needs the reference gene index (downloading the table
// when it is missing); the list uses it when it can be had without a download.
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "api/annotation.h"
#include "api/genome_counts.h"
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

// Listing the genes takes a pass over every variant of the genome (about a second at 600,000), and
// every screen that shows genes asks for the list. The desktop keeps the last few lists until the
// genome or its genes change: the key holds the genome's id and import time and the annotation
// job's generation. A hosted service shares its database with other instances, whose jobs this
// process does not see, so it always reads the store.
class GeneListCache {
 public:
  using List = std::shared_ptr<const std::vector<store::GeneSummary>>;

  List find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, list] : entries_)
      if (k == key) return list;
    return nullptr;
  }
  void keep(std::string key, List list) {
    std::lock_guard lock(mutex_);
    if (entries_.size() == 4) entries_.pop_front();
    entries_.emplace_back(std::move(key), std::move(list));
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, List>> entries_;
};

GeneListCache& gene_list_cache() {
  static GeneListCache cache;
  return cache;
}

std::string gene_list_key(const store::Genome& genome, std::int64_t generation) {
  return genome.user_id + '\n' + std::to_string(genome.id) + '\n' + genome.uploaded_at + '\n' +
         std::to_string(generation);
}

GeneListCache::List genes_of(const std::string& user) {
  auto& cache = gene_list_cache();
  std::string key;
  if (!get_settings()->hosted_database()) {
    // The generation is read before the store, so a list read while a job commits is kept under
    // the generation before it, which later requests no longer ask for.
    const std::int64_t generation = annotation_state().generation;
    if (auto genome = store::latest_genome_meta(user)) {
      key = gene_list_key(*genome, generation);
      if (auto kept = cache.find(key)) return kept;
    }
  }
  auto list = std::make_shared<const std::vector<store::GeneSummary>>(
      store::list_all_genes(std::nullopt, user));
  if (!key.empty()) cache.keep(std::move(key), list);
  return list;
}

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

std::vector<store::GeneSummary> gene_list_of(const std::vector<store::Variant>& records) {
  // As the store lists them: upper-cased symbol and chromosome, ordered by chromosome, then symbol
  // (byte order, the store's collation).
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  for (const auto& v : records)
    if (v.gene && !v.gene->empty()) ++counts[{v.chrom, text::upper(*v.gene)}];
  std::vector<store::GeneSummary> list;
  list.reserve(counts.size());
  for (const auto& [at, n] : counts) list.push_back({at.second, at.first, n});
  return list;
}

void keep_gene_list(const store::Genome& genome, std::int64_t generation,
                    std::vector<store::GeneSummary> list) {
  if (get_settings()->hosted_database()) return;
  gene_list_cache().keep(gene_list_key(genome, generation),
                         std::make_shared<const std::vector<store::GeneSummary>>(std::move(list)));
}

void mount_genes(http::RouteGroup& g) {
  g.get("",
        [](http::Request& req) {
          const auto genes = genes_of(user_of(req).id);
          // The list comes from the store; the index only adds where each gene starts. It is read
          // from the table file when that is there, but the list never waits for a download: until
          // the table has arrived the genes are listed without their starts.
          auto& index = enrich::get_annotator();
          if (!index.loaded() && gene_table_file_present()) {
            try {
              load_gene_index();
            } catch (const http::HttpError& e) {
              static const auto log = log::get_logger("kesto.api.genes");
              log.warning("genes.listed_without_index", {{"detail", e.what()}});
            }
          }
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
