// The genes an import tags its records with: the reference index once it is loaded, and until
// then the parser's built-in list of notable regions. Whether the index is loaded is asked per
// record, so an index that finishes loading during a parse is used from then on.
#pragma once

#include "enrich/gene_annotator.h"
#include "parser/genes.h"

namespace kesto::api {

// `index` must outlive every parse that uses the lookup (the process-wide one always does).
inline parser::GeneLookup import_gene_lookup(
    const enrich::GeneAnnotator& index = enrich::get_annotator()) {
  return [&index](std::string_view chrom, std::int64_t position) {
    return index.loaded() ? index.annotate_view(chrom, position)
                          : parser::fallback_gene(chrom, position);
  };
}

}  // namespace kesto::api
