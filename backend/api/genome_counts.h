// How many variants a stored genome has, in all and per chromosome: the figures of the summary and
// the total of an unfiltered variant listing. Also the gene list an import hands over.
//
// A genome's variants are written once, by its import (a new import is a new genome), so the
// counts are read from the store once per genome and kept. The import that wrote them hands them
// over, so the first screen after an import reads nothing; requests that miss together wait for
// one reading instead of each scanning the genome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/repository.h"

namespace kesto::api {

struct GenomeCounts {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> by_chrom;
};

// The counts of `genome` (a row of the store, as `latest_genome_meta` gives it).
std::shared_ptr<const GenomeCounts> genome_counts(const store::Genome& genome);

// Keeps counts known without reading the store (the import's own records).
void keep_genome_counts(const store::Genome& genome, GenomeCounts counts);

// The gene list of GET /genes as the store would give it for these records, and keeping it for a
// genome whose stored genes are those of annotation generation `generation` (the desktop's cache;
// a hosted service always reads the store). Both live with the gene routes.
std::vector<store::GeneSummary> gene_list_of(const std::vector<store::Variant>& records);
void keep_gene_list(const store::Genome& genome, std::int64_t generation,
                    std::vector<store::GeneSummary> list);

}  // namespace kesto::api
