// Genome import, variant browsing, tags and the summary against the real sidecar.
#include <algorithm>

#include <gtest/gtest.h>

#include "client.h"
#include "genome_gen.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// Counts the lines that do not start with '#', which the tests take as the number of variants an
// export should yield. "# c\nrs1\nrs2\n" gives 2: the final newline adds no extra line, and a last
// line without one still counts. Blank lines count too, and so does a column header without '#',
// so callers must subtract it.
std::size_t data_lines(const std::string& text) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (text[start] != '#') ++n;
    // Needed for text that does not end in a newline: npos + 1 wraps to 0, so without the break
    // the scan would start again at the top and never finish.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return n;
}

// Both strings are taken by value and moved into the upload, so a caller passing a named string
// keeps its own copy. The size test relies on this when it extends at_limit and sends it again.
Upload file(std::string name, std::string data) {
  Upload u;
  u.filename = std::move(name);
  u.data = std::move(data);
  return u;
}

TEST(Genome, ImportBothFormatsAndBrowse) {
  Sidecar s;
  Client c(s.base_url());
  // Before any import the summary still answers in full: the genome is null, but the counts are 0
  // and an empty object rather than null, so a reader needs no special case for them.
  auto empty = c.get("/summary").json();
  EXPECT_TRUE(empty["genome"].is_null());
  EXPECT_EQ(empty["variant_count"], 0);
  EXPECT_EQ(empty["by_chrom"], Json::object());
  EXPECT_EQ(empty["provider"], "local");
  EXPECT_EQ(empty["model"], "qwen2.5:7b");
  EXPECT_EQ(empty["provider_available"], true);
  EXPECT_EQ(empty["providers"].size(), 5u);
  EXPECT_EQ(empty["providers"][4], Json::parse(R"({"name":"local","available":true})"));

  // The expected count comes from the generated text, not from the 20000 asked for. The equality
  // below therefore holds only if every data line is inserted, with none skipped or merged.
  std::string export_text = generate_export({.markers = 20000, .seed = 3});
  auto up = c.upload("/upload/genome", file("genome_v5_Full.txt", export_text));
  ASSERT_EQ(up.status, 200) << up.body;
  auto result = up.json();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["filename"], "genome_v5_Full.txt");
  EXPECT_EQ(result["source"], "23andme");
  EXPECT_EQ(result["variants_inserted"], data_lines(export_text));
  EXPECT_TRUE(result["elapsed_ms"].is_number_integer());
  // The log comes from another process and may arrive after the HTTP answer, so the test waits for
  // it instead of reading it at once.
  EXPECT_TRUE(s.wait_for_stderr("upload.complete", std::chrono::seconds(5)));

  auto summary = c.get("/summary").json();
  EXPECT_EQ(summary["variant_count"], data_lines(export_text));
  EXPECT_EQ(summary["genome"]["filename"], "genome_v5_Full.txt");
  EXPECT_EQ(summary["genome"]["source"], "23andme");
  // The per-chromosome counts must add up to the total, which would fail if a variant were left
  // out of the grouping or counted twice.
  std::int64_t total = 0;
  for (const auto& [chrom, n] : summary["by_chrom"].items()) total += n.get<std::int64_t>();
  EXPECT_EQ(total, summary["variant_count"]);

  auto page = c.get("/variants?limit=3").json();
  EXPECT_EQ(page["limit"], 3);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_TRUE(page["chrom"].is_null());
  EXPECT_TRUE(page["gene"].is_null());
  ASSERT_EQ(page["variants"].size(), 3u);
  const auto& first = page["variants"][0];
  EXPECT_EQ(first["chrom"], "1");
  // Comparing vectors checks the order of the fields as well as their names, so adding, dropping
  // or moving a field in the listing fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rsid", "chrom", "position", "genotype", "gene",
                                            "magnitude", "repute", "freq", "freq_pop"}));
  EXPECT_LE(page["variants"][0]["position"], page["variants"][1]["position"]);

  // A second upload (AncestryDNA) replaces the first as a whole.
  std::string ancestry =
      generate_export({.layout = ExportLayout::ancestry_dna, .markers = 3000, .seed = 4});
  auto second = c.upload("/upload/genome", file("AncestryDNA.txt", ancestry));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["source"], "ancestrydna");
  EXPECT_EQ(c.get("/summary").json()["variant_count"], data_lines(ancestry) - 1)
      << "minus the column header";
  // The identifier comes from the page fetched before the second upload, so a 404 shows that the
  // old rows are gone. This holds only while the second export does not contain the same marker;
  // keep that in mind when changing seeds or marker counts.
  auto old_rsid = first["rsid"].get<std::string>();
  EXPECT_EQ(c.get("/variants/" + old_rsid).status, 404);
}

TEST(Genome, UploadRulesAndAnswers) {
  Sidecar s;
  Client c(s.base_url());
  const std::string valid = "# comment\nrs1\t1\t100\tAG\nrs2\tX\t200\t--\n";

  // The filename carries a marker identifier and a genotype on purpose, and its extension is
  // unexpected, so that the warning that logs the name has something to redact.
  auto csv = c.upload("/upload/genome", file("my rs12345 (A;G) genome.csv", valid));
  EXPECT_EQ(csv.status, 200) << "the extension never rejects a file";
  // An assertion, because the log is read next: on a log without this line, the two checks that
  // something is absent would pass without proving anything.
  ASSERT_TRUE(s.wait_for_stderr("upload.bad_extension", std::chrono::seconds(5)));
  std::string log = s.stderr_text();
  EXPECT_NE(log.find("my rs[REDACTED] ([REDACTED]) genome.csv"), std::string::npos) << log;
  EXPECT_EQ(log.find("rs12345"), std::string::npos) << "marker identifiers never reach the log";
  EXPECT_EQ(log.find("(A;G)"), std::string::npos);

  // The two places that report the name differ: the upload answer returns it as sent, while the
  // summary shows the fallback name stored with the genome.
  auto unnamed = c.upload("/upload/genome", file("", valid));
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(unnamed.json()["filename"], "");
  EXPECT_EQ(c.get("/summary").json()["genome"]["filename"], "unknown.txt");

  // The bytes e9, ff and fe do not form valid UTF-8 here. They sit in the comment line only, so
  // the one data line must still be imported. The space after \xe9 also ends the escape, which
  // would otherwise take in any hex digits that follow.
  std::string latin1 = "# Caf\xe9 export \xff\xfe\nrs7\t7\t700\tCT\n";
  auto invalid_utf8 = c.upload("/upload/genome", file("latin1.txt", latin1));
  ASSERT_EQ(invalid_utf8.status, 200) << invalid_utf8.body;
  EXPECT_EQ(invalid_utf8.json()["variants_inserted"], 1);

  auto nothing =
      c.upload("/upload/genome", file("notes.txt", "just some notes\nnothing genetic\n"));
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.json()["detail"],
            "no valid variants found — is this a raw-data file from 23andMe, AncestryDNA, "
            "MyHeritage, FamilyTreeDNA or LivingDNA, or a single-sample VCF?");

  // A request that is not a form fails with 422, unlike the 400 above for a file that arrived but
  // held no variants.
  auto missing_file = c.post("/upload/genome", "no form at all", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(missing_file.status, 422);
}

TEST(Genome, SizeLimitIsExactlyOneHundredMegabytes) {
  Sidecar s;
  Client c(s.base_url());
  const std::string head = "rs1\t1\t100\tAG\n";
  std::string at_limit = head;
  // The filler is one long comment line, so the file reaches the limit with a single variant. The
  // head is 13 bytes, so 104857600 - 13 - 1 = 104857586 '#' characters leave room for the final
  // newline.
  at_limit.append(104857600 - head.size() - 1, '#');
  at_limit.push_back('\n');
  ASSERT_EQ(at_limit.size(), 104857600u);
  auto ok = c.upload("/upload/genome", file("big.txt", at_limit));
  // Only the start of the body is printed on failure, to keep the test output readable.
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(ok.json()["variants_inserted"], 1);
  // One byte more, inside a comment, changes nothing but the size, so the 413 can only come from
  // the limit.
  at_limit.push_back('#');
  auto over = c.upload("/upload/genome", file("big.txt", at_limit));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["detail"], "file too large (>100MB)");
}

TEST(Genome, VariantQueryRules) {
  Sidecar s;
  Client c(s.base_url());
  // All counts below rest on the male reference genome and its 108 markers; a change to that
  // genome means changing them together.
  ASSERT_EQ(c.post("/upload/reference?sex=male", "").status, 200);
  for (const char* bad :
       {"/variants?limit=0", "/variants?limit=5001", "/variants?offset=-1", "/variants?limit=x",
        "/variants?annotated_only=perhaps", "/variants?sort=size"}) {
    // The limits 0 and 5001 lie just outside the accepted range; 5000 is accepted further down.
    EXPECT_EQ(c.get(bad).status, 422) << bad;
  }
  EXPECT_EQ(c.get("/variants?sort=size").json()["detail"],
            "sort must be 'position' or 'magnitude'");
  // The total counts every page of the filtered list.
  auto page = c.get("/variants?limit=10&offset=100").json();
  // The last page is short: 108 markers less an offset of 100 leave 8, although 10 were asked for.
  EXPECT_EQ(page["variants"].size(), 8u);
  EXPECT_EQ(page["total"], 108);
  EXPECT_EQ(page["sort"], "position");
  EXPECT_EQ(c.get("/variants?chrom=X&limit=1").json()["total"], 8);
  // The marker is found whatever the case of the query, and the answer repeats the query as it was
  // sent while the row keeps its stored spelling.
  auto one = c.get("/variants?rsid=RS429358").json();
  ASSERT_EQ(one["variants"].size(), 1u) << one.dump();
  EXPECT_EQ(one["variants"][0]["rsid"], "rs429358");
  EXPECT_EQ(one["total"], 1);
  EXPECT_EQ(one["rsid"], "RS429358");
  // Nothing of SNPedia is cached yet: no marker has a magnitude to rank by.
  auto ranked = c.get("/variants?sort=magnitude").json();
  EXPECT_TRUE(ranked["variants"].empty());
  EXPECT_EQ(ranked["total"], 0);
  EXPECT_EQ(c.get("/variants?limit=5000").status, 200);
  // Unlike rsid and gene, the chromosome filter is case-sensitive: a lower-case x is no error, it
  // just matches nothing.
  EXPECT_TRUE(c.get("/variants?chrom=x").json()["variants"].empty());
  auto x = c.get("/variants?chrom=X").json();
  EXPECT_EQ(x["variants"].size(), 8u);
  EXPECT_EQ(x["chrom"], "X");
  auto apoe = c.get("/variants?gene=apoe&annotated_only=true").json();
  EXPECT_EQ(apoe["variants"].size(), 2u) << "gene filters alone";
  EXPECT_EQ(apoe["gene"], "apoe");
  auto annotated = c.get("/variants?annotated_only=true&limit=500").json();
  EXPECT_EQ(annotated["variants"].size(), 99u);
  auto all = c.get("/variants?limit=500").json()["variants"];
  // The limit of 500 exceeds 108, so this is the whole list and the indexes counted from its end
  // below are fixed. It also guards those subtractions against wrapping on a short list.
  ASSERT_EQ(all.size(), 108u);
  EXPECT_EQ(all[0]["chrom"], "1");
  // text order: ..., 9, MT, X, Y — the six Y markers last, the eight X before, the three MT before
  EXPECT_EQ(all[all.size() - 6]["chrom"], "Y");
  // With 108 rows, Y fills 102 to 107, X 94 to 101 and MT 91 to 93. The indexes checked are 102,
  // 101, 94, 93 and 90, the edges of these blocks.
  EXPECT_EQ(all[all.size() - 7]["chrom"], "X");
  EXPECT_EQ(all[all.size() - 14]["chrom"], "X");
  EXPECT_EQ(all[all.size() - 15]["chrom"], "MT");
  EXPECT_EQ(all[all.size() - 18]["chrom"], "9");
}

TEST(Genome, ReferenceGenome) {
  Sidecar s;
  Client c(s.base_url());
  // Without a sex parameter the male genome is loaded.
  auto male = c.post("/upload/reference", "");
  ASSERT_EQ(male.status, 200);
  auto m = male.json();
  EXPECT_EQ(m["filename"], "reference_genome_male.txt");
  EXPECT_EQ(m["variants_inserted"], 108);
  EXPECT_FALSE(m.contains("source"));
  auto female = c.post("/upload/reference?sex=female", "").json();
  // Six fewer than the male genome, which matches its six Y markers.
  EXPECT_EQ(female["variants_inserted"], 102);
  auto summary = c.get("/summary").json();
  EXPECT_EQ(summary["genome"]["label"], "Reference");
  EXPECT_EQ(summary["genome"]["source"], "reference");
  // The value is case-sensitive, and a wrong one gives 400, not the 422 of the variant query
  // parameters.
  auto bad = c.post("/upload/reference?sex=Male", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"], "sex must be 'male' or 'female'");
}

TEST(Genome, VariantDetailWithSnpediaAndMergedTags) {
  // Declared before the sidecar, so it is destroyed after it and stays reachable for as long as
  // the sidecar runs.
  StandinServer wiki;
  wiki.on("GET", "/api.php", [](const RecordedRequest& r) {
    // Three cases are played: a failing service for Rs4680, a missing page for unknown titles, and
    // a real page for Rs429358. The sidecar must tell the first two apart.
    if (r.query_param("titles") == "Rs4680") return StandinResponse::text("busy", 503);
    if (r.query_param("titles") != "Rs429358") {
      return StandinResponse::json({{"query", {{"pages", {{"-1", {{"missing", ""}}}}}}}});
    }
    // The revisions need Json::array because a brace list of pairs that start with a string
    // becomes an object, not a list.
    Json page = {{"query",
                  {{"pages",
                    {{"1",
                      {{"title", "Rs429358"},
                       {"revisions", Json::array({{{"slots",
                                                    {{"main",
                                                      {{"*",
                                                        "{{Rsnum|gene=APOE|magnitude=3|repute=Bad}}"
                                                        "\nAn APOE marker."}}}}}}})}}}}}}}};
    return StandinResponse::json(page);
  });
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/api.php"}}});
  Client c(s.base_url());
  ASSERT_EQ(c.post("/upload/reference", "").status, 200);
  auto detail = c.get("/variants/RS429358");
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = detail.json();
  EXPECT_EQ(d["variant"]["rsid"], "rs429358");
  EXPECT_EQ(d["variant"]["genotype"], "CT");
  EXPECT_EQ(d["snpedia"]["magnitude"], 3.0);
  EXPECT_EQ(d["snpedia"]["summary"], "An APOE marker.");
  std::vector<std::string> slugs;
  for (const auto& t : d["tags"]) slugs.push_back(t["slug"]);
  // The marker and its gene carry the same four tags; each is listed once, by label.
  EXPECT_EQ(slugs, (std::vector<std::string>{"cardiovascular-risk", "cognitive-function",
                                             "lipid-metabolism", "longevity"}));
  EXPECT_EQ(wiki.requests().at(0).query_param("titles"), "Rs429358");

  // The listing now carries the cached entry.
  auto apoe = c.get("/variants?gene=APOE").json()["variants"];
  // Searched by identifier because the gene has two markers in this genome and their order is not
  // what is tested here.
  auto rs429358 =
      std::find_if(apoe.begin(), apoe.end(), [](const Json& v) { return v["rsid"] == "rs429358"; });
  ASSERT_NE(rs429358, apoe.end());
  EXPECT_EQ((*rs429358)["magnitude"], 3.0);

  auto none = c.get("/variants/rs7412").json();
  EXPECT_TRUE(none["snpedia"].is_null()) << "no page: null";
  EXPECT_EQ(none["snpedia_absent"], true) << "SNPedia has no page, and the answer says so";
  EXPECT_EQ(c.get("/variants/rs7412").json()["snpedia_absent"], true)
      << "the absence as cached, without asking SNPedia again";
  // Held in one variable so that begin and end belong to the same list. Two detail requests for
  // rs7412 must have led to a single wiki request.
  const auto asked = wiki.requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const auto& r) { return r.query_param("titles") == "Rs7412"; }),
            1);
  EXPECT_EQ(d["snpedia_absent"], false);
  // A look-up that failed is not an absence: nothing is recorded and the screen says it failed.
  auto failed = c.get("/variants/rs4680").json();
  // The entry is null for a failed look-up as well as for a missing page; snpedia_absent alone
  // separates the two.
  EXPECT_TRUE(failed["snpedia"].is_null());
  EXPECT_EQ(failed["snpedia_absent"], false);

  // The error repeats the identifier as the caller typed it, although the look-up itself ignores
  // case.
  auto missing = c.get("/variants/RS0000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "RS0000 not in user's genome");
}

TEST(Genome, TagEndpoints) {
  Sidecar s;
  Client c(s.base_url());
  auto tags = c.get("/tags").json();
  ASSERT_EQ(tags.size(), 25u);
  EXPECT_EQ(tags[0]["label"], "Antioxidant Capacity");
  auto lactase = std::find_if(tags.begin(), tags.end(),
                              [](const Json& t) { return t["slug"] == "lactase-persistence"; });
  // No genome is loaded yet, so these counts describe the catalogue and not the user's own
  // markers.
  EXPECT_EQ((*lactase)["gene_count"], 2);
  EXPECT_EQ((*lactase)["variant_count"], 2);
  // Slugs are matched with their case: "longevity" exists, "Longevity" does not.
  EXPECT_EQ(c.get("/tags/Longevity").status, 404);
  EXPECT_EQ(c.get("/tags/Longevity").json()["detail"], "Tag 'Longevity' not found");
  // A known tag without a genome is not an error: its genes are listed and its variants are empty
  // until the import below.
  auto empty = c.get("/tags/lactase-persistence").json();
  EXPECT_EQ(empty["genes"], Json::parse(R"(["LCT","MCM6"])"));
  EXPECT_TRUE(empty["variants"].empty());
  ASSERT_EQ(c.post("/upload/reference", "").status, 200);
  auto lp = c.get("/tags/lactase-persistence").json();
  ASSERT_EQ(lp["variants"].size(), 2u);
  EXPECT_EQ(lp["variants"][0]["rsid"], "rs4988235");
  EXPECT_EQ(lp["variants"][0]["source"], "direct");
}

TEST(Genome, HostedIdentityGuardsTheGenome) {
  // Both tokens are signed with the key the sidecar is given, and differ only in their audience,
  // so the refusal of the second can only be due to that claim.
  auto made = make_tokens({{"tokens",
                            {{"ok",
                              {{"alg", "HS256"},
                               {"secret", "hosted-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}},
                             {"wrong_aud",
                              {{"alg", "HS256"},
                               {"secret", "hosted-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "x"}}}}}}}});
  Sidecar s({.env = {{"SUPABASE_JWT_SECRET", "hosted-secret"}}});
  Client c(s.base_url());
  auto no_header = c.get("/variants");
  EXPECT_EQ(no_header.status, 401);
  EXPECT_EQ(no_header.json()["detail"], "Authorization header required");
  // Another authorization scheme is answered as if the header were missing.
  EXPECT_EQ(c.get("/variants", {{"Authorization", "Basic dXNlcjpwdw=="}}).json()["detail"],
            "Authorization header required");
  auto wrong = c.get(
      "/variants", {{"Authorization", "Bearer " + made["tokens"]["wrong_aud"].get<std::string>()}});
  EXPECT_EQ(wrong.status, 401);
  // rfind from position 0 is a prefix test; the reason after the prefix is left open.
  EXPECT_EQ(wrong.json()["detail"].get<std::string>().rfind("Invalid token: ", 0), 0u);
  HeaderList auth = {{"Authorization", "Bearer " + made["tokens"]["ok"].get<std::string>()}};
  EXPECT_EQ(c.get("/variants", auth).status, 200);
  // The token is good and the file small and well formed, so the 403 comes from the hosted mode
  // and not from the caller or the content.
  auto up = c.upload("/upload/genome", file("g.txt", "rs1\t1\t1\tAA\n"), auth);
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.json()["detail"], "upload_desktop_only");
  ASSERT_EQ(c.post("/upload/reference", "", auth).status, 200) << "the reference genome is allowed";
  EXPECT_EQ(c.get("/summary", auth).json()["variant_count"], 108);
  EXPECT_EQ(c.get("/tags").status, 200) << "the catalogue needs no identity";
}

// No signing key is set here, so the header is not checked at all; with one, as in the test above,
// a bad token gives 401.
TEST(Genome, LocalModeIgnoresGarbageCredentials) {
  Sidecar s;
  Client c(s.base_url());
  EXPECT_EQ(c.get("/variants", {{"Authorization", "Bearer garbage"}}).status, 200);
}

}  // namespace
}  // namespace kesto::testing
