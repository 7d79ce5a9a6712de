// What the screens ask of a whole genome: how many variants it has, in all and per chromosome (the
// summary, the total of an unfiltered listing), and its gene list (GET /genes). Both take a pass
// over every variant, so they are kept.
//
// A genome's variants are written once, by its import (a new import is a new genome), so its
// counts are read once per genome; requests that miss together wait for one reading. Its genes can
// change (the annotation job), so the desktop keeps gene lists per genome and job generation; a
// hosted service shares its database with other instances, whose jobs this process does not see,
// and reads the store every time. An import hands over both, known from its own records, so the
// first screens after it read nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/annotation.h"
#include "store/records.h"
#include "store/repository.h"

namespace kesto::api {

struct GenomeCounts {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> by_chrom;
};

using GeneList = std::shared_ptr<const std::vector<store::GeneSummary>>;

// The counts of `genome` (a row of the store, as `latest_genome_meta` gives it).
std::shared_ptr<const GenomeCounts> genome_counts(const store::Genome& genome);

// The genes of the user's genome, as `store::list_all_genes` gives them.
GeneList gene_list(const std::string& user, const GeneWork& genes);

// What an import knows of the genome it is about to store: taken from the records before the
// store takes them, kept after it stored them.
struct ImportFigures {
  GenomeCounts counts;
  std::vector<store::GeneSummary> genes;
};
ImportFigures figures_of(const std::vector<store::Variant>& records);

// Keeps `figures` for the user's newly stored genome when it is theirs: the file named
// `filename`, every record stored, and the genes unchanged by a job since `before`.
void keep_import_figures(const std::string& user, const std::string& filename,
                         std::int64_t inserted, const AnnotationState& before,
                         ImportFigures figures, const GeneWork& genes);

}  // namespace kesto::api
