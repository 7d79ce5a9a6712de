// The secret file: a small JSON object of text entries in the data directory
// ("local_config.json"), holding what is needed before the store can be opened (the passphrase
// hash and the salt of the database key). Loaded once per process and served from memory; every
// write replaces the file in one durable step (files::replace_file; owner-only). One lock
// guards the in-memory copy and the write, so read-modify-write steps never interleave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::security {

// The entry's value, or nullopt. A file that cannot be read or parsed counts as empty.
std::optional<std::string> get_secret(std::string_view name);
// Stores or replaces one entry and writes the file. A write failure reaches the caller; the
// in-memory copy already holds the change then.
void set_secret(std::string_view name, std::string_view value);

// Applies several changes in one replacement of the file (an entry whose value is nullopt is
// removed): a crash leaves either all of them or none. The in-memory copy changes only once the
// file was written; a write failure reaches the caller.
void update_secrets(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
// Removes the file and empties the in-memory copy (deleting the user's data).
void forget_all_secrets();

// Encryption counts as enabled exactly when both lock entries are present.
bool encryption_enabled();

// The file's path (data_dir/local_config.json), fixed at first use.
std::filesystem::path secret_file_path();

// For tests: forget the in-memory copy and the path.
void reset_secret_file_for_tests();

}  // namespace kesto::security
