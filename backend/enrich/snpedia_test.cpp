#include "enrich/snpedia.h"

#include <gtest/gtest.h>

#include <mutex>

#include "enrich/response_cache.h"
#include "settings.h"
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
  auto e = parse_rs_wikitext(APOE_PAGE, "RS429358");
  EXPECT_EQ(e["rsid"], "rs429358");
  EXPECT_EQ(e["gene"], "APOE");
  EXPECT_EQ(e["chromosome"], "19");
  EXPECT_EQ(e["position"], "45411941");
  EXPECT_EQ(e["orientation"], "plus");
  EXPECT_EQ(e["stabilized_orientation"], "plus");
  EXPECT_EQ(e["magnitude"], 2.5);
  EXPECT_EQ(e["repute"], "bad");
  EXPECT_EQ(e["summary"],
            "rs429358 is one of two SNPs that define the apolipoprotein E alleles, see also rs7412 "
            "and risk.");
  ASSERT_EQ(e["genotypes"].size(), 4u);
  EXPECT_EQ(e["genotypes"][0]["summary"], "one copy of e4");
  EXPECT_EQ(e["genotypes"][0]["freq_ceu"], "0.2");
  EXPECT_FALSE(e["genotypes"][0].contains("_genotype"));
  EXPECT_EQ(e["genotypes"][1]["_genotype"], "C") << "the second of two unnamed parameters";
  EXPECT_EQ(e["genotypes"][1]["summary"], "two copies");
  EXPECT_EQ(e["genotypes"][2]["_genotype"], "T");
  EXPECT_FALSE(e["genotypes"][3].contains("_genotype"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rsid", "gene", "chromosome", "position", "orientation",
                                            "stabilized_orientation", "summary", "magnitude",
                                            "repute", "genotypes"}));
}

TEST(SnpediaParsing, FieldRules) {
  struct Case {
    const char* page;
    Json magnitude;
    Json repute;
    Json chromosome;
  };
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
  EXPECT_EQ(
      parse_rs_wikitext("{{rsnum|magnitude=4|x={{genotype|A|A}}}}", "rs1")["genotypes"].size(), 1u);
}

TEST(SnpediaParsing, IntroductionRules) {
  EXPECT_EQ(extract_intro("{{rsnum|a=1}}\nFirst line.\nSecond line.\n== Heading ==\nignored"),
            "First line. Second line.");
  EXPECT_EQ(extract_intro("Before {{template}} after"), "after")
      << "the introduction follows the first closed template";
  EXPECT_EQ(extract_intro("No template here\n== Heading =="), "No template here");
  EXPECT_EQ(extract_intro("{{{a}}} after triple"), "after triple");
  EXPECT_EQ(extract_intro("{{a}}\nText\n[[Category:X]]"), "Text");
  std::string longer = "{{x}}" + std::string(900, 'a');
  EXPECT_EQ(extract_intro(longer).size(), 800u);
  std::string accents = "{{x}}" + std::string(799, 'a') + "éé";
  EXPECT_EQ(extract_intro(accents), std::string(799, 'a') + "é") << "characters, not bytes";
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
  wiki_.on("GET", "/w/api.php", [](const RecordedRequest& r) {
    return StandinResponse::json(mediawiki_page(r.query_param("titles").value_or(""), APOE_PAGE));
  });
  auto entry = fetch_snpedia("RS429358");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["rsid"], "rs429358");
  EXPECT_EQ((*entry)["wikitext_chars"], std::string(APOE_PAGE).size());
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

  auto again = fetch_snpedia("rs429358");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  EXPECT_EQ(wiki_.requests().size(), 1u) << "the second lookup is served from the cache";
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
  EXPECT_EQ(store::get_cached_enrichment("rs1", "snpedia"), "null");
  // 31 days later the response cache has forgotten; the store copy still answers.
  double later =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
      31 * 86400.0;
  cache().set_clock_for_tests([later] { return later; });
  EXPECT_FALSE(fetch_snpedia("rs1"));
  EXPECT_EQ(wiki_.requests().size(), 1u);
}

TEST_F(SnpediaClient, NetworkDownMeansThreeAttemptsAndNothingCached) {
  wiki_.on("GET", "/w/api.php",
           [](const RecordedRequest&) { return StandinResponse::text("busy", 503); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_snpedia("rs53576"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900))
      << "two waits of 2 s";
  EXPECT_EQ(wiki_.requests().size(), 3u);
  EXPECT_FALSE(store::get_cached_enrichment("rs53576", "snpedia"));
  {
    std::lock_guard lock(log_mutex());
    bool logged = std::any_of(log_lines().begin(), log_lines().end(), [](const std::string& l) {
      return l.find("snpedia.http_error") != std::string::npos &&
             l.find("[warning") != std::string::npos;
    });
    EXPECT_TRUE(logged);
  }
  wiki_.clear();
  EXPECT_FALSE(fetch_snpedia("rs53576"));
  EXPECT_EQ(wiki_.requests().size(), 3u) << "the next lookup tries again";
}

// Replies that answer no query (maxlag, rate limit, read-only wiki) are failed attempts: retried,
// and never taken for "no page".
TEST_F(SnpediaClient, ErrorRepliesAreRetriedNotCachedAsNoPage) {
  const std::vector<Json> failures = {
      {{"error", {{"code", "maxlag"}, {"info", "Waiting for a database server"}}}},
      {{"batchcomplete", ""}},
      {{"query", Json::object()}},
  };
  int n = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.dump());
    std::atomic<int> calls{0};
    StandinServer wiki;
    wiki.on("GET", "/w/api.php", [&](const RecordedRequest& r) {
      if (calls++ == 0) return StandinResponse::json(failure);
      return StandinResponse::json(mediawiki_page(r.query_param("titles").value_or(""), APOE_PAGE));
    });
    ::setenv("KESTO_SNPEDIA_API_URL", (wiki.base_url() + "/w/api.php").c_str(), 1);
    reset_settings_for_tests();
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
    int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --in_flight;
    return StandinResponse::json(
        mediawiki_page(r.query_param("titles").value_or(""), "{{rsnum|gene=X}}text"));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] { fetch_snpedia("rs" + std::to_string(100 + i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wiki_.requests().size(), 4u);
  EXPECT_EQ(most.load(), 1);
}

TEST(SnpediaFields, ReadFromACachedEntryForAGenotype) {
  struct Case {
    const char* payload;
    const char* genotype;
    std::optional<double> magnitude;
    std::optional<double> freq;
    std::size_t pops;
  };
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
      {R"({"genotypes": [{"freq": 0.5}]})", "", std::nullopt, 0.5, 1},
      {R"({"genotypes": [{"_genotype": "A;G", "freq": 0.1}, {"_genotype": "A;G", "freq": 0.7}]})",
       "A;G", std::nullopt, 0.1, 1},
  };
  for (const auto& c : cases) {
    const SnpediaFields ev = snpedia_fields(c.payload, c.genotype);
    EXPECT_EQ(ev.magnitude, c.magnitude) << c.payload;
    EXPECT_EQ(ev.freq, c.freq) << c.payload;
    EXPECT_EQ(ev.freq_pop.size(), c.pops) << c.payload;
  }
}

}  // namespace
}  // namespace kesto::enrich
