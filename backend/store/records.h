// Records that cross layer boundaries: the variant row the parsers produce and the repository
// stores, and the genome record the repository hands out. Plain values; JSON conversion happens
// in api/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kesto::store {

// One genotyped marker. Produced by the parsers (without a genome id) and returned by the
// repository. `genotype` is the normalised form ("", "A", "A;G", ...) for uploads and the form as
// written for the reference genome ("CT").
struct Variant {
  std::string rsid;   // lower case: "rs..." or an internal "i..." identifier
  std::string chrom;  // "1".."22", "X", "Y", "MT" in well-formed files
  std::int64_t position = 0;
  std::string genotype;
  std::optional<std::string> gene;  // gene symbol, or none (intergenic / not annotated)

  bool operator==(const Variant&) const = default;
};

struct Genome {
  std::int64_t id = 0;
  std::string user_id;
  std::string label;
  std::string filename;
  std::int64_t total_variants = 0;
  std::string build;
  std::string source;
  std::string uploaded_at;  // ISO-8601 UTC without zone, microseconds unless zero
};

}  // namespace kesto::store
