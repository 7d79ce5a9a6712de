// End-to-end figures of the sidecar (Release build) over HTTP:
//   - POST /upload/genome of a generated 600,000-line export into an encrypted store, with the
//     process's peak resident memory, beside plink 1.9 reading the same file;
//   - GET /variants?limit=500 at offsets 0 and 300,000;
//   - unlock latency, and enabling encryption on a 600,000-variant plain store;
//   - the annotation job on that genome against a refGene-sized table, and the first GET /genes of
//     a fresh process with the table file present;
//   - the same 600,000-line export zipped (as the testing services deliver it) against the plain
//     file, imported alternately into one encrypted store.
#include <fstream>
#include <utility>
#include <string>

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
  std::string plink_text = plink.empty() ? "plink1.9: not available" : "plink1.9 --23file: " + std::to_string(static_cast<int>(median(plink))) + " ms";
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
    std::printf("upload (encrypted store, 600000 lines, %.1f MB): %.0f ms end to end, status %ld (%s)\n", file_mb, upload_ms,
                r.status, plink_text.c_str());
    std::printf("upload: peak resident memory %.1f MB (limit 3 x file + 100 MB = %.1f MB)\n", rss / 1024.0, 3 * file_mb + 100);
    for (long offset : {0L, 300000L}) {
      std::vector<double> t;
      for (int i = 0; i < 9; ++i) {
        auto t1 = Clock::now();
        c.get("/variants?limit=500&offset=" + std::to_string(offset));
        t.push_back(ms_since(t1));
      }
      std::printf("GET /variants?limit=500&offset=%ld: %.1f ms (median of 9)\n", offset, median(t));
    }
    std::vector<double> unlock;
    for (int i = 0; i < 3; ++i) {
      c.post("/auth/lock", "");
      auto t1 = Clock::now();
      c.post_json("/auth/unlock", PASSPHRASE);
      unlock.push_back(ms_since(t1));
    }
    std::printf("unlock: %.0f ms (median of 3)\n", median(unlock));

    // The annotation job against a refGene-sized table already in the data folder.
    write_file(s.data_dir() / "refGene_hg19.txt.gz", gzip_text(generate_refgene_table(80000, 1)));
    auto t2 = Clock::now();
    c.post("/admin/annotate", "");
    s.wait_for_stderr("Re-annotation complete", std::chrono::minutes(5));
    std::printf("annotation job (600000 variants, 80000 transcripts): %.0f ms from trigger to commit\n", ms_since(t2));
    s.stop();

    Sidecar fresh({.home = home.path()});
    Client f(fresh.base_url());
    f.post_json("/auth/unlock", PASSPHRASE);
    auto t3 = Clock::now();
    auto genes = f.get("/genes");
    std::printf("first GET /genes on a fresh process: %.0f ms (status %ld)\n", ms_since(t3), genes.status);
  }

  // Zipped against plain: the same export, alternately, into one encrypted store (each upload
  // replaces the genome, so every run does the same store work).
  {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    c.post_json("/auth/enable-encryption", PASSPHRASE);
    const Upload zipped = [&] {
      Upload u = export_upload(zip_archive(
          {{.name = "README.txt", .data = "Your raw data.\n"}, {.name = "genome_v5_Full.txt", .data = text}}));
      u.filename = "genome_v5_Full.zip";
      return u;
    }();
    const Upload plain = export_upload(text);
    std::vector<double> plain_ms, zipped_ms;
    std::string runs;
    long status = 200;
    for (int i = 0; i < 5; ++i) {
      // Alternate which goes first, so that neither always follows the other's store work.
      const Upload* order[2] = {&plain, &zipped};
      if (i % 2 == 1) std::swap(order[0], order[1]);
      for (const Upload* u : order) {
        auto t0 = Clock::now();
        auto r = c.upload("/upload/genome", *u);
        const double ms = ms_since(t0);
        (u == &plain ? plain_ms : zipped_ms).push_back(ms);
        runs += (u == &plain ? " p" : " z") + std::to_string(static_cast<int>(ms));
        if (r.status != 200) status = r.status;
      }
    }
    const double p = median(plain_ms), z = median(zipped_ms);
    std::printf("upload zipped (%.1f MB zip of the %.1f MB export): %.0f ms vs %.0f ms plain, %+.1f%% "
                "(target: within +10%%), status %ld, median of 5 each (runs:%s)\n",
                static_cast<double>(zipped.data.size()) / (1 << 20), file_mb, z, p, (z / p - 1) * 100, status,
                runs.c_str());
  }

  // Enabling encryption on a plain store holding the genome.
  if (!only_zip) {
    TempDir home;
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    c.upload("/upload/genome", export_upload(text));
    auto t0 = Clock::now();
    auto r = c.post_json("/auth/enable-encryption", PASSPHRASE);
    std::printf("enable encryption on a 600000-variant plain store: %.0f ms (status %ld)\n", ms_since(t0), r.status);
  }
  return 0;
}
