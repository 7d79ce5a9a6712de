// The gene annotation job and the gene endpoints against the real sidecar, with a stand-in
// serving a small synthetic refGene table.
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "genome_gen.h"
#include "sidecar.h"
#include "standin.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Transcripts of the synthetic table (zero-based starts).
std::string refgene_table() {
  std::string t;
  // Both APOE transcripts lie on one chromosome and the second is inside the first, so the gene's
  // span is 45409000 to 45413000 with a transcript count of 2.
  t += refgene_line({"NM_1", "chr19", '+', 45409000, 45413000, "APOE", 4});
  t += refgene_line({"NM_2", "chr19", '+', 45409500, 45412700, "APOE", 3});
  t += refgene_line({"NM_3", "chr1", '-', 11845000, 11867000, "MTHFR", 11});
  // One gene name at the same range on two chromosomes: the gene list must keep these as two
  // entries.
  t += refgene_line({"NM_4", "chr3", '+', 5000, 9000, "TWOCHR", 2});
  t += refgene_line({"NM_5", "chr4", '+', 5000, 9000, "TWOCHR", 2});
  // A gene found only on an alternate haplotype sequence. It brings the table to five distinct
  // names from seven transcripts.
  t += refgene_line({"NM_6", "chr6_apd_hap1", '+', 100, 200, "ALTONLY", 1});
  t += refgene_line({"NM_7", "chrX", '+', 43515000, 43607000, "MAOA", 15});
  return gzip_text(t);
}

// A 23andMe export: `apoe` markers inside APOE (in the fallback list too), the rest on chromosome
// 5 far from any gene, plus `extra` lines as given.
std::string export_with(int apoe, int total, const std::string& extra = "") {
  std::string text = "# synthetic export\n# rsid\tchromosome\tposition\tgenotype\n";
  // Positions start at 45410001, inside both APOE transcripts, and go up by one for each marker.
  for (int i = 0; i < apoe; ++i)
    text += "rs" + std::to_string(1000 + i) + "\t19\t" + std::to_string(45410001 + i) + "\tAG\n";
  // The numbering goes on from the first loop, so no rsid repeats: export_with(3, 5) gives rs1000
  // to rs1002 on chromosome 19 and rs1003 and rs1004 on chromosome 5.
  for (int i = apoe; i < total; ++i)
    text += "rs" + std::to_string(1000 + i) + "\t5\t" + std::to_string(50000000 + i) + "\tCC\n";
  return text + extra;
}

Upload file(std::string data) {
  Upload u;
  u.filename = "genome.txt";
  u.data = std::move(data);
  return u;
}

std::map<std::string, std::string> refgene_env(const StandinServer& s) {
  return {{"KESTO_REFGENE_URL", s.base_url() + "/goldenPath/hg19/database/refGene.txt.gz"}};
}

void serve_table(StandinServer& s, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  // The delay is captured by value because the handler runs for later requests, after this
  // function has returned.
  s.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [delay](const RecordedRequest&) {
    StandinResponse r;
    r.headers = {{"Content-Type", "application/gzip"}};
    r.body = refgene_table();
    r.delay = delay;
    return r;
  });
}

bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// How often a line appears in the sidecar's standard error.
std::size_t count_in_stderr(const Sidecar& s, const std::string& needle) {
  const std::string text = s.stderr_text();
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Sends no Authorization header, so it suits only sidecars whose admin endpoints are open.
bool job_idle(Client& c) {
  return c.get("/admin/annotation-status").json()["running"] == false;
}

// Leaves a stored genome behind in `home`. The sidecar is local to this function, so it is gone
// before the caller starts another on the same folder. A failed assertion here ends only this
// function, not the calling test.
void import_then_stop(const std::filesystem::path& home, const std::string& text) {
  Sidecar s({.home = home});
  auto r = Client(s.base_url()).upload("/upload/genome", file(text));
  ASSERT_EQ(r.status, 200) << r.body;
}

// Three starts around the limit: exactly 5.0 % must not trigger a job, 4.9 % must, and the
// reference genome is far above it.
TEST(Annotation, StartUpCheckHonoursTheFivePercentLine) {
  StandinServer ucsc;
  serve_table(ucsc);
  {
    TempDir home;
    import_then_stop(home.path(), export_with(50, 1000));  // 5.0 %
    // With the table file in place nothing is fetched at start, and the index loads when needed.
    std::ofstream(home.path() / ".kesto" / "refGene_hg19.txt.gz", std::ios::binary)
        << refgene_table();
    Sidecar s({.env = refgene_env(ucsc), .home = home.path()});
    ASSERT_TRUE(s.wait_for_stderr("annotation.not_needed", std::chrono::seconds(10)))
        << s.stderr_text();
    // The missing line proves something only because the wait above has already seen the decision
    // in the log.
    EXPECT_EQ(s.stderr_text().find("triggering"), std::string::npos) << s.stderr_text();
    auto status = Client(s.base_url()).get("/admin/annotation-status").json();
    EXPECT_EQ(status["pct_annotated"], 5.0);
    // The table file is on disk but has not been read: a start that needs no annotation leaves the
    // index unloaded.
    EXPECT_EQ(status["refgene_loaded"], false);
    EXPECT_EQ(ucsc.requests().size(), 0u);
  }
  {
    TempDir home;
    import_then_stop(home.path(), export_with(49, 1000));  // 4.9 %
    Sidecar s({.env = refgene_env(ucsc), .home = home.path()});
    ASSERT_TRUE(
        s.wait_for_stderr("Gene annotation coverage 4.9% — triggering background re-annotation",
                          std::chrono::seconds(10)));
    ASSERT_TRUE(s.wait_for_stderr("Re-annotation complete: ", std::chrono::seconds(30)))
        << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("Starting bulk gene re-annotation (5 genes loaded)"),
              std::string::npos);
    auto status = Client(s.base_url()).get("/admin/annotation-status").json();
    EXPECT_EQ(status["total_variants"], 1000);
    // The 49 markers in APOE and the 951 on chromosome 5 add up to the 1000 imported, so no
    // variant is left without a verdict.
    EXPECT_EQ(status["annotated"], 49);
    EXPECT_EQ(status["intergenic"], 951) << "every variant outside all transcripts";
    EXPECT_EQ(status["refgene_loaded"], true);
    EXPECT_EQ(status["gene_count"], 5);  // ALTONLY counts too
    EXPECT_TRUE(std::filesystem::exists(s.data_dir() / "refGene_hg19.txt.gz"));
  }
  {
    TempDir home;
    Sidecar first({.home = home.path()});
    ASSERT_EQ(Client(first.base_url()).post("/upload/reference", "").status, 200);
    // `first` stays in scope until the block ends, so it has to be stopped by hand before a second
    // sidecar opens the same home.
    first.stop();
    Sidecar s({.env = refgene_env(ucsc), .home = home.path()});
    ASSERT_TRUE(s.wait_for_stderr("annotation.not_needed", std::chrono::seconds(10)))
        << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find("triggering"), std::string::npos)
        << "99 of 108 rows have a gene";
  }
}

// The table request fails at start, again for the import's job and again for the first admin
// trigger; only then is `broken` cleared and a job allowed to succeed.
TEST(Annotation, AdminTriggerRefusesASecondJobAndRecoversFromAFailure) {
  StandinServer ucsc;
  std::atomic<bool> broken{true};
  ucsc.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [&](const RecordedRequest&) {
    if (broken) return StandinResponse::text("unavailable", 503);
    StandinResponse r;
    r.body = refgene_table();
    // Holds the successful job open for 1.5 s, so that the second trigger arrives while it is
    // still running.
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  Sidecar s({.env = refgene_env(ucsc)});
  Client c(s.base_url());
  ASSERT_TRUE(s.wait_for_stderr("gene_table.unavailable", std::chrono::seconds(20)))
      << s.stderr_text();
  ASSERT_EQ(c.upload("/upload/genome", file(export_with(10, 100))).status, 200);
  // The import was parsed without the index, so a job of its own tries the table again and fails.
  ASSERT_TRUE(s.wait_for_stderr("Gene annotation failed", std::chrono::seconds(20)));
  // The import's job must be over before the trigger below, which would otherwise be refused as a
  // second job.
  ASSERT_TRUE(wait_for([&] { return job_idle(c); }));
  auto empty = c.get("/admin/annotation-status").json();
  EXPECT_EQ(empty["refgene_loaded"], false);
  EXPECT_EQ(empty["gene_count"], 0);

  auto failing = c.post("/admin/annotate", "").json();
  // The answer reports only that the job has started; its failure shows up later in the log.
  EXPECT_EQ(failing["ok"], true);
  EXPECT_EQ(failing["message"], "Annotation started in background — poll /admin/annotation-status");
  // Waits for the second occurrence, since the line from the import's job is already there and a
  // plain search would succeed at once.
  ASSERT_TRUE(wait_for([&] { return count_in_stderr(s, "Gene annotation failed") == 2; }));
  EXPECT_FALSE(std::filesystem::exists(s.data_dir() / "refGene_hg19.txt.gz"));
  EXPECT_EQ(c.get("/admin/annotation-status").json()["refgene_loaded"], false);

  broken = false;
  // The POST is repeated because the failure may be logged shortly before the running flag is
  // cleared. The first accepted POST also starts the job that the next request runs into.
  ASSERT_TRUE(wait_for([&] { return c.post("/admin/annotate", "").json()["ok"] == true; }))
      << "the flag is cleared after a failure";
  auto second = c.post("/admin/annotate", "").json();
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(second["message"], "Annotation already in progress");
  ASSERT_TRUE(s.wait_for_stderr("Re-annotation complete", std::chrono::seconds(30)));
  EXPECT_EQ(c.get("/admin/annotation-status").json()["annotated"], 10);
}

// With hosted identity configured, the admin endpoints ask for the admin token: a request without
// it gets 401. When no admin token is configured, they answer 503 whatever the request carries.
TEST(Annotation, AdminGateUnderHostedIdentity) {
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", "x"}, {"KESTO_ADMIN_TOKEN", "admin-secret"}}});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/admin/annotation-status").status, 401);
  EXPECT_EQ(c.get("/admin/annotation-status").json()["detail"], "Admin token required");
  EXPECT_EQ(c.get("/admin/annotation-status", {{"Authorization", "Bearer admin-secret"}}).status,
            200);
  Sidecar closed({.env = {{"SUPABASE_JWT_SECRET", "x"}}});
  auto r =
      Client(closed.base_url()).post("/admin/annotate", "", {{"Authorization", "Bearer anything"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["detail"], "admin_not_configured");
}

// Changes the stored row behind the service's back, so call it only while no sidecar runs on that
// database. An UPDATE that matches no row also returns SQLITE_OK, so the rsid must exist.
void set_gene_in_file(const std::filesystem::path& db, const std::string& rsid,
                      const std::string& gene) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  std::string sql = "UPDATE variant SET gene = '" + gene + "' WHERE rsid = '" + rsid + "'";
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// Three sidecars run one after the other on the same home: without a table, with the table
// arriving by download, and with the table file already there. Each relies on the state the one
// before it left.
TEST(Genes, ListAndDetail) {
  StandinServer ucsc;
  serve_table(ucsc);
  TempDir home;
  // Markers in APOE, in TWOCHR on chromosomes 3 and 4, and in KLOTHO (a region of the fallback
  // list that the table does not have).
  std::string extra =
      "rs9001\t3\t6000\tAA\nrs9002\t4\t6000\tCC\nrs9003\t13\t33600000\tGG\nrs9004\t13\t33600100\tGT"
      "\n";
  {
    // No table to be had: the genes come from the fallback list, and the list still answers.
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    ASSERT_EQ(c.upload("/upload/genome", file(export_with(3, 5, extra))).status, 200);
    ASSERT_TRUE(s.wait_for_stderr("Gene annotation failed", std::chrono::seconds(20)));
    auto genes = c.get("/genes").json();
    auto klotho = std::find_if(genes.begin(), genes.end(),
                               [](const Json& g) { return g["gene"] == "KLOTHO"; });
    ASSERT_NE(klotho, genes.end()) << genes.dump();
    // The fallback list supplies the gene's name without a transcript start, so the field stays 0.
    EXPECT_EQ((*klotho)["tx_start"], 0);
    EXPECT_EQ((*klotho)["variant_count"], 2);
    // Unlike the list, the detail needs the table's transcripts, so it answers 503 here.
    auto unavailable = c.get("/genes/APOE");
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_TRUE(unavailable.json()["detail"].get<std::string>().starts_with(
        "The reference gene table could not be loaded ("))
        << unavailable.body;
  }
  {
    // The table arrives at the next start, and the genes of the stored genome are put right by
    // themselves.
    Sidecar s({.env = refgene_env(ucsc), .home = home.path()});
    Client c(s.base_url());
    // Five of the nine stored variants already have a gene, about 56 %, so low coverage cannot be
    // what starts this run; the names taken from the fallback list are replaced all the same.
    ASSERT_TRUE(s.wait_for_stderr("Re-annotation complete", std::chrono::seconds(30)))
        << s.stderr_text();
    EXPECT_EQ(ucsc.requests().size(), 1u);
    // The table does not have KLOTHO, so once the index is loaded the name from the fallback list
    // is unknown.
    auto missing = c.get("/genes/KLOTHO");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["detail"], "Gene 'KLOTHO' not found in refGene index");
  }
  set_gene_in_file(home.path() / ".kesto" / "db.sqlite", "rs1000",
                   "apoe");  // lower case on one row
  StandinServer unused;
  serve_table(unused);
  Sidecar s({.env = refgene_env(unused), .home = home.path()});
  Client c(s.base_url());
  auto genes = c.get("/genes").json();
  EXPECT_EQ(unused.requests().size(), 0u) << "the table file is there: no download";
  std::vector<std::string> listed;
  for (const auto& g : genes)
    listed.push_back(g["gene"].get<std::string>() + "@" + g["chrom"].get<std::string>());
  // Entries are ordered by gene, then chromosome. KLOTHO went with the re-annotation, and genes of
  // the table without a stored variant are left out.
  EXPECT_EQ(listed, (std::vector<std::string>{"APOE@19", "TWOCHR@3", "TWOCHR@4"}));
  // The count covers rs1000, now stored in lower case, together with rs1001 and rs1002.
  EXPECT_EQ(genes[0]["variant_count"], 3) << "apoe and APOE are one gene";
  EXPECT_EQ(genes[0]["tx_start"], 45409000);

  // The segment decodes to "apoe" with a space on either side; both the spaces and the case must
  // be ignored.
  auto detail = c.get("/genes/%20apoe%20");
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = detail.json();
  EXPECT_EQ(d["gene"], "APOE");
  EXPECT_EQ(d["chrom"], "19");
  EXPECT_EQ(d["strand"], "+");
  EXPECT_EQ(d["tx_start"], 45409000);
  EXPECT_EQ(d["tx_end"], 45413000);
  EXPECT_EQ(d["transcript_count"], 2);
  ASSERT_EQ(d["variants"].size(), 3u);
  EXPECT_EQ(d["variants"][0]["rsid"], "rs1000");
  EXPECT_EQ(d["variants"][0]["has_snpedia"], false);
  // The two flags are not opposites: here neither a page nor its absence is on record.
  EXPECT_EQ(d["variants"][0]["snpedia_absent"], false);
  std::vector<std::string> tags;
  for (const auto& t : d["tags"]) tags.push_back(t["slug"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"cardiovascular-risk", "cognitive-function",
                                            "lipid-metabolism", "longevity"}));
  EXPECT_EQ(c.get("/genes/APOE").json(), d) << "the path segment's case does not matter";
  auto maoa = c.get("/genes/maoa").json();
  EXPECT_TRUE(maoa["variants"].empty())
      << "a gene of the index without the user's variants is no error";
}

TEST(Genes, FailedIndexLoadIsSaidAndTheNextRequestTriesAgain) {
  StandinServer ucsc;
  std::atomic<int> calls{0};
  ucsc.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [&](const RecordedRequest&) {
    // Calls 1 and 2 fail, the fetch at start and the first gene request; call 3 succeeds.
    if (++calls <= 2) return StandinResponse::text("down", 500);
    StandinResponse r;
    r.body = refgene_table();
    return r;
  });
  Sidecar s({.env = refgene_env(ucsc)});
  Client c(s.base_url());
  // The fetch at start is the first call.
  ASSERT_TRUE(s.wait_for_stderr("gene_table.unavailable", std::chrono::seconds(20)))
      << s.stderr_text();
  auto failed = c.get("/genes/APOE");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.json()["detail"],
            "The reference gene table could not be loaded (refGene download failed: HTTP status "
            "500). KESTO tries "
            "again on your next request.");
  EXPECT_EQ(c.get("/genes/APOE").status, 200);
  // Exactly three calls: a failed load is not retried within its request, and the failure is not
  // remembered for the next one.
  EXPECT_EQ(calls.load(), 3);
}

// The first session: the table is fetched at start, an import made while it is still on its way
// names genes from the fallback list, and the job puts them right by itself once the table is in.
TEST(Genes, TableFetchedAtStartAndAnImportMadeBeforeItIsAnnotatedByItself) {
  StandinServer ucsc;
  // The table is held back until the import has been answered.
  std::atomic<bool> imported{false};
  ucsc.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [&](const RecordedRequest&) {
    for (int i = 0; i < 1000 && !imported; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    StandinResponse r;
    r.body = refgene_table();
    return r;
  });
  Sidecar s({.env = refgene_env(ucsc)});
  Client c(s.base_url());
  // From here on the download is under way and its reply is held back, which makes the "during"
  // values below certain rather than a matter of timing.
  ASSERT_TRUE(wait_for([&] { return ucsc.requests().size() == 1; })) << s.stderr_text();
  auto during = c.get("/summary").json()["annotation"];
  EXPECT_EQ(during["refgene_loaded"], false);
  EXPECT_EQ(during["updating"], true);
  EXPECT_EQ(during["generation"], 0);
  // rs9001 lies in TWOCHR, a gene the fallback list does not know.
  ASSERT_EQ(c.upload("/upload/genome", file(export_with(3, 5, "rs9001\t3\t6000\tAA\n"))).status,
            200);
  // The list answers at once while the table is on its way, with the genes of the built-in list.
  std::vector<std::string> before;
  for (const auto& g : c.get("/genes").json()) before.push_back(g["gene"]);
  // TWOCHR is missing although rs9001 lies in it, because only the fallback list has been
  // consulted so far.
  EXPECT_EQ(before, (std::vector<std::string>{"APOE"}));
  imported = true;
  ASSERT_TRUE(s.wait_for_stderr("Re-annotation complete", std::chrono::seconds(30)))
      << s.stderr_text();
  // The completion line may be logged before the status changes, so the flag is polled.
  ASSERT_TRUE(
      wait_for([&] { return c.get("/summary").json()["annotation"]["updating"] == false; }));
  auto after = c.get("/summary").json()["annotation"];
  EXPECT_EQ(after["refgene_loaded"], true);
  // The finished re-annotation raises the generation from 0 to 1, which lets a reader of the
  // summary notice that gene names have changed.
  EXPECT_EQ(after["generation"], 1);
  std::vector<std::string> listed;
  for (const auto& g : c.get("/genes").json()) listed.push_back(g["gene"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"APOE", "TWOCHR"}));
  EXPECT_EQ(ucsc.requests().size(), 1u) << "one download for the fetch and the job";
}

}  // namespace
}  // namespace kesto::testing
