#include "enrich/gene_annotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "genome_gen.h"
#include "settings.h"
#include "standin.h"
#include "telemetry/log.h"
#include "tempdir.h"

namespace kesto::enrich {
namespace {

using standins::StandinResponse;
using standins::StandinServer;
using testing::gzip_text;
using testing::refgene_line;
using testing::RefGeneRow;
using testing::TempDir;

// Captures the plain log lines that loading writes.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
}
struct LogCapture {
  LogCapture() {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
    log::set_sink_for_tests(capture);
  }
  ~LogCapture() { log::set_sink_for_tests(nullptr); }
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(g_log_mutex);
    return static_cast<std::size_t>(
        std::count_if(g_log.begin(), g_log.end(),
                      [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(g_log_mutex);
    return g_log;
  }
};

std::string table(const std::vector<RefGeneRow>& rows) {
  std::string text =
      "#bin\tname\tchrom\tstrand\ttxStart\ttxEnd\tcdsStart\tcdsEnd\texonCount\texonStarts\t"
      "exonEnds\tscore\tname2\tcdsStartStat\tcdsEndStat\texonFrames\n";
  for (const auto& r : rows) text += refgene_line(r);
  return text;
}

// Builds an annotator over a table text (written gzip-compressed to a temporary file).
void load(GeneAnnotator& a, const std::string& text) {
  TempDir dir;
  testing::write_file(dir / "t.txt.gz", gzip_text(text));
  a.load_file(dir / "t.txt.gz");
}

RefGeneRow row(std::string chrom, std::int64_t start, std::int64_t end, std::string symbol,
               char strand = '+') {
  return RefGeneRow{
      "NM_" + std::to_string(start), std::move(chrom), strand, start, end, std::move(symbol), 2};
}

TEST(GeneAnnotator, PositionLookupRules) {
  GeneAnnotator a;
  load(a, table({
              row("chr1", 1000, 2000, "EDGE"),
              // Overlap: the transcript that starts last wins.
              row("chr2", 1000, 3000, "EARLY"),
              row("chr2", 1500, 2500, "LATE"),
              // Same start: the one ending last wins, whatever the file order.
              row("chr3", 1000, 9000, "LONGER"),
              row("chr3", 1000, 5000, "SHORTER"),
              // Same start and end: the symbol last in character order wins.
              row("chr4", 100, 900, "ZED"),
              row("chr4", 100, 900, "ALPHA"),
              // A transcript longer than the 2.5 Mb walk bound.
              row("chr5", 1'000'000, 6'000'000, "HUGE"),
              // A later, shorter transcript that ends before the position.
              row("chr6", 1000, 50'000, "OUTER"),
              row("chr6", 2000, 3000, "INNER"),
              row("chrM", 10, 500, "MT-ND1"),
          }));
  ASSERT_TRUE(a.loaded());
  struct Case {
    const char* chrom;
    std::int64_t position;
    std::optional<std::string> gene;
  };
  const std::vector<Case> cases = {
      {"1", 1000, std::nullopt},  // zero-based start: position 1000 is outside
      {"1", 1001, "EDGE"},
      {"1", 2000, "EDGE"},
      {"1", 2001, std::nullopt},
      {"2", 1200, "EARLY"},
      {"2", 1800, "LATE"},
      {"2", 2800, "EARLY"},
      {"3", 4000, "LONGER"},
      {"3", 7000, "LONGER"},
      {"4", 500, "ZED"},
      {"5", 3'500'000, "HUGE"},        // exactly 2,500,000 past the start
      {"5", 3'500'001, std::nullopt},  // covered, but beyond the walk bound
      {"6", 2500, "INNER"},
      {"6", 4000, "OUTER"},
      {"M", 100, "MT-ND1"},
      {"MT", 100, "MT-ND1"},
      {"chrM", 100, "MT-ND1"},
      {"chrMT", 100, "MT-ND1"},
      {"CHR1", 1500, "EDGE"},
      {"x", 1500, std::nullopt},
      {"22", 1500, std::nullopt},
      {"", 1500, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.annotate(c.chrom, c.position), c.gene) << c.chrom << ":" << c.position;
    EXPECT_EQ(a.annotate_view(c.chrom, c.position), c.gene.value_or(""))
        << c.chrom << ":" << c.position;
  }
}

TEST(GeneAnnotator, WalkSkipsManyNonCoveringTranscripts) {
  // Hundreds of short transcripts between a long gene's start and the position: the walk must
  // get past all of them (across skipped blocks) to the long gene, and stop at the bound.
  std::vector<RefGeneRow> rows = {row("chr7", 100'000, 2'000'000, "LONG")};
  for (int i = 0; i < 700; ++i)
    rows.push_back(
        row("chr7", 200'000 + i * 2000, 200'000 + i * 2000 + 500, "S" + std::to_string(i)));
  GeneAnnotator a;
  load(a, table(rows));
  EXPECT_EQ(a.annotate("7", 1'900'000), "LONG");
  EXPECT_EQ(a.annotate("7", 200'000 + 350 * 2000 + 100), "S350");
  EXPECT_EQ(a.annotate("7", 200'000 + 350 * 2000 + 900), "LONG");
  EXPECT_EQ(a.annotate("7", 2'000'001), std::nullopt);
}

TEST(GeneAnnotator, BuildingRulesMetadataAndCounts) {
  LogCapture logs;
  std::string text = table({
      row("chr19", 45409038, 45412650, "APOE", '+'),
      row("chr19", 45409038, 45412650, "APOE", '+'),  // the same transcript again: counted once
      row("chr19", 45405000, 45411000, "apoe", '-'),  // upper-cased into the same gene
      row("chr6_apd_hap1", 100, 200, "APOE", '+'),    // alternate contig: no metadata
      row("chr6_apd_hap1", 300, 400, "HAPONLY"),
      row("chrX", 10, 20, "TWOCHROMS", '+'),
      row("chr2", 5, 50, "TWOCHROMS", '-'),
      row("chr1", 10, 20, " padded "),
  });
  text += "chr1\tonly\tthree\n";  // fewer than 13 fields
  text +=
      "0\tNM_1\tchr1\t+\tx\t20\t0\t0\t1\t0,\t1,\t0\tBADSTART\tc\tc\t0,\n";  // start not a number
  text += "0\tNM_2\tchr1\t+\t1\t20\t0\t0\t1\t0,\t1,\t0\tn/a\tc\tc\t0,\n";   // no symbol
  text += "0\tNM_3\tchr1\t+\t1\t20\t0\t0\t1\t0,\t1,\t0\t  \tc\tc\t0,\n";    // blank symbol
  text += "#0\tNM_4\tchr1\t+\t1\t20\t0\t0\t1\t0,\t1,\t0\tCOMMENTED\tc\tc\t0,\n";
  GeneAnnotator a;
  load(a, text);

  EXPECT_EQ(a.gene_count(), 4u);  // APOE, HAPONLY, TWOCHROMS, PADDED
  EXPECT_EQ(a.transcript_count(), 7u);
  EXPECT_EQ(a.chromosomes(), (std::vector<std::string>{"1", "19", "2", "6_APD_HAP1", "X"}));
  EXPECT_EQ(logs.count("refGene index built: 5 chromosomes, 4 unique gene symbols, 7 transcripts"),
            1u)
      << (logs.lines().empty() ? "" : logs.lines().front());

  EXPECT_EQ(a.gene_info(" apoe "), (GeneInfo{"APOE", "19", "-", 45405000, 45412650, 2}));
  // First transcript's chromosome, last transcript's strand, extremes over both chromosomes.
  EXPECT_EQ(a.gene_info("TwoChroms"), (GeneInfo{"TWOCHROMS", "X", "-", 5, 50, 2}));
  EXPECT_EQ(a.gene_info("HAPONLY"), std::nullopt);
  EXPECT_EQ(a.gene_info("PADDED")->chrom, "1");
  EXPECT_EQ(a.gene_info("BRCA1"), std::nullopt);
  EXPECT_EQ(a.annotate("6_apd_hap1", 150), "APOE");
}

TEST(GeneAnnotator, EmptyBeforeLoading) {
  GeneAnnotator a;
  EXPECT_FALSE(a.loaded());
  EXPECT_EQ(a.gene_count(), 0u);
  EXPECT_EQ(a.annotate("19", 45411941), std::nullopt);
  EXPECT_EQ(a.gene_info("APOE"), std::nullopt);
  EXPECT_TRUE(a.chromosomes().empty());
}

TEST(GeneAnnotator, GunzipRejectsCorruptAndTruncatedData) {
  std::string good = gzip_text("chr1\tx\n");
  EXPECT_EQ(gunzip(good), "chr1\tx\n");
  EXPECT_EQ(gunzip(good + gzip_text("more\n")), "chr1\tx\nmore\n");  // two members
  EXPECT_THROW(gunzip(good.substr(0, good.size() - 6)), RefGeneError);
  EXPECT_THROW(gunzip("plain text, not gzip"), RefGeneError);
  EXPECT_THROW(gunzip(""), RefGeneError);
}

// --- download and loading -------------------------------------------------------------------

std::string small_table() {
  return table(
      {row("chr19", 45409038, 45412650, "APOE"), row("chr1", 11845786, 11866160, "MTHFR")});
}

TEST(GeneAnnotatorDownload, TwoConcurrentCallersCauseOneDownloadAndOneBuild) {
  LogCapture logs;
  StandinServer ucsc;
  const std::string body = gzip_text(small_table());
  ucsc.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [&](const auto&) {
    StandinResponse r = StandinResponse::text(body, 200, "application/x-gzip");
    r.delay = std::chrono::milliseconds(300);  // both callers arrive while the download runs
    return r;
  });
  // The configured address redirects to the file, as mirrors do.
  ucsc.on("GET", "/refGene.txt.gz", [&](const auto&) {
    StandinResponse r = StandinResponse::text("", 302);
    r.headers.emplace_back("Location",
                           ucsc.base_url() + "/goldenPath/hg19/database/refGene.txt.gz");
    return r;
  });
  TempDir home;
  const auto data_dir = home.path() / "data";  // created on demand
  GeneAnnotator a;
  const std::string url = ucsc.base_url() + "/refGene.txt.gz";
  std::thread t1([&] { a.ensure_loaded(data_dir, url); });
  std::thread t2([&] { a.ensure_loaded(data_dir, url); });
  t1.join();
  t2.join();

  EXPECT_TRUE(a.loaded());
  EXPECT_EQ(a.annotate("19", 45411941), "APOE");
  EXPECT_EQ(ucsc.count("/goldenPath/hg19/database/refGene.txt.gz"), 1u);
  EXPECT_EQ(logs.count("refGene index built:"), 1u);
  const auto file = data_dir / CACHE_FILENAME;
  EXPECT_EQ(logs.count("Downloading UCSC refGene (hg19) → " + file.string() + "  (~3 MB)"), 1u);
  EXPECT_EQ(logs.count("refGene downloaded (" + std::to_string(body.size()) + " bytes)"), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(file), body.size());
  // Nothing but the table is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir), {}), 1);

  // A second process finds the file and builds without downloading.
  GeneAnnotator b;
  b.ensure_loaded(data_dir, url);
  EXPECT_EQ(b.annotate("1", 11850000), "MTHFR");
  EXPECT_EQ(ucsc.count("/goldenPath/hg19/database/refGene.txt.gz"), 1u);
}

TEST(GeneAnnotatorDownload, FailedDownloadsWriteNoFileAndAreRetried) {
  StandinServer ucsc;
  int calls = 0;
  const std::string body = gzip_text(small_table());
  ucsc.on("GET", "/refGene.txt.gz", [&](const auto&) {
    ++calls;
    if (calls == 1) return StandinResponse::text("busy", 503);
    if (calls == 2) return StandinResponse::text("<html>not the table</html>", 200, "text/html");
    if (calls == 3) {
      StandinResponse cut;
      cut.chunks = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
      cut.cut_after = 1;  // the connection drops halfway through the body
      return cut;
    }
    return StandinResponse::text(body, 200, "application/x-gzip");
  });
  TempDir dir;
  GeneAnnotator a;
  const std::string url = ucsc.base_url() + "/refGene.txt.gz";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_ANY_THROW(a.ensure_loaded(dir.path(), url)) << attempt;
    EXPECT_FALSE(a.loaded());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << attempt;
  }
  a.ensure_loaded(dir.path(), url);
  EXPECT_TRUE(a.loaded());
  EXPECT_TRUE(std::filesystem::exists(dir / CACHE_FILENAME));
  EXPECT_EQ(calls, 4);
}

TEST(GeneAnnotatorDownload, TableThatCannotBeSavedStillServesThisProcess) {
  StandinServer ucsc;
  const std::string body = gzip_text(small_table());
  ucsc.on("GET", "/refGene.txt.gz",
          [&](const auto&) { return StandinResponse::text(body, 200, "application/x-gzip"); });
  TempDir home;
  // The data folder cannot be made: a file stands where its parent should be.
  std::ofstream(home / "blocked") << "a file, not a folder";
  const auto data_dir = home.path() / "blocked" / "data";
  LogCapture logs;
  GeneAnnotator a;
  const std::string url = ucsc.base_url() + "/refGene.txt.gz";
  ASSERT_NO_THROW(a.ensure_loaded(data_dir, url));
  EXPECT_TRUE(a.loaded());
  EXPECT_EQ(a.annotate("19", 45411941), "APOE");
  EXPECT_EQ(logs.count("genes.table_save_failed"), 1u);
  // Later requests use the index in memory instead of downloading again.
  a.ensure_loaded(data_dir, url);
  EXPECT_EQ(ucsc.count("/refGene.txt.gz"), 1u);
  // The next process, with a folder it can write, downloads and keeps the table.
  std::filesystem::remove(home / "blocked");
  GeneAnnotator next;
  next.ensure_loaded(data_dir, url);
  EXPECT_TRUE(std::filesystem::exists(data_dir / CACHE_FILENAME));
  EXPECT_EQ(ucsc.count("/refGene.txt.gz"), 2u);
}

TEST(GeneAnnotatorDownload, UnreachableServerWritesNoFile) {
  TempDir dir;
  GeneAnnotator a;
  // A port that nothing listens on: bind and close a stand-in first.
  std::string url;
  {
    StandinServer gone;
    url = gone.base_url() + "/refGene.txt.gz";
  }
  EXPECT_ANY_THROW(a.ensure_loaded(dir.path(), url));
  EXPECT_FALSE(a.loaded());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(GeneAnnotatorDownload, UnreadableFileRaisesEveryTimeAndIsNotFetchedAgain) {
  StandinServer ucsc;
  ucsc.on("GET", "/refGene.txt.gz",
          [&](const auto&) { return StandinResponse::text(gzip_text(small_table())); });
  TempDir dir;
  testing::write_file(dir / CACHE_FILENAME, "this is not gzip");
  GeneAnnotator a;
  EXPECT_THROW(a.ensure_loaded(dir.path(), ucsc.base_url() + "/refGene.txt.gz"), RefGeneError);
  EXPECT_THROW(a.ensure_loaded(dir.path(), ucsc.base_url() + "/refGene.txt.gz"), RefGeneError);
  EXPECT_FALSE(a.loaded());
  EXPECT_EQ(ucsc.requests().size(), 0u);
}

TEST(GeneAnnotatorDownload, UrlComesFromTheSetting) {
  StandinServer ucsc;
  ucsc.on("GET", "/table.gz",
          [&](const auto&) { return StandinResponse::text(gzip_text(small_table())); });
  TempDir dir;
  ::setenv("KESTO_REFGENE_URL", (ucsc.base_url() + "/table.gz").c_str(), 1);
  ::setenv("KESTO_DATA_DIR", (dir.path() / "kesto").c_str(), 1);
  kesto::reset_settings_for_tests();
  GeneAnnotator a;
  a.ensure_loaded(dir.path() / "kesto");
  ::unsetenv("KESTO_REFGENE_URL");
  ::unsetenv("KESTO_DATA_DIR");
  kesto::reset_settings_for_tests();
  EXPECT_TRUE(a.loaded());
  EXPECT_EQ(ucsc.count("/table.gz"), 1u);
}

TEST(GeneAnnotator, LookupsRunWhileAnotherThreadLoads) {
  // Readers never block and never see a half-built index: before the flag they find nothing,
  // after it they find the full answer.
  std::vector<RefGeneRow> rows;
  for (int i = 0; i < 5000; ++i)
    rows.push_back(row("chr1", i * 1000, i * 1000 + 800, "G" + std::to_string(i)));
  const std::string text = table(rows);
  TempDir dir;
  testing::write_file(dir / "t.gz", gzip_text(text));
  GeneAnnotator a;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto g = a.annotate("1", 4'321'500);
      if (g.has_value() && *g != "G4321") ++bad;
      if (a.loaded() && a.annotate("1", 4'321'500) != "G4321") ++bad;
    }
  });
  a.load_file(dir / "t.gz");
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a.annotate("1", 4'321'500), "G4321");
}

}  // namespace
}  // namespace kesto::enrich
