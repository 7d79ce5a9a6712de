// Import speed: parse and gene-tag a generated 600,000-line 23andMe export, unpack it from a zip
// archive (as the testing services deliver it), build the gene index
// from a refGene-sized table (~80,000 transcripts, gzip), and look up 600,000 positions. Each
// figure is printed beside the time that plink 1.9 takes to read the very same export file
// (`plink1.9 --23file <file> --make-bed`), measured in this run on this machine.
//
//   kesto_parse_bench [markers=600000] [transcripts=80000] [runs=5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/gene_lookup.h"
#include "archive_gen.h"
#include "bench_util.h"
#include "enrich/gene_annotator.h"
#include "genome_gen.h"
#include "parser/genes.h"
#include "parser/genome_parser.h"
#include "parser/unpack.h"
#include "telemetry/log.h"
#include "tempdir.h"

namespace {

using namespace kesto::bench;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t markers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600'000;
  const std::size_t transcripts = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 80'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  kesto::testing::TempDir dir;
  kesto::log::set_sink_for_tests([](std::string_view) {});  // keep the figures alone on stdout

  // Inputs: a generated export and a generated refGene table, as files.
  kesto::testing::ExportOptions options;
  options.markers = markers;
  const auto export_file = dir / "genome_23andme.txt";
  kesto::testing::write_file(export_file, kesto::testing::generate_export(options));
  const auto table_file = dir / kesto::enrich::CACHE_FILENAME;
  kesto::testing::write_file(
      table_file,
      kesto::testing::gzip_text(kesto::testing::generate_refgene_table(transcripts, 1)));

  // plink 1.9 on the same file, same run.
  std::vector<double> plink_times;
  for (int i = 0; i < std::max(3, runs / 2); ++i) {
    double t = time_plink(export_file, dir / "plink_out");
    if (t < 0) break;
    plink_times.push_back(t);
  }
  auto beside = [&]() {
    if (plink_times.empty()) return std::string("plink1.9 --23file: not available");
    char buf[64];
    std::snprintf(buf, sizeof buf, "plink1.9 --23file: %.1f ms", median(plink_times));
    return std::string(buf);
  };

  // Index build: read, gunzip, build (fresh index each run).
  std::vector<double> build_times;
  kesto::enrich::GeneAnnotator index;
  for (int i = 0; i < runs; ++i) {
    auto fresh = std::make_unique<kesto::enrich::GeneAnnotator>();
    auto t0 = Clock::now();
    fresh->load_file(table_file);
    build_times.push_back(ms_since(t0));
  }
  index.load_file(table_file);
  std::vector<double> gunzip_times;
  std::size_t table_bytes = 0;
  {
    const std::string compressed = read_file(table_file);
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      table_bytes = kesto::enrich::gunzip(compressed).size();
      gunzip_times.push_back(ms_since(t0));
    }
  }

  // Parse + gene-tag the export (the text is in memory, as the upload hands it over).
  const std::string text = read_file(export_file);
  std::vector<double> parse_times, fallback_times;
  std::size_t records = 0, tagged = 0, capacity = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto parsed = kesto::parser::parse_genome(text, kesto::api::import_gene_lookup(index));
    parse_times.push_back(ms_since(t0));
    records = parsed.variants.size();
    capacity = parsed.variants.capacity();
    tagged =
        static_cast<std::size_t>(std::count_if(parsed.variants.begin(), parsed.variants.end(),
                                               [](const auto& v) { return v.gene.has_value(); }));
  }
  // Unpacking the same export from a zip archive and from gzip, beside the parse it precedes.
  std::vector<double> unzip_times, gunzip_upload_times;
  const std::string zipped = kesto::testing::zip_archive(
      {{.name = "README.txt", .data = "Your raw data.\n"}, {.name = "genome.txt", .data = text}});
  const std::string gzipped = kesto::testing::gzip_text(text);
  bool unpacked_ok = true;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto u = kesto::parser::unpack_upload(zipped, kesto::parser::Packing::zip);
    unzip_times.push_back(ms_since(t0));
    unpacked_ok = unpacked_ok && u.text.size() == text.size();
    t0 = Clock::now();
    auto g = kesto::parser::unpack_upload(gzipped, kesto::parser::Packing::gzip);
    gunzip_upload_times.push_back(ms_since(t0));
    unpacked_ok = unpacked_ok && g.text.size() == text.size();
  }

  kesto::enrich::GeneAnnotator unloaded;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto parsed = kesto::parser::parse_genome(text, kesto::api::import_gene_lookup(unloaded));
    fallback_times.push_back(ms_since(t0));
  }

  // Lookups: the export's own positions against the loaded index.
  std::vector<std::pair<std::string, std::int64_t>> queries;
  {
    auto parsed = kesto::parser::parse_genome(text, kesto::api::import_gene_lookup(unloaded));
    queries.reserve(parsed.variants.size());
    for (auto& v : parsed.variants) queries.emplace_back(std::move(v.chrom), v.position);
  }
  std::vector<double> lookup_times;
  std::size_t hits = 0;
  for (int i = 0; i < runs; ++i) {
    hits = 0;
    auto t0 = Clock::now();
    for (const auto& [chrom, pos] : queries) hits += !index.annotate_view(chrom, pos).empty();
    lookup_times.push_back(ms_since(t0));
  }

  Report report;
  if (plink_times.empty())
    report.failed("plink1.9 --23file (the comparison)", "plink1.9 could not be run");
  report.figure("parse+tag " + std::to_string(markers) + " lines", median(parse_times), "ms",
                beside());
  std::printf(
      "  %zu records, %zu with a gene, %.1f MB of records; first run %.1f ms; with the "
      "fallback gene list instead of the index: %.1f ms\n",
      records, tagged, static_cast<double>(capacity * sizeof(kesto::store::Variant)) / 1e6,
      parse_times.front(), median(fallback_times));
  if (!unpacked_ok) report.failed("unpack the export", "the unpacked text has the wrong size");
  char sizes[96];
  std::snprintf(sizes, sizeof sizes, "%.1f MB -> %.1f MB", static_cast<double>(zipped.size()) / 1e6,
                static_cast<double>(text.size()) / 1e6);
  // For the record: the zipped import's target is end to end (within 10 % of the plain file's,
  // in kesto_api_bench), where unpacking is a small part of an import of several seconds.
  report.figure(std::string("unpack the export from a zip (") + sizes + ")", median(unzip_times),
                "ms", "for the record; the target is the zipped import end to end");
  report.figure("unpack the export from gzip", median(gunzip_upload_times), "ms",
                "for the record; the target is the zipped import end to end");
  report.figure("index build " + std::to_string(transcripts) + " transcripts (" +
                    std::to_string(index.transcript_count()) + " distinct; gzip, " +
                    std::to_string(std::filesystem::file_size(table_file)) + " bytes)",
                median(build_times), "ms", beside());
  std::printf("  of which gunzip to %.1f MB of text: %.1f ms\n",
              static_cast<double>(table_bytes) / 1e6, median(gunzip_times));
  report.figure(std::to_string(queries.size()) + " lookups", median(lookup_times), "ms", beside());
  std::printf("  %zu of %zu positions in a gene; median of %d runs each\n", hits, queries.size(),
              runs);
  return report.finish();
}
