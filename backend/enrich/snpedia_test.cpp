#include "enrich/snpedia.h"

#include <gtest/gtest.h>

#include <mutex>

#include "enrich/response_cache.h"
#include "settings.h"
#include "snpedia_wiki.h"
#include "standin.h"
#include "store/engine.h"
#include "store/knowledge.h"
#include "telemetry/log.h"
#include "tempdir.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

// The four genotype rows each take another form: named alleles, two unnamed values, one unnamed
// value, and no allele at all. Template names and parameter names vary in case, so the parser has
// to match them without regard to it.
const char* APOE_PAGE =
    "{{Rsnum\n|rsid=429358\n|Gene=apoe\n|Chromosome=19\n|position=45411941\n|Orientation=plus\n"
    "|StabilizedOrientation=plus\n|Magnitude=2.5\n|Repute=Bad\n|GMAF=0.15\n}}\n"
    "'''rs429358''' is one of two SNPs that define the [[APOE|apolipoprotein E]] alleles,\n"
    "see also [[rs7412]] and ''risk''.\n"
    "== Summary ==\nmore text\n"
    "{{Genotype\n|rsid=429358\n|allele1=C\n|allele2=T\n|magnitude=3\n|summary=one copy of "
    "e4\n|freq_ceu=0.2\n}}\n"
    "{{genotype|C|C|Summary=two copies}}\n{{genotype|T}}\n{{genotype|magnitude=0}}\n"
    "[[Category:Is a snp]]";

// Wraps wikitext the way the query API does: pages keyed by id, the text under "*" in the main
// slot of the first revision. nlohmann reads a braced list of string-keyed pairs as an object, so
// the revisions list is built with Json::array to stay an array.
Json mediawiki_page(const std::string& title, const std::string& text) {
  return {{"batchcomplete", ""},
          {"query",
           {{"pages",
             {{"1234",
               {{"pageid", 1234},
                {"ns", 0},
                {"title", title},
                {"revisions",
                 Json::array({{{"slots",
                                {{"main", {{"contentmodel", "wikitext"}, {"*", text}}}}}}})}}}}}}}};
}

TEST(SnpediaParsing, MarkerBlockGenotypeRowsAndSummary) {
  // The id goes in as upper case and the page holds bare digits; the entry must carry the
  // lower-case form with its prefix, which is also the key the caches are asked for.
  auto e = parse_rs_wikitext(APOE_PAGE, "RS429358");
  EXPECT_EQ(e["rsid"], "rs429358");
  EXPECT_EQ(e["gene"], "APOE");
  EXPECT_EQ(e["chromosome"], "19");
  EXPECT_EQ(e["position"], "45411941");
  EXPECT_EQ(e["orientation"], "plus");
  EXPECT_EQ(e["stabilized_orientation"], "plus");
  // Magnitude becomes a number, while chromosome and position stay strings.
  EXPECT_EQ(e["magnitude"], 2.5);
  EXPECT_EQ(e["repute"], "bad");
  // Bold and italic quotes are dropped, a piped link leaves its label (apolipoprotein E) and a
  // plain link its target (rs7412), and the line break becomes a space. The text stops at the "==
  // Summary ==" heading.
  EXPECT_EQ(e["summary"],
            "rs429358 is one of two SNPs that define the apolipoprotein E alleles, see also rs7412 "
            "and risk.");
  // The row without alleles, {{genotype|magnitude=0}}, counts too: rows are kept even when no
  // genotype can be read from them.
  ASSERT_EQ(e["genotypes"].size(), 4u);
  EXPECT_EQ(e["genotypes"][0]["summary"], "one copy of e4");
  // Row parameters are kept as the text they were written in; snpedia_fields turns frequencies
  // into numbers when it reads the entry.
  EXPECT_EQ(e["genotypes"][0]["freq_ceu"], "0.2");
  EXPECT_FALSE(e["genotypes"][0].contains("_genotype"));
  EXPECT_EQ(e["genotypes"][1]["_genotype"], "C") << "the second of two unnamed parameters";
  EXPECT_EQ(e["genotypes"][1]["summary"], "two copies");
  EXPECT_EQ(e["genotypes"][2]["_genotype"], "T");
  EXPECT_FALSE(e["genotypes"][3].contains("_genotype"));
  // The alleles a row stands for, which the listing matches: both of them.
  EXPECT_EQ(e["genotypes"][0]["_alleles"], "C;T");
  // _genotype holds a single "C" for this row, which cannot tell C;C from C;T; _alleles holds
  // both.
  EXPECT_EQ(e["genotypes"][1]["_alleles"], "C;C");
  EXPECT_EQ(e["genotypes"][2]["_alleles"], "T");
  EXPECT_FALSE(e["genotypes"][3].contains("_alleles"));
  // ordered_json iterates in insertion order, so this checks the order of the keys as well as
  // which ones there are.
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rsid", "gene", "chromosome", "position", "orientation",
                                            "stabilized_orientation", "summary", "magnitude",
                                            "repute", "genotypes"}));
}

TEST(SnpediaParsing, FieldRules) {
  // A nullptr in a Json member is JSON null, the value of a field that is missing or unreadable.
  struct Case {
    const char* page;
    Json magnitude;
    Json repute;
    Json chromosome;
  };
  // An empty chromosome falls through to chrom (X in the second case). Repute is lower-cased, and
  // "neutral" gives null. Magnitude takes plain decimals only: "-.5e1" is -0.5 times 10, so -5,
  // and "1." is 1, but "0x10" and "inf", which strtod would accept, give null, as do "." and "2e"
  // for want of digits.
  const std::vector<Case> cases = {
      {"{{rsnum|magnitude=high|repute=neutral|chrom=7}}", nullptr, nullptr, "7"},
      {"{{rsnum|repute=Good|chromosome=|chrom=X}}", nullptr, "good", "X"},
      {"{{rsnum|magnitude= 0 |repute=MIXED}}", 0.0, "mixed", nullptr},
      {"{{rsnum|magnitude=0x10}}", nullptr, nullptr, nullptr},
      {"{{rsnum|magnitude=inf}}", nullptr, nullptr, nullptr},
      {"{{rsnum|magnitude=-.5e1}}", -5.0, nullptr, nullptr},
      {"{{rsnum|magnitude=1.}}", 1.0, nullptr, nullptr},
      {"{{rsnum|magnitude=.}}", nullptr, nullptr, nullptr},
      {"{{rsnum|magnitude=2e}}", nullptr, nullptr, nullptr},
      {"no templates at all", nullptr, nullptr, nullptr},
      // a template that contains another is not read as a whole; the inner one is
      {"{{rsnum|magnitude=4|x={{genotype|A|A}}}}", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto e = parse_rs_wikitext(c.page, "rs1");
    EXPECT_EQ(e["magnitude"], c.magnitude) << c.page;
    EXPECT_EQ(e["repute"], c.repute) << c.page;
    EXPECT_EQ(e["chromosome"], c.chromosome) << c.page;
    EXPECT_TRUE(e["gene"].is_null());
  }
  // The loop saw the outer marker's fields come out null; the genotype row nested in the same page
  // must still be found.
  EXPECT_EQ(
      parse_rs_wikitext("{{rsnum|magnitude=4|x={{genotype|A|A}}}}", "rs1")["genotypes"].size(), 1u);
}

TEST(SnpediaParsing, GenotypeRowAlleles) {
  struct Case {
    const char* row;
    const char* alleles;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"{{Genotype|T|C|freq=0.1}}", "C;T"}, {"{{Genotype|rs1|(T;C)|freq=0.1}}", "C;T"},
      {"{{Genotype|rs1|t;c}}", "C;T"},      {"{{Genotype|allele1=G|allele2=A}}", "A;G"},
      {"{{Genotype|allele1=G}}", "G"},      {"{{Genotype|D|I}}", "D;I"},
      {"{{Genotype|rs1|text}}", nullptr},   {"{{Genotype|freq=0.1}}", nullptr},
  };
  for (const auto& c : cases) {
    auto row = parse_rs_wikitext(c.row, "rs1")["genotypes"][0];
    // A row without alleles lacks the key altogether, so the test asks contains() rather than
    // comparing with null.
    if (c.alleles)
      EXPECT_EQ(row["_alleles"], c.alleles) << c.row;
    else
      EXPECT_FALSE(row.contains("_alleles")) << c.row;
  }
}

TEST(SnpediaParsing, GenotypePageTitlesOfAMarkerPage) {
  struct Case {
    const char* page;
    std::vector<std::string> titles;
  };
  // Titles come from geno parameters with a number: "genotype", "geno" and "genox" are passed
  // over, and so is an empty geno2. In the second case geno1 to geno4 are C;C, C;T, T;T and C;C
  // again, which leaves three titles. A geno1 inside a Genotype template does not count, since
  // only the marker's template lists genotypes.
  const std::vector<Case> cases = {
      {"{{Rsnum|rsid=1|geno1=(C;C)|geno2=(C;T)|geno3=(T;T)}}",
       {"Rs1(C;C)", "Rs1(C;T)", "Rs1(T;T)"}},
      // In the parameters' number order, a genotype once, one written without parentheses.
      {"{{Rsnum|geno3=(T;T)|geno1= (C;C) |geno2=C;T|geno4=(C;C)}}",
       {"Rs1(C;C)", "Rs1(C;T)", "Rs1(T;T)"}},
      {"{{Rsnum|geno1=(A)|geno2=(G)}}", {"Rs1(A)", "Rs1(G)"}},
      {"{{Rsnum|geno1=(D;I)|geno2=|genotype=(A;A)|geno=(A;A)|genox=(A;A)}}", {"Rs1(D;I)"}},
      {"{{Rsnum|rsid=1|Gene=X}}", {}},
      {"{{Genotype|geno1=(A;A)}}", {}},
  };
  // The prefix of each title is the second argument, not the page's rsid, which several of these
  // pages do not give.
  for (const auto& c : cases) EXPECT_EQ(genotype_page_titles(c.page, "Rs1"), c.titles) << c.page;
}

TEST(SnpediaParsing, GenotypePage) {
  // Magnitude and repute are null when unreadable, but a missing summary is an empty string.
  struct Case {
    const char* markup;
    const char* title;
    Json alleles;
    Json magnitude;
    Json repute;
    Json summary;
  };
  // The first page names T then C and yields "C;T", in sorted order like the rows of a marker
  // page. A single allele1=A stays "A", and a magnitude of 0 is a value, not a missing one.
  const std::vector<Case> cases = {
      {"{{Genotype\n|rsid=1\n|allele1=T\n|allele2=C\n|magnitude=2.5\n|repute=Bad\n"
       "|summary=One copy of the [[rs1|risk]] allele, '''test fixture'''\n}}\nMore.",
       "Rs1(C;T)", "C;T", 2.5, "bad", "One copy of the risk allele, test fixture"},
      {"{{Genotype|rsid=1|allele1=A|magnitude=0|repute=Good}}", "Rs1(A)", "A", 0.0, "good", ""},
      // Alleles from the title when the template names none; magnitude and repute unreadable.
      {"{{Genotype|rsid=1|magnitude=high|repute=neutral}}", "Rs1(G;G)", "G;G", nullptr, nullptr,
       ""},
      {"No template.", "Rs1(D;I)", "D;I", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    auto page = parse_genotype_page(c.markup, c.title);
    // All six keys must be there in this order even for the page that holds no template, so a
    // reader of the entry need not test for them.
    std::vector<std::string> keys;
    for (const auto& [k, v] : page.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "alleles", "magnitude", "repute", "summary",
                                              "url"}));
    EXPECT_EQ(page["title"], c.title);
    EXPECT_EQ(page["alleles"], c.alleles);
    EXPECT_EQ(page["magnitude"], c.magnitude);
    EXPECT_EQ(page["repute"], c.repute);
    EXPECT_EQ(page["summary"], c.summary);
  }
}

TEST(SnpediaReply, PagesOfSeveralTitles) {
  // MediaWiki's shape: normalised and redirected titles listed, missing pages under negative ids.
  const Json reply = Json::parse(R"json({"batchcomplete": "", "query": {
    "normalized": [{"fromencoded": false, "from": "rs1(C;T)", "to": "Rs1(C;T)"}],
    "redirects": [{"from": "Rs2", "to": "Rs20"}],
    "pages": {
      "11": {"pageid": 11, "ns": 0, "title": "Rs1(C;T)",
             "revisions": [{"slots": {"main": {"contentmodel": "wikitext", "*": "one"}}}]},
      "20": {"pageid": 20, "ns": 0, "title": "Rs20",
             "revisions": [{"slots": {"main": {"contentmodel": "wikitext", "*": "twenty"}}}]},
      "-1": {"ns": 0, "title": "Rs1(T;T)", "missing": ""},
      "-2": {"title": "Rs1()", "invalidreason": "test", "invalid": ""}}}})json");
  // Results are keyed by the titles as asked, not as the wiki spells them. "rs1(C;T)" is followed
  // through "normalized" to page 11, and "Rs2" through "redirects" to Rs20, page 20. A title has
  // three possible outcomes: a page, an empty value when the reply says there is none, and no key
  // when the reply says nothing about it.
  auto pages = pages_of_reply(reply.dump(), {"rs1(C;T)", "Rs2", "Rs1(T;T)", "Rs1()", "Rs3"});
  ASSERT_TRUE(pages.at("rs1(C;T)"));
  EXPECT_EQ(pages.at("rs1(C;T)")->title, "Rs1(C;T)");
  EXPECT_EQ(pages.at("rs1(C;T)")->markup, "one");
  ASSERT_TRUE(pages.at("Rs2"));
  EXPECT_EQ(pages.at("Rs2")->title, "Rs20") << "the redirect's target";
  EXPECT_EQ(pages.at("Rs2")->markup, "twenty");
  EXPECT_FALSE(pages.at("Rs1(T;T)")) << "no such page";
  EXPECT_FALSE(pages.at("Rs1()")) << "an invalid title";
  EXPECT_FALSE(pages.contains("Rs3")) << "a title the reply does not account for";

  // One title: the reply's only page is its page, whatever title the wiki gives it.
  Json single = {{"query", {{"pages", {{"20", reply["query"]["pages"]["20"]}}}}}};
  // Rs7 was asked and the page is called Rs20 with no redirect listed. With several titles that
  // would leave Rs7 unaccounted for; with one title there is nothing to confuse it with.
  auto one = pages_of_reply(single.dump(), {"Rs7"});
  ASSERT_TRUE(one.at("Rs7"));
  EXPECT_EQ(one.at("Rs7")->markup, "twenty");
  // For a single title an empty page list means no page, so the key is present and its value
  // empty.
  EXPECT_FALSE(pages_of_reply(R"({"query":{"pages":{}}})", {"Rs7"}).at("Rs7"));
  // An error reply throws instead of returning empty values, so that a caller cannot mistake it
  // for absence.
  EXPECT_THROW(pages_of_reply(R"({"error":{"code":"toomanyvalues"}})", {"Rs7"}),
               std::runtime_error);
}

TEST(SnpediaParsing, IntroductionRules) {
  // Lines are joined by one space and the first heading ends the introduction.
  EXPECT_EQ(extract_intro("{{rsnum|a=1}}\nFirst line.\nSecond line.\n== Heading ==\nignored"),
            "First line. Second line.");
  EXPECT_EQ(extract_intro("Before {{template}} after"), "after")
      << "the introduction follows the first closed template";
  EXPECT_EQ(extract_intro("No template here\n== Heading =="), "No template here");
  // The closing run of three braces is consumed whole; no stray "}" may lead the text.
  EXPECT_EQ(extract_intro("{{{a}}} after triple"), "after triple");
  EXPECT_EQ(extract_intro("{{a}}\nText\n[[Category:X]]"), "Text");
  // 900 characters are cut to the limit of 800.
  std::string longer = "{{x}}" + std::string(900, 'a');
  EXPECT_EQ(extract_intro(longer).size(), 800u);
  // 799 letters and two accented ones make 801 characters. The cut at 800 keeps one "é", which
  // takes two bytes in UTF-8, so the result is 801 bytes long; a cut by bytes would split the
  // letter.
  std::string accents = "{{x}}" + std::string(799, 'a') + "éé";
  EXPECT_EQ(extract_intro(accents), std::string(799, 'a') + "é") << "characters, not bytes";
  // The wiki's page titles have a capital R and a small s, however the id was typed.
  EXPECT_EQ(title_for("RS429358"), "Rs429358");
}

class SnpediaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("KESTO_SNPEDIA_API_URL", (wiki_.base_url() + "/w/api.php").c_str(), 1);
    reset_settings_for_tests();
    reset_cache_for_tests();
    store::init_db(home_.path() / "db.sqlite", std::nullopt, std::nullopt);
    // The sink locks because lines may be logged from more than one thread. It captures nothing
    // and reaches the list through static functions, so it does not depend on a fixture object.
    log::set_sink_for_tests([](std::string_view line) {
      std::lock_guard lock(log_mutex());
      log_lines().emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_sink_for_tests(nullptr);
    store::close_db();
    reset_cache_for_tests();
    ::unsetenv("KESTO_SNPEDIA_API_URL");
    reset_settings_for_tests();
  }
  static std::mutex& log_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& log_lines() {
    static std::vector<std::string> v;
    return v;
  }
  kesto::testing::TempDir home_;
  StandinServer wiki_;
};

TEST_F(SnpediaClient, FetchesOnceAndServesBothCaches) {
  // The handler echoes the title it was asked for, so the reply fits whatever id a test looks up.
  wiki_.on("GET", "/w/api.php", [](const RecordedRequest& r) {
    return StandinResponse::json(mediawiki_page(r.query_param("titles").value_or(""), APOE_PAGE));
  });
  auto entry = fetch_snpedia("RS429358");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["rsid"], "rs429358");
  // The sample page is plain ASCII, so its size in bytes is also its number of characters.
  EXPECT_EQ((*entry)["wikitext_chars"], std::string(APOE_PAGE).size());
  // The link for people is built from the configured API address, with index.php and the title in
  // place of api.php.
  EXPECT_EQ((*entry)["url"], wiki_.base_url() + "/w/index.php/Rs429358");
  auto req = wiki_.requests().at(0);
  EXPECT_EQ(req.query_param("titles"), "Rs429358");
  EXPECT_EQ(req.query_param("action"), "query");
  EXPECT_EQ(req.query_param("prop"), "revisions");
  EXPECT_EQ(req.query_param("rvprop"), "content");
  EXPECT_EQ(req.query_param("rvslots"), "main");
  EXPECT_EQ(req.query_param("format"), "json");
  EXPECT_EQ(req.query_param("redirects"), "1");
  EXPECT_EQ(req.header("User-Agent"), "KESTO/0.1 (https://kesto.app; contact=local-user)");
  EXPECT_EQ(req.header("Accept"), "application/json");

  // The id is now in lower case: both spellings must lead to the same cache entry.
  auto again = fetch_snpedia("rs429358");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  EXPECT_EQ(wiki_.requests().size(), 1u) << "the second lookup is served from the cache";
  // The store keeps the entry as JSON text, so it is compared after parsing.
  auto stored = store::get_cached_enrichment("rs429358", "snpedia");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored), *entry);
}

TEST_F(SnpediaClient, AbsenceIsCachedInBothPlacesAndOutlivesTheExpiry) {
  wiki_.on("GET", "/w/api.php", [](const RecordedRequest&) {
    return StandinResponse::json(
        {{"query", {{"pages", {{"-1", {{"ns", 0}, {"title", "Rs1"}, {"missing", ""}}}}}}}});
  });
  EXPECT_FALSE(fetch_snpedia("rs1"));
  EXPECT_FALSE(fetch_snpedia("rs1"));
  EXPECT_EQ(wiki_.requests().size(), 1u);
  // The text "null" records that the page is known not to exist. It differs from an empty
  // optional, which means the store has nothing and the wiki must be asked.
  EXPECT_EQ(store::get_cached_enrichment("rs1", "snpedia"), "null");
  // 31 days later the response cache has forgotten; the store copy still answers.
  double later =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      31 * 86400.0;
  // Only the response cache's clock moves, by 31 * 86400 = 2678400 seconds, so the request count
  // of 1 shows that the store gave the answer.
  cache().set_clock_for_tests([later] { return later; });
  EXPECT_FALSE(fetch_snpedia("rs1"));
  EXPECT_EQ(wiki_.requests().size(), 1u);
}

TEST_F(SnpediaClient, NetworkDownMeansThreeAttemptsAndNothingCached) {
  wiki_.on("GET", "/w/api.php",
           [](const RecordedRequest&) { return StandinResponse::text("busy", 503); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_snpedia("rs53576"));
  // Three attempts have two waits between them, 4 s in all; the bound is 100 ms lower to allow for
  // timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900))
      << "two waits of 2 s";
  EXPECT_EQ(wiki_.requests().size(), 3u);
  // An empty optional, not "null": storing absence here would hide the page after the wiki is
  // back.
  EXPECT_FALSE(store::get_cached_enrichment("rs53576", "snpedia"));
  {
    std::lock_guard lock(log_mutex());
    // Both the event name and the level must stand in the same line; a warning about something
    // else does not count.
    bool logged = std::any_of(log_lines().begin(), log_lines().end(), [](const std::string& l) {
      return l.find("snpedia.http_error") != std::string::npos &&
             l.find("[warning") != std::string::npos;
    });
    EXPECT_TRUE(logged);
  }
  // Clearing drops the recorded requests, so the 3 below belong to the second lookup alone. A
  // remembered failure would show 0.
  wiki_.clear();
  EXPECT_FALSE(fetch_snpedia("rs53576"));
  EXPECT_EQ(wiki_.requests().size(), 3u) << "the next lookup tries again";
}

// Replies that answer no query (maxlag, rate limit, read-only wiki) are failed attempts: retried,
// and never taken for "no page".
TEST_F(SnpediaClient, ErrorRepliesAreRetriedNotCachedAsNoPage) {
  // An explicit error, a reply without "query", and a query without "pages". The last two look
  // most like an empty result, yet neither says that the title is missing.
  const std::vector<Json> failures = {
      {{"error", {{"code", "maxlag"}, {"info", "Waiting for a database server"}}}},
      {{"batchcomplete", ""}},
      {{"query", Json::object()}},
  };
  int n = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.dump());
    // The handler may run on a thread of the server, hence the atomic counter. Call 0 gets the
    // failure and later calls get the page.
    std::atomic<int> calls{0};
    // Each case has its own server, so its count starts at zero and its address differs; the URL
    // and the settings are set again for that reason.
    StandinServer wiki;
    wiki.on("GET", "/w/api.php", [&](const RecordedRequest& r) {
      if (calls++ == 0) return StandinResponse::json(failure);
      return StandinResponse::json(mediawiki_page(r.query_param("titles").value_or(""), APOE_PAGE));
    });
    ::setenv("KESTO_SNPEDIA_API_URL", (wiki.base_url() + "/w/api.php").c_str(), 1);
    reset_settings_for_tests();
    // A new id for each case, rs7000 to rs7002, since a page cached by one case would answer the
    // next without a request.
    const std::string rsid = "rs" + std::to_string(7000 + n++);
    auto entry = fetch_snpedia(rsid);
    ASSERT_TRUE(entry) << "the second attempt found the page";
    EXPECT_EQ((*entry)["gene"], "APOE");
    EXPECT_EQ(wiki.requests().size(), 2u);
  }
}

TEST_F(SnpediaClient, OnlyOneRequestInFlight) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  wiki_.on("GET", "/w/api.php", [&](const RecordedRequest& r) {
    // Counts the requests being answered at this moment and keeps the highest count. The 100 ms
    // sleep keeps each request open long enough for another to overlap it if the client let one
    // through.
    int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --in_flight;
    return StandinResponse::json(
        mediawiki_page(r.query_param("titles").value_or(""), "{{rsnum|gene=X}}text"));
  });
  std::vector<std::thread> threads;
  // Four different ids, so none of the lookups can be answered from the cache and all four must
  // reach the wiki.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] { fetch_snpedia("rs" + std::to_string(100 + i)); });
  // The handler refers to the local counters, so every lookup has to be finished before they are
  // read or go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wiki_.requests().size(), 4u);
  EXPECT_EQ(most.load(), 1);
}

// An entry stored before genotype pages were read is fetched again, once; should SNPedia fail
// then, the entry as stored still answers.
TEST_F(SnpediaClient, OldEntriesWithoutGenotypePagesAreFetchedAgainOnce) {
  standins::SnpediaStandin wiki;
  wiki.page("Rs700",
            "{{Rsnum|rsid=700|Gene=T|StabilizedOrientation=minus|geno1=(A;A)|geno2=(A;G)}}x");
  wiki.page("Rs700(A;G)", "{{Genotype|rsid=700|allele1=A|allele2=G|magnitude=2}}");
  ::setenv("KESTO_SNPEDIA_API_URL", wiki.api_url().c_str(), 1);
  reset_settings_for_tests();
  // Neither stored entry has a "genotype_pages" key, the mark of an entry from before those pages
  // were read.
  const std::string old_entry = R"({"rsid": "rs700", "gene": "OLD", "genotypes": []})";
  store::cache_enrichment("rs700", "snpedia", old_entry);
  store::cache_enrichment("rs701", "snpedia", R"({"rsid": "rs701", "gene": "OLDER"})");

  // Three failures use up the three attempts of one lookup, so rs701 falls back to its stored
  // entry and the fetch of rs700 after it succeeds.
  wiki.fail(3, standins::SnpediaStandin::Failure::status_503);
  auto stale = fetch_snpedia("rs701");
  ASSERT_TRUE(stale) << "SNPedia down: the stored entry answers";
  EXPECT_EQ((*stale)["gene"], "OLDER");

  auto entry = fetch_snpedia("rs700");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["gene"], "T");
  ASSERT_EQ((*entry)["genotype_pages"].size(), 1u) << "(A;A) has no page";
  EXPECT_EQ((*entry)["genotype_pages"][0]["alleles"], "A;G");
  const auto asked = wiki.requests().size();
  // The last request asked for both genotype titles together, including (A;A), whose absence is
  // learned only from the reply.
  EXPECT_EQ(standins::SnpediaStandin::titles_of(wiki.requests().back()),
            (std::vector<std::string>{"Rs700(A;A)", "Rs700(A;G)"}));
  fetch_snpedia("rs700");
  EXPECT_EQ(wiki.requests().size(), asked) << "once";
  // The refetched entry has replaced the old one in the store, not only in the response cache.
  EXPECT_EQ(Json::parse(*store::get_cached_enrichment("rs700", "snpedia")), *entry);
  // A no-call, and a genotype of the file on the plus strand turned to SNPedia's minus.
  EXPECT_TRUE(snpedia_genotype(*entry, "").is_null());
  // On the opposite strand C pairs with G and T with A, so C;T becomes G;A, sorted to A;G, which
  // is the alleles of the one genotype page.
  auto yours = snpedia_genotype(*entry, "C;T");
  EXPECT_EQ(yours["alleles"], "A;G");
  EXPECT_EQ(yours["flipped"], true);
  EXPECT_EQ(yours["page"]["magnitude"], 2.0);
}

// The background fetch: marker pages 50 a request, then genotype pages of whole markers 50 a
// request at most, skipping what the caches hold; a failure ends the run.
TEST_F(SnpediaClient, PrefetchBatchesWholeMarkersAndSkipsWhatIsHeld) {
  standins::SnpediaStandin wiki;
  std::vector<std::string> rsids;
  // Markers rs5000 to rs5119. The 60 odd ones have a page and three genotype pages each.
  for (int i = 0; i < 120; ++i) {
    const std::string id = std::to_string(5000 + i);
    rsids.push_back("rs" + id);
    if (i % 2 == 0) continue;  // every other marker has no page
    wiki.page("Rs" + id, "{{Rsnum|rsid=" + id + "|geno1=(A;A)|geno2=(A;G)|geno3=(G;G)}}t");
    for (const char* g : {"(A;A)", "(A;G)", "(G;G)"})
      wiki.page("Rs" + id + g, "{{Genotype|magnitude=1}}");
  }
  ::setenv("KESTO_SNPEDIA_API_URL", wiki.api_url().c_str(), 1);
  reset_settings_for_tests();
  // A stored absence counts as held, so 119 of the 120 markers are left to ask for.
  store::cache_enrichment("rs5000", "snpedia", "null");  // held: skipped
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  auto result = prefetch_snpedia(
      rsids, std::chrono::milliseconds(0),
      [&](std::size_t done, std::size_t total) { seen.emplace_back(done, total); });
  EXPECT_FALSE(result.stopped);
  // held lists each marker that needs no further request: the one skipped, those fetched and those
  // found to have no page.
  EXPECT_EQ(result.held.size(), 120u);
  ASSERT_FALSE(seen.empty());
  // Progress is reported once before any work, as 0 of 119. The total leaves out what was already
  // held.
  EXPECT_EQ(seen.front(), (std::pair<std::size_t, std::size_t>{0, 119}));
  EXPECT_EQ(seen.back(), (std::pair<std::size_t, std::size_t>{119, 119}));
  std::vector<std::size_t> sizes;
  for (const auto& r : wiki.requests()) {
    auto titles = standins::SnpediaStandin::titles_of(r);
    sizes.push_back(titles.size());
    // A marker's genotype titles never straddle two requests.
    std::map<std::string, int> per_marker;
    // The part before "(" is the marker. Marker page titles have no parenthesis, so the map stays
    // empty for those requests. For genotypes 50 / 3 gives 16 whole markers, 48 titles; 180 titles
    // make three such requests and one of 36.
    for (const auto& t : titles)
      if (auto open = t.find('('); open != std::string::npos) ++per_marker[t.substr(0, open)];
    for (const auto& [marker, n] : per_marker) EXPECT_EQ(n, 3) << marker;
  }
  // 119 marker pages; 60 markers with three genotype pages each, 16 markers (48 titles) a request.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 19, 48, 48, 48, 36}));
  // The entry put together from batches is the one a single lookup returns, genotype pages
  // included.
  auto entry = fetch_snpedia("rs5001");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["genotype_pages"].size(), 3u);

  wiki.server().clear();
  EXPECT_EQ(prefetch_snpedia(rsids, std::chrono::milliseconds(0)).held.size(), 120u);
  EXPECT_TRUE(wiki.requests().empty()) << "everything is held now";

  // A failure for good ends the run after that request's attempts; cancelling asks nothing.
  std::vector<std::string> fresh = {"rs6001", "rs6002"};
  // Both ids fit in one request, so three failures are its three attempts. The run then stops
  // without a further request, and neither marker is reported as held.
  wiki.fail(3, standins::SnpediaStandin::Failure::error_reply);
  auto stopped = prefetch_snpedia(fresh, std::chrono::milliseconds(0));
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.held.empty());
  EXPECT_EQ(wiki.requests().size(), 3u);
  // The last argument is asked whether to cancel; answering true from the start keeps the request
  // count at 3.
  auto cancelled =
      prefetch_snpedia(fresh, std::chrono::milliseconds(0), nullptr, [] { return true; });
  EXPECT_TRUE(cancelled.held.empty());
  EXPECT_EQ(wiki.requests().size(), 3u);
}

TEST(SnpediaFields, ReadFromACachedEntryForAGenotype) {
  // An empty optional means no value, which is not the same as 0: a magnitude or a frequency of
  // zero is a real reading. pops is the number of frequencies collected from the matching row.
  struct Case {
    const char* payload;
    const char* genotype;
    std::optional<double> magnitude;
    std::optional<double> freq;
    std::size_t pops;
  };
  // A payload that is empty, not JSON or not an object yields no values rather than an exception.
  // For the frequency, a non-zero "freq" wins, then "nhgri_freq", then the first one found. Keys
  // are matched in any case, those starting with "_" are ignored, and text that is no number, such
  // as "n/a", is left out of the count. When two rows match, the first one counts.
  const std::vector<Case> cases = {
      {"", "A;G", std::nullopt, std::nullopt, 0},
      // "Freq" is zero and there is no nhgri_freq: the first frequency found.
      {R"({"magnitude": 2.5, "repute": "good", "genotypes": [{"_genotype": "a;g", "freq_ceu": " 0.3 ", "Freq": 0}]})",
       "A;G", 2.5, 0.3, 2},
      {"null", "A;G", std::nullopt, std::nullopt, 0},
      {"not json", "A;G", std::nullopt, std::nullopt, 0},
      {"[1,2]", "A;G", std::nullopt, std::nullopt, 0},
      {R"({"magnitude": "2.5"})", "A;G", 2.5, std::nullopt, 0},
      {R"({"magnitude": "high"})", "A;G", std::nullopt, std::nullopt, 0},
      {R"({"magnitude": null, "genotypes": null})", "A;G", std::nullopt, std::nullopt, 0},
      {R"({"genotypes": [{"_genotype": "a;g", "freq": 0}]})", "A;G", std::nullopt, 0.0, 1},
      {R"({"genotypes": [{"_genotype": "A;G", "freq": 0, "nhgri_freq": 0.3}]})", "A;G",
       std::nullopt, 0.3, 2},
      {R"({"genotypes": [{"_genotype": "A;G", "freq": "0.12", "nhgri_freq": 0.3}]})", "A;G",
       std::nullopt, 0.12, 2},
      {R"({"genotypes": ["x", {"_genotype": "C;C", "freq": 0.9}, {"_genotype": "A;G", "_freq": 1, "freq_yri": "n/a", "FREQ_CEU": 0.4}]})",
       "a;g", std::nullopt, 0.4, 1},
      // A no-call matches no row, not even one without a genotype.
      {R"({"genotypes": [{"freq": 0.5}]})", "", std::nullopt, std::nullopt, 0},
      // Rows in the short form match on both alleles.
      {R"({"genotypes": [{"_genotype": "T", "_alleles": "C;T", "freq": 0.3}, {"_genotype": "T", "_alleles": "T;T", "freq": 0.1}]})",
       "C;T", std::nullopt, 0.3, 1},
      // On SNPedia's strand: the file's A;G is C;T on a minus marker.
      {R"({"stabilized_orientation": "minus", "genotypes": [{"_alleles": "A;G", "freq": 0.9}, {"_alleles": "C;T", "freq": 0.3}]})",
       "A;G", std::nullopt, 0.3, 1},
      {R"json({"stabilized_orientation": "Minus", "genotypes": [{"_genotype": "(t;t)", "freq": 0.2}]})json",
       "A;A", std::nullopt, 0.2, 1},
      // The user's genotype page speaks instead of the marker; without one, the marker does.
      {R"({"magnitude": 1, "stabilized_orientation": "minus", "genotype_pages": [{"alleles": "A;A", "magnitude": 0}, {"alleles": "T;T", "magnitude": 3}]})",
       "A;A", 3.0, std::nullopt, 0},
      {R"({"magnitude": 1, "genotype_pages": [{"alleles": "A;A", "magnitude": 0}]})", "A;G", 1.0,
       std::nullopt, 0},
      {R"({"magnitude": 1, "genotype_pages": [{"alleles": "A;G", "magnitude": null}]})", "A;G",
       std::nullopt, std::nullopt, 0},
      {R"({"genotypes": [{"_genotype": "A;G", "freq": 0.1}, {"_genotype": "A;G", "freq": 0.7}]})",
       "A;G", std::nullopt, 0.1, 1},
  };
  for (const auto& c : cases) {
    // On a minus marker the genotype is complemented before any comparison: A;A becomes T;T, so
    // the page with magnitude 3 is chosen over the A;A page with 0. A page that matches settles
    // the magnitude even when its own is null.
    const SnpediaFields ev = snpedia_fields(c.payload, c.genotype);
    EXPECT_EQ(ev.magnitude, c.magnitude) << c.payload;
    EXPECT_EQ(ev.freq, c.freq) << c.payload;
    EXPECT_EQ(ev.freq_pop.size(), c.pops) << c.payload;
  }
  // The matching page's repute replaces the marker's. The C;C page has none, and the result is
  // then null, not the marker's "good".
  auto repute = snpedia_fields(
      R"({"repute": "good", "genotype_pages": [{"alleles": "C;T", "repute": "bad"}, {"alleles": "C;C"}]})",
      "C;T");
  EXPECT_EQ(repute.repute, "bad");
  EXPECT_TRUE(snpedia_fields(R"({"repute": "good", "genotype_pages": [{"alleles": "C;C"}]})", "C;C")
                  .repute.is_null())
      << "the page has no repute, and it is the user's";
}

}  // namespace
}  // namespace kesto::enrich
