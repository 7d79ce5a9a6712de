// Repository operations for genomes and variants. The only code that reads or writes the genome
// and variant tables. Each operation takes the open engine when it runs (`get_engine()`), checks
// out its own connection and returns plain records; all fail with StoreError("init_db() must be
// called first") while the store is closed.
//
// Genome selection: an explicit `genome_id` is used as given; otherwise the user's active genome
// (their genome row with the highest id). Without a genome, operations return their empty result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"

namespace kesto::store {

inline constexpr std::size_t IMPORT_BATCH_SIZE = 5000;

struct ReplaceOptions {
  std::string user_id = "local";
  std::string label;
  std::string build = "GRCh37";
  std::string source = "23andme";
};

// Replaces the user's genome with `rows` in one transaction (batches of 5,000 rows). A failure
// anywhere rolls everything back: the previous genome stays and no new genome row remains.
// Returns the number of rows submitted (repeated rsids count; the later row wins). Takes the rows
// by value so that a caller who moves them in lets the import free them as soon as they are
// written (an export-sized genome is ~90 MB of records).
std::int64_t replace_genome(const std::string& filename, std::vector<Variant> rows,
                            const ReplaceOptions& options = {});

std::optional<Genome> get_active_genome(const std::string& user_id = "local");
std::optional<std::int64_t> get_active_genome_id(const std::string& user_id = "local");
inline std::optional<Genome> latest_genome_meta(const std::string& user_id = "local") {
  return get_active_genome(user_id);
}

std::int64_t count_variants(std::optional<std::int64_t> genome_id = std::nullopt,
                            const std::string& user_id = "local");
// Chromosome code → number of variants; empty without a genome.
std::map<std::string, std::int64_t> count_by_chrom(
    std::optional<std::int64_t> genome_id = std::nullopt, const std::string& user_id = "local");

// One variant of a page with the SNPedia payload cached for its marker, when the query's user
// looked that marker up (JSON text as stored; enrich/snpedia.h reads its fields).
struct VariantWithPayload {
  Variant variant;
  std::optional<std::string> snpedia_payload;
};

struct VariantQuery {
  std::int64_t limit = 200;
  std::int64_t offset = 0;
  std::optional<std::string> chrom;  // exact match when given (the empty text included)
  std::optional<std::string> gene;   // case-insensitive match when given
  bool annotated_only = false;       // ignored when gene is given
  std::optional<std::int64_t> genome_id;
  std::string user_id = "local";
  std::optional<std::string> rsid;  // case-insensitive exact match when given
  bool snpedia_only = false;        // only the variants whose SNPedia entry the user looked up
};

// Ordered by chrom as text, then position. Reads only cached SNPedia payloads.
std::vector<VariantWithPayload> list_variants_with_payload(const VariantQuery& query);
// How many variants the query lists over all its pages (limit and offset ignored).
std::int64_t count_variants_matching(const VariantQuery& query);

std::optional<Variant> get_variant(std::string_view rsid,
                                   std::optional<std::int64_t> genome_id = std::nullopt,
                                   const std::string& user_id = "local");

std::vector<Variant> find_variants(const std::optional<std::string>& gene,
                                   const std::optional<std::string>& rsid, std::int64_t limit = 20,
                                   std::optional<std::int64_t> genome_id = std::nullopt,
                                   const std::string& user_id = "local");

struct GeneSummary {
  std::string gene;  // upper case
  std::string chrom;
  std::int64_t variant_count = 0;
};
std::vector<GeneSummary> list_all_genes(std::optional<std::int64_t> genome_id = std::nullopt,
                                        const std::string& user_id = "local");

struct GenePageVariant {
  std::string rsid;
  std::string chrom;
  std::int64_t position = 0;
  std::string genotype;
  bool has_snpedia = false;     // the user looked it up: an entry or a recorded absence is stored
  bool snpedia_absent = false;  // that row records that SNPedia has no page for the marker
};
std::vector<GenePageVariant> list_variants_for_gene_page(
    std::string_view gene, std::int64_t limit = 1000,
    std::optional<std::int64_t> genome_id = std::nullopt, const std::string& user_id = "local");

struct ReannotationResult {
  std::int64_t total = 0;
  std::int64_t annotated = 0;
  std::int64_t intergenic = 0;
  double pct_annotated = 0;
};
// Gene symbol covering (chrom, position), or nullopt. Must not throw.
using Annotator =
    std::function<std::optional<std::string_view>(std::string_view chrom, std::int64_t position)>;
// Rewrites the gene of every variant row of every genome; one transaction, batches of
// `batch_size`. A failure (or `should_stop` returning true) before the commit leaves every gene
// as it was.
ReannotationResult reannotate_genes(const Annotator& annotator, std::size_t batch_size = 5000,
                                    const std::function<bool()>& should_stop = nullptr);

// Variant rows of one user's genome (the active one unless given) whose gene is neither null nor
// empty: annotation coverage, over the same rows as count_variants.
std::int64_t count_annotated_variants(std::optional<std::int64_t> genome_id = std::nullopt,
                                      const std::string& user_id = "local");

// SELECT 1 on a connection of the open engine (the store probe); throws on failure.
void ping();

}  // namespace kesto::store
