// Schema revisions: SQL files per dialect compiled into the binary, applied in order; a one-row
// version table records the last applied revision.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/engine.h"

namespace kesto::store {

inline constexpr const char* VERSION_TABLE = "schema_version";

// Revision identifiers in order ("001", "002", ...); the last is head.
std::vector<std::string> revisions(Dialect dialect);

// Brings the engine's database to head. The run uses its own connection (keyed first for an
// encrypted file), not the engine's pool. A store made before revisions existed (a `variant`
// table but no version table) is recognised as "002" when it already has the `genome` table and
// `variant.genome_id`, otherwise as "001". Afterwards every missing table of the record model is
// created.
void migrate_to_head(Engine& engine);

// The revision recorded in the database, or nullopt (tests).
std::optional<std::string> current_revision(Connection& conn);

}  // namespace kesto::store
