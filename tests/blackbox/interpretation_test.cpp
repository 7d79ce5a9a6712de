// What the product says about the user's genotypes, against the real sidecar: SNPedia's marker and
// genotype pages read as SNPedia writes them (the stand-in speaks MediaWiki's reply shape and
// SNPedia's Rsnum and Genotype templates), the user's alleles turned to each source's strand, and
// the ClinVar allele the user carries. Every marker, page and ClinVar record here is a made-up
// test fixture, not SNPedia's or ClinVar's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "chat_model.h"
#include "client.h"
#include "eutils.h"
#include "sidecar.h"
#include "snpedia_wiki.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

using standins::ChatModelStandin;
using standins::EutilsStandin;
using standins::RecordedRequest;
using standins::SnpediaStandin;

// Builds a marker page as one Rsnum template. Genotype titles become numbered parameters starting
// at geno1, in the order given, and the tests expect the pages to be asked for in that same order.
// The `extra` text lands before the closing braces, so it is read as further parameters, while
// text a caller appends to the result stands outside the template, as the short
// {{Genotype|C|T|...}} rows do.
std::string rsnum(const std::string& id, const std::string& gene, const std::string& orientation,
                  const std::vector<std::string>& genos, const std::string& extra = "") {
  // The position is the id itself, which agrees with the positions in EXPORT: rs900001 sits at
  // 900001.
  std::string page = "{{Rsnum\n|rsid=" + id + "\n|Gene=" + gene +
                     "\n|Chromosome=1\n|position=" + id + "\n|Orientation=" + orientation +
                     "\n|StabilizedOrientation=" + orientation + "\n|GMAF=0.2\n";
  for (std::size_t i = 0; i < genos.size(); ++i)
    page += "|geno" + std::to_string(i + 1) + "=" + genos[i] + "\n";
  page += extra + "}}\nTest fixture: a made-up marker, not SNPedia's text.\n";
  return page;
}

// Builds one genotype page. The summary carries wiki markup on purpose, quotes for italics and a
// [[link]], so that a test can check it comes out as plain text. An empty `a2` makes a one-allele
// page, as for the Y marker.
std::string genotype_page(const std::string& id, const std::string& a1, const std::string& a2,
                          const std::string& magnitude, const std::string& repute) {
  return "{{Genotype\n|rsid=" + id + "\n|allele1=" + a1 + "\n|allele2=" + a2 +
         "\n|magnitude=" + magnitude + "\n|repute=" + repute +
         "\n|summary=test fixture: made-up text for ''" + a1 + ";" + a2 + "'' of [[rs" + id +
         "]]\n}}\nTest fixture.\n";
}

// The fixture wiki: a minus marker, an A/T marker on minus, a plus marker, a marker without
// genotype titles, a hemizygous (Y) marker and a marker the user has no call for.
void fill_wiki(SnpediaStandin& wiki) {
  // Minus: genotype rows on the marker page in the templates' short form too.
  wiki.page("Rs900001",
            rsnum("900001", "TESTA", "minus", {"(C;C)", "(C;T)", "(T;T)"}) +
                "{{Genotype|C|T|freq=0.42|nhgri_freq=0.4}}\n{{Genotype|T|T|freq=0.10}}\n"
                "{{Genotype|C|C|freq=0.48}}\n");
  // The user's GA on the plus strand complements to C;T here, so 2.5 is the right magnitude. The
  // three pages differ in magnitude, so that picking the wrong one shows up as a wrong number.
  wiki.page("Rs900001(C;C)", genotype_page("900001", "C", "C", "0", "Good"));
  wiki.page("Rs900001(C;T)", genotype_page("900001", "C", "T", "2.5", "Bad"));
  wiki.page("Rs900001(T;T)", genotype_page("900001", "T", "T", "3.5", "Bad"));
  // A/T on minus: a comparison as is would pick the (A;A) page for a user who has T;T on
  // SNPedia's strand.
  wiki.page("Rs900002", rsnum("900002", "TESTB", "Minus", {"(A;A)", "(A;T)", "(T;T)"}));
  // The wrong choice would give magnitude 0 and a good repute, the right one (T;T) gives 3 and a
  // bad repute.
  wiki.page("Rs900002(A;A)", genotype_page("900002", "A", "A", "0", "Good"));
  wiki.page("Rs900002(A;T)", genotype_page("900002", "A", "T", "1", "Bad"));
  wiki.page("Rs900002(T;T)", genotype_page("900002", "T", "T", "3", "Bad"));
  wiki.page("Rs900003", rsnum("900003", "TESTC", "plus", {"(C;C)", "(C;T)", "(T;T)"}));
  wiki.page("Rs900003(C;C)", genotype_page("900003", "C", "C", "0", ""));
  // The repute is in lower case here and capitalised on other pages, while the answers are
  // expected in lower case for both.
  wiki.page("Rs900003(C;T)", genotype_page("900003", "C", "T", "1.5", "good"));
  // (T;T) is listed but SNPedia has no page for it.
  wiki.page("Rs900004", "{{Rsnum|rsid=900004|Gene=TESTD|Magnitude=2|Repute=Bad}}\nTest fixture.");
  // One call on the Y chromosome has one allele, so the titles hold a single letter and the pages
  // leave allele2 empty.
  wiki.page("Rs900005", rsnum("900005", "TESTY", "plus", {"(A)", "(G)"}));
  wiki.page("Rs900005(A)", genotype_page("900005", "A", "", "0.5", "Good"));
  wiki.page("Rs900005(G)", genotype_page("900005", "G", "", "2", "Bad"));
  // The export has "--" for this marker. Its pages and its frequency row carry values all the
  // same, so a no-call wrongly matched to one of them would show in the listing.
  wiki.page("Rs900006",
            rsnum("900006", "TESTE", "minus", {"(C;C)", "(C;T)"}) + "{{Genotype|C|T|freq=0.3}}\n");
  wiki.page("Rs900006(C;C)", genotype_page("900006", "C", "C", "1", "Good"));
  wiki.page("Rs900006(C;T)", genotype_page("900006", "C", "T", "2", "Bad"));
}

// Plus-strand calls as a 23andMe export writes them.
const char* EXPORT =
    "# rsid\tchromosome\tposition\tgenotype\n"
    "rs900001\t1\t900001\tGA\n"
    "rs900002\t1\t900002\tAA\n"
    "rs900003\t1\t900003\tCT\n"
    "rs900004\t1\t900004\tGG\n"
    "rs900006\t1\t900006\t--\n"
    "rs900005\tY\t900005\tA\n";

struct World {
  SnpediaStandin wiki;
  EutilsStandin ncbi;
  ChatModelStandin model;
  std::unique_ptr<Sidecar> sidecar;
  std::unique_ptr<Client> client;

  explicit World(std::map<std::string, std::string> extra = {}) {
    fill_wiki(wiki);
    std::map<std::string, std::string> env = {{"KESTO_SNPEDIA_API_URL", wiki.api_url()},
                                              {"KESTO_EUTILS_BASE_URL", ncbi.base_url()},
                                              {"KESTO_LOCAL_BASE_URL", model.base_url()}};
    // Assignment, not insertion, so an entry in `extra` replaces the default of the same name.
    for (auto& [k, v] : extra) env[k] = v;
    sidecar = std::make_unique<Sidecar>(SidecarOptions{.env = env});
    client = std::make_unique<Client>(sidecar->base_url());
  }
  // Uploads a genome and needs a 200. A failed ASSERT leaves only this function, not the test that
  // called it, so the test goes on without a genome and reports follow-up failures.
  void import(const std::string& text = EXPORT) {
    Upload u;
    u.filename = "genome.txt";
    u.data = text;
    auto r = client->upload("/upload/genome", u);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Looks a marker up as the user's own. The first call for a marker makes the sidecar fetch its
  // SNPedia pages and later ones are answered from its cache, so tests that count requests depend
  // on the order of these calls. EXPECT is used because ASSERT needs a function that returns void.
  Json detail(const std::string& rsid) {
    auto r = client->get("/variants/" + rsid);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

// Gives one list of titles per wiki request, in the recorded order, so that a test can check both
// what was asked for and how it was grouped into requests.
std::vector<std::vector<std::string>> titles_asked(const SnpediaStandin& wiki) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : wiki.requests()) out.push_back(SnpediaStandin::titles_of(r));
  return out;
}

// Takes each marker through its first lookup and compares the user's alleles, the page chosen for
// them and the requests made. GA on a minus marker becomes C;T: each base is complemented, G to C
// and A to T, and the pair is in alphabetical order.
TEST(Interpretation, TheUsersGenotypeOnSnpediasStrandAndItsPage) {
  World w;
  w.import();
  struct Case {
    const char* rsid;
    const char* alleles;
    bool flipped;
    const char* page;  // nullptr: no page for the user's genotype
    std::vector<std::string> genotype_titles;
  };
  // Both minus markers are flipped. For rs900002 only the strand tells the pages apart, since A;A
  // and T;T are both listed. For rs900004 there are no genotype titles, so no second request is
  // expected.
  const std::vector<Case> cases = {
      {"rs900001",
       "C;T",
       true,
       "Rs900001(C;T)",
       {"Rs900001(C;C)", "Rs900001(C;T)", "Rs900001(T;T)"}},
      {"rs900002",
       "T;T",
       true,
       "Rs900002(T;T)",
       {"Rs900002(A;A)", "Rs900002(A;T)", "Rs900002(T;T)"}},
      {"rs900003",
       "C;T",
       false,
       "Rs900003(C;T)",
       {"Rs900003(C;C)", "Rs900003(C;T)", "Rs900003(T;T)"}},
      {"rs900004", "G;G", false, nullptr, {}},
      {"rs900005", "A", false, "Rs900005(A)", {"Rs900005(A)", "Rs900005(G)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsid);
    // The count before the lookup is also the index of the first request the lookup makes. Each
    // marker must be new to the cache here, or no request would follow.
    const auto before = w.wiki.requests().size();
    auto d = w.detail(c.rsid);
    const auto& yours = d["snpedia_genotype"];
    ASSERT_TRUE(yours.is_object()) << d.dump();
    EXPECT_EQ(yours["alleles"], c.alleles);
    EXPECT_EQ(yours["flipped"], c.flipped);
    // Without a page the genotype object is still there with its alleles, and only its page is
    // null.
    if (c.page) {
      EXPECT_EQ(yours["page"]["title"], c.page);
      EXPECT_EQ(yours["page"]["alleles"], c.alleles);
    } else {
      EXPECT_TRUE(yours["page"].is_null());
    }
    // The marker page, then every genotype page it lists in one request — never only the user's.
    auto asked = titles_asked(w.wiki);
    ASSERT_EQ(asked.size(), before + (c.genotype_titles.empty() ? 1u : 2u));
    // Skips the lower-case r and puts a capital one in front, so "rs900001" becomes "Rs900001",
    // the form wiki titles have.
    EXPECT_EQ(asked[before], std::vector<std::string>{std::string("R") + (c.rsid + 1)});
    if (!c.genotype_titles.empty()) {
      EXPECT_EQ(asked[before + 1], c.genotype_titles);
    }
    EXPECT_TRUE(d["snpedia"]["genotype_pages"].is_array());
  }

  // The pages come in the order the marker lists them, so index 1 is (C;T). Compared with the
  // fixture, the magnitude has become a number, the repute is in lower case and the markup is gone
  // from the summary.
  auto minus = w.detail("rs900001")["snpedia"]["genotype_pages"];
  ASSERT_EQ(minus.size(), 3u);
  const Json expected = {{"title", "Rs900001(C;T)"},
                         {"alleles", "C;T"},
                         {"magnitude", 2.5},
                         {"repute", "bad"},
                         {"summary", "test fixture: made-up text for C;T of rs900001"},
                         {"url", w.wiki.server().base_url() + "/w/index.php/Rs900001(C;T)"}};
  EXPECT_EQ(minus[1], expected);
  EXPECT_EQ(w.detail("rs900003")["snpedia"]["genotype_pages"].size(), 2u)
      << "a listed genotype without a page is left out";

  // A no-call: no genotype, on any strand.
  auto nocall = w.detail("rs900006");
  // The marker's entry is known even though the user has no call, so the two must be told apart:
  // an object for the entry, null for the genotype.
  EXPECT_TRUE(nocall["snpedia"].is_object());
  EXPECT_TRUE(nocall["snpedia_genotype"].is_null());

  const auto requests = w.wiki.requests().size();
  w.detail("rs900001");
  EXPECT_EQ(w.wiki.requests().size(), requests) << "the entry and its genotype pages are cached";
  // The enrichment endpoint gives all three genotype pages for rs900002 too, not only the user's
  // T;T.
  auto entry = w.client->post_json("/enrich/snpedia", {{"rsid", "rs900002"}}).json();
  EXPECT_EQ(entry["genotype_pages"].size(), 3u);
  for (const auto& r : w.wiki.requests()) EXPECT_EQ(r.query_param("rvslots"), "main");
}

// The listing's magnitude, repute and frequency come from the genotype page and row that match the
// user, and from the marker page where there are no genotype pages.
TEST(Interpretation, TheListingReadsTheUsersGenotypePage) {
  World w;
  w.import();
  // These lookups fill the cache the listing reads. Without them the rows would have no SNPedia
  // values to show.
  for (const char* rsid : {"rs900001", "rs900002", "rs900003", "rs900004", "rs900005", "rs900006"})
    w.detail(rsid);
  std::map<std::string, Json> rows;
  // The reply is kept in a named variable because the loop walks a part of it. Iterating directly
  // over a member of the temporary would leave the loop with a dangling reference.
  const Json page = w.client->get("/variants?limit=50").json();
  for (const auto& v : page["variants"]) rows[v["rsid"]] = v;
  // The expected values are Json so that null can stand beside numbers and strings.
  struct Case {
    const char* rsid;
    Json magnitude;
    Json repute;
    Json freq;
  };
  const std::vector<Case> cases = {
      // The user's genotype page on SNPedia's strand; the frequency row matched on both alleles.
      {"rs900001", 2.5, "bad", 0.42},
      {"rs900002", 3.0, "bad", nullptr},
      {"rs900003", 1.5, "good", nullptr},
      // No genotype pages: the marker's own.
      {"rs900004", 2.0, "bad", nullptr},
      {"rs900005", 0.5, "good", nullptr},
      // A no-call has no genotype page and no frequency row.
      {"rs900006", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsid);
    // `at` throws if the listing left a marker out, where `[]` would quietly add an empty row, and
    // that would pass for the no-call's nulls.
    const auto& row = rows.at(c.rsid);
    EXPECT_EQ(row["magnitude"], c.magnitude);
    EXPECT_EQ(row["repute"], c.repute);
    EXPECT_EQ(row["freq"], c.freq);
  }
  EXPECT_EQ(rows.at("rs900001")["freq_pop"], Json({{"freq", 0.42}, {"nhgri_freq", 0.4}}));

  std::vector<std::string> ranked;
  const Json by_magnitude = w.client->get("/variants?sort=magnitude").json();
  for (const auto& v : by_magnitude["variants"]) ranked.push_back(v["rsid"]);
  // The magnitudes run 3, 2.5, 2, 1.5, 0.5. The no-call rs900006 has none and is left out of this
  // order altogether. The parentheses round the vector keep the commas in its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(ranked,
            (std::vector<std::string>{"rs900002", "rs900001", "rs900004", "rs900003", "rs900005"}));
}

// A failed fetch of genotype pages must not be cached as "there are none": the marker's entry is
// used meanwhile, and the next lookup tries again.
TEST(Interpretation, GenotypePagesThatFailAreAskedForAgain) {
  World w;
  w.import();
  // Only genotype titles have a parenthesis, so the marker page gets through and the request for
  // its genotypes fails.
  w.wiki.fail_when([](const std::vector<std::string>& titles) {
    return std::any_of(titles.begin(), titles.end(),
                       [](const std::string& t) { return t.find('(') != std::string::npos; });
  });
  auto first = w.detail("rs900001");
  EXPECT_EQ(first["snpedia"]["gene"], "TESTA") << "the marker's entry is kept";
  // The key is absent, not an empty array, which is how an answer shows that the pages are still
  // unknown.
  EXPECT_FALSE(first["snpedia"].contains("genotype_pages"));
  // The alleles need only the orientation from the marker page, so they are known without any
  // genotype page.
  EXPECT_EQ(first["snpedia_genotype"]["alleles"], "C;T");
  EXPECT_TRUE(first["snpedia_genotype"]["page"].is_null());
  EXPECT_EQ(w.wiki.requests().size(), 1u + 3u)
      << "the marker page, three attempts at its genotypes";
  // No row can have a magnitude yet: rs900001 is the one marker looked up, its own page states
  // none, and its genotype pages failed.
  EXPECT_EQ(w.client->get("/variants?limit=1").json()["variants"][0]["magnitude"], nullptr);

  w.wiki.fail_when(nullptr);
  auto again = w.detail("rs900001");
  EXPECT_EQ(again["snpedia"]["genotype_pages"].size(), 3u);
  EXPECT_EQ(again["snpedia_genotype"]["page"]["title"], "Rs900001(C;T)");
  // The second lookup costs two requests and the third, below, costs none: once the genotype pages
  // are in, the entry counts as complete.
  EXPECT_EQ(w.wiki.requests().size(), 4u + 2u);
  w.detail("rs900001");
  EXPECT_EQ(w.wiki.requests().size(), 6u);
}

// Made-up ClinVar summaries in esummary's shape (test fixtures, not ClinVar records).
Json clinvar(const std::string& title, const std::string& significance, const std::string& review,
             const std::vector<std::string>& spdis) {
  // Each SPDI becomes one entry of the variation set. More than one makes the record a haplotype,
  // which has no single ref and alt to compare with the user's alleles.
  Json set = Json::array();
  for (const auto& spdi : spdis)
    set.push_back({{"measure_id", "1"},
                   {"variation_xrefs", Json::array({{{"db_source", "dbSNP"}, {"db_id", "1"}}})},
                   {"variant_type", "single nucleotide variant"},
                   {"canonical_spdi", spdi}});
  return {{"uid", "x"},
          {"title", title},
          {"germline_classification",
           {{"description", significance},
            {"last_evaluated", "2020/01/01 00:00"},
            {"review_status", review},
            {"trait_set", Json::array({{{"trait_name", "test fixture condition"}}})}}},
          {"variation_set", set}};
}

// Registers records for two markers. SPDI positions count from 0, so 900000 means the position
// 900001 of the export. For the user's A;G the records cover a carried allele (A>G), an allele
// that does not fit the genotype (A>C) and a haplotype; for G;G, one that is not carried (G>A).
void fill_clinvar(EutilsStandin& ncbi) {
  ncbi.ids("clinvar", "rs900001[Variant ID]", {"800001", "800002", "800003"});
  ncbi.summary("clinvar", "800001",
               clinvar("test fixture A>G", "Pathogenic", "criteria provided, single submitter",
                       {"NC_000001.11:900000:A:G"}));
  ncbi.summary("clinvar", "800002",
               clinvar("test fixture A>C", "Likely pathogenic", "reviewed by expert panel",
                       {"NC_000001.11:900000:A:C"}));
  ncbi.summary("clinvar", "800003",
               clinvar("test fixture haplotype", "risk factor", "no assertion criteria provided",
                       {"NC_000001.11:900000:A:G", "NC_000001.11:900100:C:T"}));
  ncbi.ids("clinvar", "rs900004[Variant ID]", {"800004"});
  ncbi.summary(
      "clinvar", "800004",
      clinvar("test fixture G>A", "Pathogenic", "practice guideline", {"NC_000001.11:900003:G:A"}));
}

// Checks the copies the user carries and the star rating drawn from the review status. Zero copies
// and null differ: zero means the genotype fits the record and lacks its alt, null means no count
// can be given.
TEST(Interpretation, ClinVarRecordsSayWhetherTheUserCarriesTheirAllele) {
  World w;
  w.import();
  fill_clinvar(w.ncbi);
  // The id is asked for in capitals and must come back in lower case.
  auto r = w.client->get("/variants/RS900001/clinvar");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = r.json();
  EXPECT_EQ(answer["found"], true);
  EXPECT_EQ(answer["rsid"], "rs900001");
  EXPECT_EQ(answer["genotype"], "A;G");
  const auto& records = answer["variants"];
  ASSERT_EQ(records.size(), 3u);
  struct Case {
    Json review;
    int stars;
    Json ref;
    Json alt;
    Json copies;
  };
  // In the order of the ids registered for the marker. A;G holds one G, so the first record counts
  // 1.
  const std::vector<Case> cases = {
      {"criteria provided, single submitter", 1, "A", "G", 1},
      {"reviewed by expert panel", 3, "A", "C", nullptr},  // the user's G is neither A nor C
      {"no assertion criteria provided", 0, nullptr, nullptr, nullptr},  // a haplotype
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    EXPECT_EQ(records[i]["review_status"], cases[i].review);
    EXPECT_EQ(records[i]["stars"], cases[i].stars);
    EXPECT_EQ(records[i]["ref"], cases[i].ref);
    EXPECT_EQ(records[i]["alt"], cases[i].alt);
    EXPECT_EQ(records[i]["your_copies"], cases[i].copies);
  }
  auto none = w.client->get("/variants/rs900004/clinvar").json();
  EXPECT_EQ(none["variants"][0]["stars"], 4);
  EXPECT_EQ(none["variants"][0]["your_copies"], 0) << "G;G carries no A";
  // rs1 is not in the imported genome.
  EXPECT_EQ(w.client->get("/variants/rs1/clinvar").status, 404);

  // The enrichment endpoint gives the record fields, not the user's copies; both from the cache.
  const auto asked = w.ncbi.requests().size();
  auto enriched = w.client->post_json("/enrich/clinvar", {{"rsid", "rs900001"}}).json();
  EXPECT_EQ(enriched["variants"][0]["stars"], 1);
  EXPECT_EQ(enriched["variants"][0]["alt"], "G");
  EXPECT_FALSE(enriched["variants"][0].contains("your_copies"));
  EXPECT_EQ(w.ncbi.requests().size(), asked);
  // The user's genotype must not leave the service in a query to NCBI. Requests without an id
  // parameter count as empty and pass.
  for (const auto& q : w.ncbi.requests())
    EXPECT_EQ(q.query_param("id").value_or("").find("A;G"), std::string::npos);
}

// Runs one chat with scripted tool calls and reads what the sidecar sent to the model: the rules
// in the system prompt, and tool results that already name the user's genotype and copies, so that
// the model need not work out strands itself.
TEST(Interpretation, TheAssistantIsToldWhichRowIsTheUsers) {
  World w;
  w.import();
  fill_clinvar(w.ncbi);
  // The first scripted reply asks for three tools at once, and the last of these is for a marker
  // the wiki has no page for. The second reply ends the chat, hence two request bodies: the
  // question, then the same with the tool results.
  w.model.call_tools({{"call_1", "lookup_snpedia", {{"rsid", "rs900002"}}},
                      {"call_2", "clinvar_lookup", {{"rsid", "rs900004"}}},
                      {"call_3", "lookup_snpedia", {{"rsid", "rs999999"}}}});
  w.model.say({"Done."});
  Reply reply = w.client->post_json("/chat", {{"message", "What does my rs900002 mean?"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto bodies = w.model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string system = bodies[0]["messages"][0]["content"];
  EXPECT_NE(system.find("`your_genotype` (from `lookup_snpedia`) and `your_copies` (from "
                        "`clinvar_lookup`) decide what applies to the user."),
            std::string::npos);
  EXPECT_NE(system.find("when it is 0, say that the user does not carry that variant"),
            std::string::npos);
  // Keyed by call id, so the checks do not depend on the order of the results. Each result is JSON
  // held in a string and has to be parsed a second time.
  std::map<std::string, Json> results;
  for (const auto& m : bodies[1]["messages"])
    if (m["role"] == "tool")
      results[m["tool_call_id"]] = Json::parse(m["content"].get<std::string>());
  ASSERT_EQ(results.size(), 3u) << bodies[1].dump();
  const auto& yours = results["call_1"]["your_genotype"];
  EXPECT_EQ(yours["alleles"], "T;T");
  EXPECT_EQ(yours["flipped"], true);
  EXPECT_EQ(yours["page"]["title"], "Rs900002(T;T)");
  EXPECT_EQ(yours["page"]["magnitude"], 3.0);
  // The record's alt is A and the user has G;G.
  EXPECT_EQ(results["call_2"]["variants"][0]["your_copies"], 0);
  EXPECT_EQ(results["call_3"]["found"], false);
  EXPECT_FALSE(results["call_3"].contains("your_genotype"));
}

// Waits for the background fetch to finish a run (the summary says so), without a fixed sleep.
Json wait_for_prefetch(const Client& c, std::int64_t generation) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json state;
  while (std::chrono::steady_clock::now() < until) {
    state = c.get("/summary").json()["snpedia"];
    // Both conditions are needed: `updating` is also false before a run has begun, and the
    // generation alone does not say that the run is over. The first import on a fresh store is
    // waited for with 1, the second with 2.
    if (!state["updating"].get<bool>() && state["generation"].get<std::int64_t>() >= generation)
      return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Records a failure without ending the test and returns the last state seen, so the caller's own
  // checks still run.
  ADD_FAILURE() << "the SNPedia prefetch did not finish: " << state.dump();
  return state;
}

// Follows a background run from import to ranking: marker pages in batches first, then the
// genotype pages they list, and nothing again on a second import. No marker is opened by the user
// before the ranking is read, so its values can come only from the background run.
TEST(Interpretation, TheCataloguesPagesAreFetchedInTheBackgroundAfterAnImport) {
  SnpediaStandin wiki;
  // Two catalogue markers with made-up pages; SNPedia "has" no other.
  wiki.page("Rs429358", rsnum("429358", "APOE", "plus", {"(C;C)", "(C;T)", "(T;T)"}));
  // g[0] and g[2] are the letters on either side of the semicolon. Equal letters get magnitude 1
  // and C;T gets 3, so the user's CT has a number of its own.
  for (const char* g : {"C;C", "C;T", "T;T"})
    wiki.page(std::string("Rs429358(") + g + ")",
              genotype_page("429358", std::string(1, g[0]), std::string(1, g[2]),
                            g[0] == g[2] ? "1" : "3", "Bad"));
  wiki.page("Rs4680", rsnum("4680", "COMT", "minus", {"(A;A)", "(A;G)", "(G;G)"}));
  for (const char* g : {"A;A", "A;G", "G;G"})
    wiki.page(std::string("Rs4680(") + g + ")",
              genotype_page("4680", std::string(1, g[0]), std::string(1, g[2]), "2", "Good"));
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.api_url()},
                     {"KESTO_SNPEDIA_PREFETCH", "true"},
                     {"KESTO_SNPEDIA_PREFETCH_PAUSE_MS", "20"}}});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/summary").json()["snpedia"]["updating"], false);
  // Two markers of the catalogue and one outside it.
  Upload u{.filename = "genome.txt",
           .data = "rs429358\t19\t45411941\tCT\nrs4680\t22\t19951271\tCT\nrs1\t1\t5\tAA\n"};
  ASSERT_EQ(c.upload("/upload/genome", u).status, 200);
  auto state = wait_for_prefetch(c, 1);

  auto asked = titles_asked(wiki);
  std::set<std::string> markers;
  std::size_t i = 0;
  // Walks the leading requests for marker pages and stops at the first one that has a genotype
  // title. After the loop `i` is the index of that request, or the number of requests if there was
  // none.
  for (; i < asked.size() && asked[i][0].find('(') == std::string::npos; ++i) {
    // MediaWiki takes at most 50 titles in one query from an ordinary client.
    EXPECT_LE(asked[i].size(), 50u);
    markers.insert(asked[i].begin(), asked[i].end());
  }
  EXPECT_GE(markers.size(), 50u) << "the whole catalogue, the same for every genome";
  EXPECT_TRUE(markers.contains("Rs429358") && markers.contains("Rs4680"));
  EXPECT_FALSE(markers.contains("Rs1")) << "a marker outside the catalogue";
  EXPECT_EQ(state["total"], markers.size());
  // Markers without a page count as done too: the wiki has two of them, yet the run reaches its
  // total.
  EXPECT_EQ(state["done"], markers.size());
  // Then their genotype pages, every title of both markers together.
  ASSERT_EQ(asked.size(), i + 1);
  std::set<std::string> genotypes(asked[i].begin(), asked[i].end());
  EXPECT_EQ(genotypes, (std::set<std::string>{"Rs429358(C;C)", "Rs429358(C;T)", "Rs429358(T;T)",
                                              "Rs4680(A;A)", "Rs4680(A;G)", "Rs4680(G;G)"}));

  // The highlights and the ranking have them now, as looked up by this user.
  std::map<std::string, Json> ranked;
  const Json by_magnitude = c.get("/variants?sort=magnitude").json();
  for (const auto& v : by_magnitude["variants"]) ranked[v["rsid"]] = v;
  ASSERT_TRUE(ranked.contains("rs429358"));
  EXPECT_EQ(ranked["rs429358"]["magnitude"], 3.0);
  EXPECT_EQ(ranked["rs4680"]["magnitude"], 2.0) << "C;T on the file's strand is A;G on SNPedia's";
  EXPECT_EQ(ranked["rs4680"]["repute"], "good");

  // What the caches hold is not asked for again.
  const auto before = wiki.requests().size();
  // The second run still finishes and raises the generation, but asks for nothing, so the pages
  // SNPedia does not have are remembered as well as those it has.
  ASSERT_EQ(c.upload("/upload/genome", u).status, 200);
  wait_for_prefetch(c, 2);
  EXPECT_EQ(wiki.requests().size(), before);
  EXPECT_EQ(c.get("/variants/rs4680").json()["snpedia_genotype"]["page"]["title"], "Rs4680(A;G)");
  EXPECT_EQ(wiki.requests().size(), before);
}

// An encrypted store opened by its passphrase: the catalogue's pages are fetched then too.
TEST(Interpretation, ThePrefetchRunsAfterAnUnlockWithAGenome) {
  // Both sidecars use this home in turn. The inner block ends the first one, so the store is
  // closed and locked when the second opens it.
  TempDir home;
  {
    Sidecar s({.home = home.path()});  // no fetch: the pages come after the unlock below
    Client c(s.base_url());
    ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", "horse battery"}}).status,
              200);
    ASSERT_EQ(c.post("/upload/reference", "").status, 200);
  }
  SnpediaStandin wiki;
  wiki.page("Rs429358", rsnum("429358", "APOE", "plus", {"(C;C)", "(C;T)", "(T;T)"}));
  // Of the three genotypes the marker lists, only the reference genome's C;T has a page.
  wiki.page("Rs429358(C;T)", genotype_page("429358", "C", "T", "3", "Bad"));
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.api_url()},
                     {"KESTO_SNPEDIA_PREFETCH", "true"},
                     {"KESTO_SNPEDIA_PREFETCH_PAUSE_MS", "0"}},
             .home = home.path()});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
  EXPECT_TRUE(wiki.requests().empty()) << "nothing while the store is locked";
  // The unlock alone starts the run here, since this sidecar gets no import.
  ASSERT_EQ(c.post_json("/auth/unlock", {{"passphrase", "horse battery"}}).status, 200);
  wait_for_prefetch(c, 1);
  EXPECT_GE(wiki.requests().size(), 3u) << "the catalogue's pages and rs429358's genotype pages";
  const Json ranked = c.get("/variants?sort=magnitude").json();
  ASSERT_FALSE(ranked["variants"].empty());
  EXPECT_EQ(ranked["variants"][0]["rsid"], "rs429358");
  EXPECT_EQ(ranked["variants"][0]["magnitude"], 3.0) << "the reference genome's C;T page";
}

// The run must end early when the wiki fails instead of going through the rest of the catalogue,
// and must still be reported as finished.
TEST(Interpretation, ThePrefetchStopsWhenSnpediaCannotBeReached) {
  SnpediaStandin wiki;
  // Far more failures than the run can use up, so the wiki does not recover during the test.
  wiki.fail(1000, SnpediaStandin::Failure::status_503);
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.api_url()},
                     {"KESTO_SNPEDIA_PREFETCH", "true"},
                     {"KESTO_SNPEDIA_PREFETCH_PAUSE_MS", "0"}}});
  Client c(s.base_url());
  Upload u{.filename = "genome.txt", .data = "rs429358\t19\t45411941\tCT\n"};
  ASSERT_EQ(c.upload("/upload/genome", u).status, 200);
  // A stopped run raises the generation too, otherwise this wait would end only at its time limit.
  auto state = wait_for_prefetch(c, 1);
  EXPECT_EQ(wiki.requests().size(), 3u) << "one request's three attempts, then it waits";
  EXPECT_EQ(state["done"], 0);
  EXPECT_TRUE(s.wait_for_stderr("snpedia.prefetch_stopped", std::chrono::seconds(5)));
}

// Without KESTO_SNPEDIA_PREFETCH in the environment an import starts no run: the generation stays
// at 0 and the wiki hears nothing.
TEST(Interpretation, NoPrefetchWhenTurnedOff) {
  SnpediaStandin wiki;
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.api_url()}}});
  Client c(s.base_url());
  Upload u{.filename = "genome.txt", .data = "rs429358\t19\t45411941\tCT\n"};
  ASSERT_EQ(c.upload("/upload/genome", u).status, 200);
  EXPECT_EQ(c.get("/summary").json()["snpedia"],
            Json::parse(R"({"updating":false,"done":0,"total":0,"generation":0})"));
  EXPECT_TRUE(wiki.requests().empty());
}

}  // namespace
}  // namespace kesto::testing
