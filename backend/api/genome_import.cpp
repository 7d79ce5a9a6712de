#include "api/genome_import.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>

#include "api/gene_lookup.h"
#include "api/genome_figures.h"
#include "api/json.h"
#include "api/snpedia_prefetch.h"
#include "enrich/gene_annotator.h"
#include "parser/genome_parser.h"
#include "parser/reference.h"
#include "parser/unpack.h"
#include "settings.h"
#include "store/repository.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
namespace {

std::mutex g_upload_mutex;

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.upload");
  return l;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

bool ends_with(std::string_view name, std::string_view ext) {
  return name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

// Whether the file name fits what the file turned out to be. A compressed upload may carry the
// archive's name (.zip, .gz) or the export's name with ".gz" added.
bool expected_extension(const std::optional<std::string>& filename, std::string_view source,
                        bool packed) {
  if (!filename) return false;
  std::string name = text::lower(*filename);
  if (packed && (ends_with(name, ".zip") || ends_with(name, ".gz"))) return true;
  if (ends_with(name, ".gz")) name.resize(name.size() - 3);
  static constexpr std::string_view TEXT[] = {".txt", ".tsv", ".23andme"};
  static constexpr std::string_view CSV[] = {".csv", ".txt"};
  static constexpr std::string_view VCF[] = {".vcf"};
  std::span<const std::string_view> exts = TEXT;
  if (source == parser::SOURCE_MYHERITAGE || source == parser::SOURCE_FAMILYTREEDNA) {
    exts = CSV;
  } else if (source == parser::SOURCE_VCF) {
    exts = VCF;
  }
  return std::any_of(exts.begin(), exts.end(),
                     [&](std::string_view e) { return ends_with(name, e); });
}

const char* packing_name(parser::Packing p) {
  return p == parser::Packing::zip ? "zip" : p == parser::Packing::gzip ? "gzip" : "none";
}

ImportResult refused(ImportOutcome outcome, std::string message) {
  return {.outcome = outcome, .message = std::move(message)};
}

}  // namespace

std::shared_ptr<void> one_import_at_a_time() {
  return std::make_shared<std::unique_lock<std::mutex>>(g_upload_mutex);
}

ImportResult import_genome(GenomeUpload upload, const GeneWork& genes) {
  const std::optional<std::string>& filename = upload.filename;
  bool released = false;
  auto release = [&] {
    if (!released && upload.release) upload.release();
    released = true;
  };
  auto t0 = std::chrono::steady_clock::now();
  // A zipped or gzip-compressed export is unpacked first, whatever its name says.
  std::string unpacked;
  std::string_view raw = upload.data;
  const parser::Packing packing = parser::packing_of(raw);
  std::int64_t unpack_ms = 0;
  if (packing != parser::Packing::none) {
    parser::Unpacked u = parser::unpack_upload(raw, packing);
    if (u.failure != parser::UnpackFailure::none) {
      logger().warning("upload.unpack_refused",
                       {{"packing", packing_name(packing)}, {"detail", u.message}});
      const bool too_large =
          u.failure == parser::UnpackFailure::too_large || u.failure == parser::UnpackFailure::bomb;
      return refused(too_large ? ImportOutcome::too_large : ImportOutcome::unreadable, u.message);
    }
    unpacked = std::move(u.text);
    raw = unpacked;
    unpack_ms = ms_since(t0);
    // The compressed bytes are not needed any more.
    upload.data = {};
    release();
  }
  // Invalid UTF-8 becomes U+FFFD; valid text (the usual case) is parsed where it lies.
  std::string replaced;
  std::string_view text = raw;
  if (!text::utf8_valid(text)) {
    replaced = text::utf8_replace_invalid(text);
    text = replaced;
  }
  // With the table file at hand the index is read before parsing (it never downloads here);
  // without it the parser names genes from the fallback list, and the job puts them right
  // once the table has arrived.
  try {
    load_gene_index_if_present();
  } catch (const std::exception& e) {
    logger().warning("upload.gene_index_unreadable", {{"error", e.what()}});
  }
  const bool genes_from_index = enrich::get_annotator().loaded();
  const auto parse_t0 = std::chrono::steady_clock::now();
  parser::ParsedGenome parsed = parser::parse_genome(text, import_gene_lookup());
  const std::int64_t parse_ms = ms_since(parse_t0);
  if (!expected_extension(filename, parsed.source, packing != parser::Packing::none)) {
    logger().warning("upload.bad_extension", {{"filename", opt(filename)}});
  }
  if (!parsed.refusal.empty()) return refused(ImportOutcome::unreadable, parsed.refusal);
  if (parsed.variants.empty()) {
    if (auto what = parser::describe_unsupported(raw))
      return refused(ImportOutcome::unreadable, *what);
    return refused(ImportOutcome::unreadable,
                   "no valid variants found — is this a raw-data file from 23andMe, AncestryDNA, "
                   "MyHeritage, FamilyTreeDNA or LivingDNA, or a single-sample VCF?");
  }
  // The records own their text now; give the raw file back before the store's work.
  text = {};
  raw = {};
  upload.data = {};
  std::string().swap(replaced);
  std::string().swap(unpacked);
  release();

  const std::string stored_name = filename && !filename->empty() ? *filename : "unknown.txt";
  // What the first screens after the import ask for, known from the records.
  ImportFigures figures = figures_of(parsed.variants);
  const AnnotationState before = genes.state();
  const auto store_t0 = std::chrono::steady_clock::now();
  std::int64_t inserted = store::replace_genome(stored_name, std::move(parsed.variants),
                                                {.user_id = upload.user, .source = parsed.source});
  const std::int64_t store_ms = ms_since(store_t0);
  keep_import_figures(upload.user, stored_name, inserted, before, std::move(figures), genes);
  std::int64_t ms = ms_since(t0);
  // Where the time went (the benchmarks read these): unpacking, parsing, the store's write.
  logger().info("upload.complete", {{"source", parsed.source},
                                    {"inserted", inserted},
                                    {"ms", ms},
                                    {"unpack_ms", unpack_ms},
                                    {"parse_ms", parse_ms},
                                    {"store_ms", store_ms}});
  if (!genes_from_index && !get_settings()->hosted_database())
    genes.job.request(AnnotationJob::Ask::again_if_running);
  genes.snpedia.request(upload.user);
  return {.source = parsed.source, .filename = stored_name, .inserted = inserted, .elapsed_ms = ms};
}

ImportResult load_reference_genome(const std::string& user, const std::string& sex,
                                   const GeneWork& genes) {
  auto t0 = std::chrono::steady_clock::now();
  auto rows = parser::generate_reference_rows(sex);
  const std::string filename = "reference_genome_" + sex + ".txt";
  std::int64_t inserted = store::replace_genome(
      filename, std::move(rows), {.user_id = user, .label = "Reference", .source = "reference"});
  std::int64_t ms = ms_since(t0);
  logger().info("upload.reference", {{"sex", sex}, {"inserted", inserted}, {"ms", ms}});
  genes.snpedia.request(user);
  return {.source = "reference", .filename = filename, .inserted = inserted, .elapsed_ms = ms};
}

}  // namespace kesto::api
