// End-to-end figures of the sidecar (Release build) over HTTP:
//   - POST /upload/genome of a generated 600,000-line export into an encrypted store, with the
//     process's peak resident memory, beside plink 1.9 reading the same file;
//   - GET /variants?limit=500 at offsets 0 and 300,000;
//   - unlock latency, and enabling encryption on a 600,000-variant plain store;
//   - the annotation job on that genome against a refGene-sized table, and the first GET /genes of
//     a fresh process with the table file present;
//   - the same 600,000-line export zipped (as the testing services deliver it) against the plain
//     file, imported alternately into one encrypted store.
#include <algorithm>
#include <fstream>
#include <string>
#include <utility>

#include "archive_gen.h"
#include "bench_util.h"
#include "client.h"
#include "genome_gen.h"
#include "sidecar.h"
#include "tempdir.h"

using namespace kesto::testing;
using namespace kesto::bench;

namespace {

Upload export_upload(const std::string& text) {
  Upload u;
  u.filename = "genome_v5_Full.txt";
  u.data = text;
  return u;
}

const Json PASSPHRASE = {{"passphrase", "benchmark passphrase"}};

}  // namespace

// `kesto_api_bench zip` runs only the zipped-against-plain figure.
int main(int argc, char** argv) {
  const bool only_zip = argc > 1 && std::string(argv[1]) == "zip";
  TempDir work;
  const std::string text = generate_export({.markers = 600000, .seed = 11});
  const auto export_file = work / "genome.txt";
  write_file(export_file, text);
  std::vector<double> plink;
  for (int i = 0; i < (only_zip ? 0 : 3); ++i) {
    double t = time_plink(export_file, work / "plink_out");
    if (t >= 0) plink.push_back(t);
  }
  Report report;
  if (!only_zip && plink.empty())
    report.failed("plink1.9 --23file (the comparison)", "plink1.9 could not be run");
  std::string plink_text =
      plink.empty()
          ? "plink1.9: not available"
          : "plink1.9 --23file: " + std::to_string(static_cast<int>(median(plink))) + " ms";
  const double file_mb = static_cast<double>(text.size()) / (1 << 20);

  // Upload into an encrypted store.
  if (!only_zip) {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    c.post_json("/auth/enable-encryption", PASSPHRASE);
    auto t0 = Clock::now();
    auto r = c.upload("/upload/genome", export_upload(text));
    double upload_ms = ms_since(t0);
    long rss = proc_status_kib(s.pid(), "VmHWM:");
    char what[96];
    std::snprintf(what, sizeof what, "upload (encrypted store, 600000 lines, %.1f MB) end to end",
                  file_mb);
    if (report.status_ok(what, r.status)) {
      report.figure(what, upload_ms, "ms", plink_text);
      report.at_most("upload: peak resident memory", rss / 1024.0, 3 * file_mb + 100, "MB",
                     "3 x file + 100 MB");
    }
    for (long offset : {0L, 300000L}) {
      const std::string path = "/variants?limit=500&offset=" + std::to_string(offset);
      std::vector<double> t;
      long status = 200;
      for (int i = 0; i < 9; ++i) {
        auto t1 = Clock::now();
        auto page = c.get(path);
        t.push_back(ms_since(t1));
        if (page.status != 200) status = page.status;
      }
      if (report.status_ok("GET " + path, status))
        report.figure("GET " + path, median(t), "ms", "median of 9");
    }
    std::vector<double> unlock;
    for (int i = 0; i < 3; ++i) {
      c.post("/auth/lock", "");
      auto t1 = Clock::now();
      auto u = c.post_json("/auth/unlock", PASSPHRASE);
      unlock.push_back(ms_since(t1));
      if (!report.status_ok("unlock", u.status)) break;
    }
    if (unlock.size() == 3) report.figure("unlock", median(unlock), "ms", "median of 3");

    // The annotation job against a refGene-sized table already in the data folder.
    write_file(s.data_dir() / "refGene_hg19.txt.gz", gzip_text(generate_refgene_table(80000, 1)));
    auto t2 = Clock::now();
    const char* job = "annotation job (600000 variants, 80000 transcripts) from trigger to commit";
    if (report.status_ok(job, c.post("/admin/annotate", "").status)) {
      if (s.wait_for_stderr("Re-annotation complete", std::chrono::minutes(5))) {
        report.figure(job, ms_since(t2), "ms");
      } else {
        report.failed(job, "no completion within 5 minutes");
      }
    }
    s.stop();

    Sidecar fresh({.home = home.path()});
    Client f(fresh.base_url());
    f.post_json("/auth/unlock", PASSPHRASE);
    auto t3 = Clock::now();
    auto genes = f.get("/genes");
    const double genes_ms = ms_since(t3);
    if (report.status_ok("first GET /genes on a fresh process", genes.status))
      report.figure("first GET /genes on a fresh process", genes_ms, "ms");
  }

  // Zipped against plain: the same export, alternately, into one encrypted store (each upload
  // replaces the genome, so every run does the same store work). What the zip costs is judged in
  // each zipped import itself, from the server's own account of its phases: the unpacking's time
  // against the whole import's. The end-to-end times of both kinds are printed for the record.
  {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    c.post_json("/auth/enable-encryption", PASSPHRASE);
    const Upload zipped = [&] {
      Upload u = export_upload(zip_archive({{.name = "README.txt", .data = "Your raw data.\n"},
                                            {.name = "genome_v5_Full.txt", .data = text}}));
      u.filename = "genome_v5_Full.zip";
      return u;
    }();
    const Upload plain = export_upload(text);
    std::vector<double> plain_ms, zipped_ms, unpack_share;
    std::string runs;
    long status = 200;
    bool phases_read = true;
    for (int i = 0; i < 5; ++i) {
      // Alternate which goes first, so that neither always follows the other's store work.
      const Upload* order[2] = {&plain, &zipped};
      if (i % 2 == 1) std::swap(order[0], order[1]);
      for (const Upload* u : order) {
        auto t0 = Clock::now();
        auto r = c.upload("/upload/genome", *u);
        const double ms = ms_since(t0);
        (u == &plain ? plain_ms : zipped_ms).push_back(ms);
        if (r.status != 200) status = r.status;
        if (u != &zipped) continue;
        auto phases = kesto::bench::last_log_fields(s.stderr_text(), "upload.complete");
        if (!phases.count("unpack_ms") || !phases.count("ms") || phases["ms"] <= 0) {
          phases_read = false;
          continue;
        }
        unpack_share.push_back(phases["unpack_ms"] / phases["ms"] * 100);
        runs += " " + std::to_string(static_cast<int>(phases["unpack_ms"])) + "/" +
                std::to_string(static_cast<int>(phases["ms"]));
      }
    }
    char what[128];
    std::snprintf(what, sizeof what,
                  "unpacking a zipped export (%.1f MB zip of the %.1f MB export)",
                  static_cast<double>(zipped.data.size()) / (1 << 20), file_mb);
    if (!phases_read) {
      report.failed(what, "the server's upload.complete line gave no unpack_ms");
    } else if (report.status_ok(what, status)) {
      const auto [lo, hi] = std::minmax_element(unpack_share.begin(), unpack_share.end());
      char note[256];
      std::snprintf(note, sizeof note,
                    "share of the import's own time, median of 5 (%.1f–%.1f%%), unpack/import "
                    "ms:%s; end to end %.0f ms zipped vs %.0f ms plain",
                    *lo, *hi, runs.c_str(), median(zipped_ms), median(plain_ms));
      report.at_most(what, median(unpack_share), 10, "%", note);
    }
  }

  // Enabling encryption on a plain store holding the genome.
  if (!only_zip) {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    c.upload("/upload/genome", export_upload(text));
    auto t0 = Clock::now();
    auto r = c.post_json("/auth/enable-encryption", PASSPHRASE);
    const double enable_ms = ms_since(t0);
    if (report.status_ok("enable encryption on a 600000-variant plain store", r.status))
      report.figure("enable encryption on a 600000-variant plain store", enable_ms, "ms");
  }

  // The worst case for memory: a 100 MB file of the shortest lines the 23andMe grammar accepts
  // (over ten million of them). It is refused past the record cap; the process stays under 1 GB.
  if (!only_zip) {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    std::string shortest = "# rsid\tchromosome\tposition\tgenotype\n";
    const std::string line = "i1\t1\t1\tA\n";
    while (shortest.size() + line.size() <= 100 * 1000 * 1000) shortest += line;
    auto r = c.upload("/upload/genome", export_upload(shortest));
    long rss = proc_status_kib(s.pid(), "VmHWM:");
    const char* what = "upload of 100 MB of the shortest lines: peak resident memory";
    if (report.status_ok(what, r.status, 400)) report.at_most(what, rss / 1024.0, 1024, "MB");
  }
  return report.finish();
}
