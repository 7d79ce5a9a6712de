// The import of a raw-data export, and the load of the built-in reference genome: each replaces
// the user's genome in one transaction. Beside the lock operations, and like them called by the
// route handlers and testable without HTTP.
//
// An import unpacks a zipped or gzip-compressed export, repairs invalid UTF-8 (one U+FFFD per
// maximal invalid subpart), reads the gene index first when its table file is at hand, parses,
// stores, hands the genome's figures over (api/genome_figures.h) and, when the genes came from
// the fallback list, asks the annotation job to put them right. Both imports then ask for the
// background fetch of the tag catalogue's SNPedia pages (api/snpedia_prefetch.h). Imports run one
// at a time: the caller holds `one_import_at_a_time()` around the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/annotation.h"

namespace kesto::api {

enum class ImportOutcome {
  done,
  too_large,   // the unpacked file is too large, or the archive looks like a decompression bomb
  unreadable,  // not a raw-data export KESTO reads: the message says what it is or what to use
};

struct ImportResult {
  ImportOutcome outcome = ImportOutcome::done;
  std::string message;   // the refusal's sentence; empty for `done`
  std::string source;    // the parser's source key ("23andme", "vcf", ...)
  std::string filename;  // the name the genome is stored under
  std::int64_t inserted = 0;
  std::int64_t elapsed_ms = 0;
  bool ok() const { return outcome == ImportOutcome::done; }
};

struct GenomeUpload {
  std::string user;
  std::optional<std::string> filename;  // as the upload named it
  std::string_view data;                // the file's bytes, as uploaded
  // Gives the bytes behind `data` back, once the import no longer needs them (after unpacking a
  // compressed file, and after parsing). May be empty.
  std::function<void()> release;
};

// The admission of one import: while it is held, no other import runs.
std::shared_ptr<void> one_import_at_a_time();

// Imports `upload`, replacing the user's genome. Refusals come back as the result; a failure of
// the store throws.
ImportResult import_genome(GenomeUpload upload, const GeneWork& genes);

// Replaces the user's genome with the built-in reference genome of `sex` ("male" or "female"),
// stored as "reference_genome_{sex}.txt", and asks for the SNPedia prefetch.
ImportResult load_reference_genome(const std::string& user, const std::string& sex,
                                   const GeneWork& genes);

}  // namespace kesto::api
