// Store-internal helpers shared by the repository's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/engine.h"

namespace kesto::store {

// Genome selection: an explicit id as given, otherwise the user's active genome (their genome row
// with the highest id), or nullopt when they have none.
std::optional<std::int64_t> select_genome(Connection& conn, std::optional<std::int64_t> genome_id,
                                          const std::string& user_id);

}  // namespace kesto::store
