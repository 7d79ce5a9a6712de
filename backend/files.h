// Owner-only files and folders: their creation, and the durable replacement of small files (the
// secret file, the downloaded gene table).
#pragma once

#include <filesystem>
#include <string_view>

namespace kesto::files {

// Replaces `target` with `data` in one step: the bytes go to a new owner-only temporary file in
// the same folder (".<name>.XXXXXX"), which is flushed to disk, renamed over the target, and the
// folder is flushed so that the rename itself survives a crash. Afterwards the target holds either
// its old content or all of `data`, never a part. The folder must exist.
//
// Throws std::runtime_error naming the step and the path ("cannot write /x/.t.ab12: No space left
// on device"); the temporary file is removed then and the target is untouched.
void replace_file(const std::filesystem::path& target, std::string_view data);

// Creates `path` as an empty file that only its owner may read and write, from the first byte on
// (SQLite, say, keeps the mode of a file that is already there). True when it created it, false
// when something is at `path` already. Throws std::runtime_error naming the path for any other
// failure ("cannot create /x/db.sqlite: No such file or directory").
bool create_owner_only(const std::filesystem::path& path);

// Makes sure the folder `dir` is there: creates it (and the folders above it) when it is missing,
// open to its owner only. True when it created it, false when it was there already (its mode is
// left as the user set it). Throws std::runtime_error naming the path ("cannot create /x:
// Permission denied").
bool create_owner_only_folder(const std::filesystem::path& dir);

}  // namespace kesto::files
