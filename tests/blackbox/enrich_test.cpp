// The knowledge-source endpoints against the real sidecar, with E-utilities and SNPedia stand-ins.
#include <gtest/gtest.h>

#include <thread>

#include "client.h"
#include "eutils.h"
#include "sidecar.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using standins::EutilsStandin;
using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;
using Failure = EutilsStandin::Failure;

// Distinctive enough that finding it in the stderr text could only mean the key was logged.
const char* NCBI_KEY = "ncbi-key-7f3a9c";

std::map<std::string, std::string> env_for(const EutilsStandin& ncbi, bool with_key = false) {
  std::map<std::string, std::string> env = {{"KESTO_EUTILS_BASE_URL", ncbi.base_url()},
                                            {"KESTO_NCBI_CONTACT_EMAIL", "contact@example.org"}};
  if (with_key) env["NCBI_API_KEY"] = NCBI_KEY;
  return env;
}

// Fills both the germline and the legacy classification so the fallback can be tested. An empty
// germline with legacy "Pathogenic" yields "Pathogenic", while "Benign" with legacy "Likely
// benign" yields "Benign".
Json clinvar_summary(const std::string& title, const std::string& germline,
                     const std::string& legacy) {
  return {
      {"uid", "x"},
      {"title", title},
      {"germline_classification", {{"description", germline}, {"last_evaluated", "2020/01/01"}}},
      {"clinical_significance", {{"description", legacy}}}};
}

TEST(Enrich, ClinVarRecordsOrderFallbacksParametersAndCache) {
  EutilsStandin ncbi;
  // The ids are deliberately not in numeric order: 17848 comes before 441, so the reply shows that
  // the search order is kept.
  ncbi.ids("clinvar", "RS7412[Variant ID]", {"17848", "441", "17864", "9", "10"});
  ncbi.summary("clinvar", "17848", clinvar_summary("NM_000041.4(APOE):c.526C>T", "", "Pathogenic"));
  ncbi.summary("clinvar", "441", clinvar_summary("APOE e2", "Benign", "Likely benign"));
  // 17864 has no summary; 9 and 10 lie past the first three.
  Sidecar s({.env = env_for(ncbi, true)});
  Client c(s.base_url());

  auto first = c.post_json("/enrich/clinvar", {{"rsid", "RS7412"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The body is compared as text, which fixes member order and explicit nulls as well as values.
  // An id without a summary, 17864, still gets an entry with its URL.
  EXPECT_EQ(
      first.body,
      R"({"found":true,"rsid":"RS7412","variants":[)"
      R"({"id":"17848","title":"NM_000041.4(APOE):c.526C>T","clinical_significance":"Pathogenic","url":"https://www.ncbi.nlm.nih.gov/clinvar/variation/17848/","review_status":null,"stars":0,"ref":null,"alt":null},)"
      R"({"id":"441","title":"APOE e2","clinical_significance":"Benign","url":"https://www.ncbi.nlm.nih.gov/clinvar/variation/441/","review_status":null,"stars":0,"ref":null,"alt":null},)"
      R"({"id":"17864","title":null,"clinical_significance":null,"url":"https://www.ncbi.nlm.nih.gov/clinvar/variation/17864/","review_status":null,"stars":0,"ref":null,"alt":null}]})");

  // One search and one summary request serve the whole call, with the three ids joined by commas
  // in the second.
  auto reqs = ncbi.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& search = reqs[0];
  EXPECT_EQ(search.path, "/entrez/eutils/esearch.fcgi");
  EXPECT_EQ(search.query_param("tool"), "KESTO");
  EXPECT_EQ(search.query_param("email"), "contact@example.org");
  EXPECT_EQ(search.query_param("retmode"), "json");
  EXPECT_EQ(search.query_param("api_key"), NCBI_KEY);
  EXPECT_EQ(search.query_param("db"), "clinvar");
  EXPECT_EQ(search.query_param("term"), "RS7412[Variant ID]")
      << "the term keeps the identifier as written";
  EXPECT_FALSE(search.query_param("retmax"));
  EXPECT_EQ(reqs[1].path, "/entrez/eutils/esummary.fcgi");
  EXPECT_EQ(reqs[1].query_param("id"), "17848,441,17864");
  EXPECT_EQ(reqs[1].query_param("api_key"), NCBI_KEY);

  // rs7412 shares the cache key of RS7412: same records, this call's identifier, no request.
  auto cached = c.post_json("/enrich/clinvar", {{"rsid", "rs7412"}}).json();
  EXPECT_EQ(cached["rsid"], "rs7412");
  EXPECT_EQ(cached["variants"], first.json()["variants"]);
  EXPECT_EQ(ncbi.requests().size(), 2u);
  // The log is read after the sidecar has stopped, so it covers both the fetched and the cached
  // call.
  s.stop();
  EXPECT_EQ(s.stderr_text().find(NCBI_KEY), std::string::npos) << "the key never reaches the log";
}

TEST(Enrich, ClinVarAbsenceIsCachedAndFailuresAreNot) {
  EutilsStandin ncbi;
  Sidecar s({.env = env_for(ncbi)});
  Client c(s.base_url());
  // No ids are registered for this term, so the search succeeds with an empty result. That is a
  // real answer and may be cached, unlike a failure.
  auto none = c.post_json("/enrich/clinvar", {{"rsid", "rs999999"}});
  EXPECT_EQ(none.body, R"({"found":false,"rsid":"rs999999","variants":[]})");
  EXPECT_FALSE(ncbi.requests()[0].query_param("api_key")) << "no key set, none sent";
  c.post_json("/enrich/clinvar", {{"rsid", "rs999999"}});
  EXPECT_EQ(ncbi.requests().size(), 1u) << "no record is remembered";

  // The record exists before any failure is provoked, so each "not found" below can only come from
  // the failure.
  ncbi.ids("clinvar", "rs1[Variant ID]", {"5"});
  ncbi.summary("clinvar", "5", clinvar_summary("t", "Benign", ""));
  struct Case {
    const char* service;
    Failure how;
  };
  // Covers an HTTP error, an error member, a missing member and a non-JSON reply on the search,
  // then two of these on the summary step.
  for (auto [service, how] :
       {Case{"esearch.fcgi", Failure::status_503}, Case{"esearch.fcgi", Failure::error_member},
        Case{"esearch.fcgi", Failure::missing_member}, Case{"esearch.fcgi", Failure::not_json},
        Case{"esummary.fcgi", Failure::error_member},
        Case{"esummary.fcgi", Failure::missing_member}}) {
    SCOPED_TRACE(std::string(service) + " failure " + std::to_string(static_cast<int>(how)));
    // Only one failure is armed. A retry would therefore succeed and report the record, so
    // found:false also shows that ClinVar requests are not repeated.
    ncbi.fail(service, 1, how);
    auto before = ncbi.requests().size();
    auto failed = c.post_json("/enrich/clinvar", {{"rsid", "rs1"}});
    EXPECT_EQ(failed.body, R"({"found":false,"rsid":"rs1","variants":[]})");
    // A failed search ends the call after one request; a failed summary follows a good search,
    // making two. The second count also shows that the search result was not kept from the
    // previous round.
    EXPECT_EQ(ncbi.requests().size(), before + (std::string(service) == "esearch.fcgi" ? 1u : 2u))
        << "one attempt";
  }
  // Uses the same rsid as every failing round, so a cached failure would still answer false here.
  auto found = c.post_json("/enrich/clinvar", {{"rsid", "rs1"}}).json();
  EXPECT_EQ(found["found"], true) << "none of the failures was cached";
  EXPECT_EQ(found["variants"][0]["clinical_significance"], "Benign");
}

// A null argument leaves the field out altogether, while an empty string keeps it present but
// blank, letting tests tell the two cases apart.
Json pubmed_summary(std::vector<std::string> authors, Json fulljournal, Json source, Json pubdate) {
  Json list = Json::array();
  for (auto& a : authors) list.push_back({{"name", a}, {"authtype", "Author"}});
  Json s = {{"uid", "x"}, {"title", "A title"}, {"authors", list}};
  if (!fulljournal.is_null()) s["fulljournalname"] = fulljournal;
  if (!source.is_null()) s["source"] = source;
  if (!pubdate.is_null()) s["pubdate"] = pubdate;
  return s;
}

TEST(Enrich, PubMedHitsFieldRulesParametersAndCache) {
  EutilsStandin ncbi;
  ncbi.ids("pubmed", "APOE alzheimer", {"31000001", "31000002", "31000003"});
  // Five authors are cut to the first three, and "2019 Mar 5" is reduced to the year "2019".
  ncbi.summary("pubmed", "31000001",
               pubmed_summary({"Smith J", "Doe A", "Roe B", "Poe C", "Moe D"}, "Nature genetics",
                              "Nat Genet", "2019 Mar 5"));
  // The blank full journal name makes the reply fall back to source, "Lancet". 31000003 gets no
  // summary at all, yet stays in the list with empty fields and a null journal.
  ncbi.summary("pubmed", "31000002", pubmed_summary({}, "", "Lancet", "2021"));
  Sidecar s({.env = env_for(ncbi)});
  Client c(s.base_url());

  auto reply = c.post_json("/enrich/pubmed", {{"query", "APOE alzheimer"}, {"max_results", 3}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"hits":[)"
      R"({"pmid":"31000001","title":"A title","authors":["Smith J","Doe A","Roe B"],"journal":"Nature genetics","year":"2019","url":"https://pubmed.ncbi.nlm.nih.gov/31000001/"},)"
      R"({"pmid":"31000002","title":"A title","authors":[],"journal":"Lancet","year":"2021","url":"https://pubmed.ncbi.nlm.nih.gov/31000002/"},)"
      R"({"pmid":"31000003","title":"","authors":[],"journal":null,"year":"","url":"https://pubmed.ncbi.nlm.nih.gov/31000003/"}]})");
  auto reqs = ncbi.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query_param("db"), "pubmed");
  EXPECT_EQ(reqs[0].query_param("term"), "APOE alzheimer");
  EXPECT_EQ(reqs[0].query_param("retmax"), "3");
  EXPECT_EQ(reqs[0].query_param("sort"), "relevance");
  EXPECT_EQ(reqs[0].query_param("tool"), "KESTO");
  EXPECT_EQ(reqs[0].query_param("retmode"), "json");
  EXPECT_EQ(reqs[1].query_param("id"), "31000001,31000002,31000003");

  // Repeats both the query and the maximum, because the two together select the cache entry.
  c.post_json("/enrich/pubmed", {{"query", "APOE alzheimer"}, {"max_results", 3}});
  EXPECT_EQ(ncbi.requests().size(), 2u) << "served from the cache";

  // Nothing found: an empty list, cached; another maximum is another entry; no esummary.
  EXPECT_EQ(c.post_json("/enrich/pubmed", {{"query", "nothing here"}}).body, R"({"hits":[]})");
  // The count goes from 2 to 3 for the first empty search and stays there for this repeat. Asking
  // with max_results 2 then raises it to 4.
  c.post_json("/enrich/pubmed", {{"query", "nothing here"}});
  EXPECT_EQ(ncbi.requests().size(), 3u);
  c.post_json("/enrich/pubmed", {{"query", "nothing here"}, {"max_results", 2}});
  EXPECT_EQ(ncbi.requests().size(), 4u);
  // The single summary request belongs to the first query; an empty search has no ids to look up.
  EXPECT_EQ(ncbi.count("esummary.fcgi"), 1u);
}

TEST(Enrich, PubMedClampAndValidation) {
  EutilsStandin ncbi;
  Sidecar s({.env = env_for(ncbi)});
  Client c(s.base_url());
  struct Clamp {
    Json body;
    const char* retmax;
  };
  // The default is 4 and the accepted range 1 to 10, with numeric strings converted. The last
  // value is the largest unsigned 64-bit number: read as signed it would become -1 and clamp to 1,
  // so expecting 10 guards against wrap-around.
  const std::vector<Clamp> clamps = {
      {{{"query", "q1"}}, "4"},
      {{{"query", "q2"}, {"max_results", 0}}, "1"},
      {{{"query", "q3"}, {"max_results", -7}}, "1"},
      {{{"query", "q4"}, {"max_results", 50}}, "10"},
      {{{"query", "q5"}, {"max_results", 1e30}}, "10"},
      {{{"query", "q6"}, {"max_results", "6"}}, "6"},
      {{{"query", "q7"}, {"max_results", 18446744073709551615ull}}, "10"},
  };
  for (const auto& [body, retmax] : clamps) {
    SCOPED_TRACE(body.dump());
    // Clearing the record makes requests()[0] belong to this case. The queries q1 to q7 also
    // differ, so none is answered from the cache.
    ncbi.server().clear();
    auto r = c.post_json("/enrich/pubmed", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(ncbi.requests().size(), 1u);
    EXPECT_EQ(ncbi.requests()[0].query_param("retmax"), retmax);
  }
  ncbi.server().clear();
  struct Refused {
    const char* path;
    std::string body;
  };
  // Bodies are raw text because one of them is not JSON at all. A fractional 2.5 is refused,
  // whereas the oversized whole number 1e30 above is clamped.
  for (const auto& [path, body] :
       std::vector<Refused>{{"/enrich/pubmed", "{}"},
                            {"/enrich/pubmed", R"({"query": 5})"},
                            {"/enrich/pubmed", R"({"query": "q", "max_results": "many"})"},
                            {"/enrich/pubmed", R"({"query": "q", "max_results": 2.5})"},
                            {"/enrich/pubmed", "not json"},
                            {"/enrich/clinvar", "{}"},
                            {"/enrich/clinvar", R"({"rsid": null})"},
                            {"/enrich/snpedia", R"({"rsid": ["rs1"]})"}}) {
    SCOPED_TRACE(std::string(path) + " " + body);
    auto r = c.post(path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422);
    // Validation errors carry a list in detail rather than a single message string.
    EXPECT_TRUE(r.json()["detail"].is_array());
  }
  EXPECT_TRUE(ncbi.requests().empty()) << "a refused request asks nothing";
}

TEST(Enrich, PubMedRetriesThenGivesUpWithoutCaching) {
  EutilsStandin ncbi;
  ncbi.ids("pubmed", "vdr", {"1"});
  ncbi.summary("pubmed", "1", pubmed_summary({"A"}, "J", "", "2020"));
  Sidecar s({.env = env_for(ncbi)});
  Client c(s.base_url());

  // Two failures are armed and up to three attempts are made, so the last one gets through.
  ncbi.fail("esearch.fcgi", 2, Failure::error_member);
  auto recovered = c.post_json("/enrich/pubmed", {{"query", "vdr"}}).json();
  EXPECT_EQ(recovered["hits"].size(), 1u) << "the third attempt succeeded";
  EXPECT_EQ(ncbi.count("esearch.fcgi"), 3u);

  // Three failures use up every attempt. The different max_results matters: repeating the earlier
  // body would be served from the cache and never reach esummary.
  ncbi.fail("esummary.fcgi", 3, Failure::status_503);
  EXPECT_EQ(c.post_json("/enrich/pubmed", {{"query", "vdr"}, {"max_results", 2}}).body,
            R"({"hits":[]})");
  // One summary request came from the recovered call and three from this one.
  EXPECT_EQ(ncbi.count("esummary.fcgi"), 1u + 3u);
  // Sends the identical body again, so a cached empty list would show up here.
  auto later = c.post_json("/enrich/pubmed", {{"query", "vdr"}, {"max_results", 2}}).json();
  EXPECT_EQ(later["hits"].size(), 1u) << "the failure was not cached";
}

TEST(Enrich, AtMostTwoPubMedRequestsInFlight) {
  EutilsStandin ncbi;
  // Holding each reply for 300 ms makes the callers overlap; with instant replies the limit might
  // never be reached.
  ncbi.delay(std::chrono::milliseconds(300));
  Sidecar s({.env = env_for(ncbi)});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Each thread has its own client and its own topic, so no call can be answered from another's
  // cached result.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      Client c(s.base_url());
      if (c.post_json("/enrich/pubmed", {{"query", "topic " + std::to_string(i)}}).status == 200)
        ++ok;
    });
  }
  // All callers must finish before the counters are read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(ncbi.count("esearch.fcgi"), 8u);
  // Exactly two is expected: a higher peak breaks the limit, and a peak of one would mean the
  // requests were merely serialised.
  EXPECT_EQ(ncbi.server().max_in_flight(), 2u);
}

TEST(Enrich, SnpediaAnswersAndErrorRepliesAreNotCached) {
  StandinServer wiki;
  std::atomic<bool> failing{true};
  wiki.on("GET", "/w/api.php", [&](const RecordedRequest& r) {
    if (failing)
      return StandinResponse::json({{"error", {{"code", "ratelimited"}, {"info", "slow down"}}}});
    const std::string title = r.query_param("titles").value_or("");
    // Only this capitalisation has a page, so a hit shows that "RS429358" was rewritten to
    // "Rs429358" before the lookup. Other titles get the MediaWiki form for an absent page, id
    // "-1" with a missing member.
    if (title != "Rs429358")
      return StandinResponse::json(
          {{"query", {{"pages", {{"-1", {{"title", title}, {"missing", ""}}}}}}}});
    Json rev = {
        {"slots",
         {{"main", {{"*", "{{Rsnum|rsid=429358|Gene=apoe|Magnitude=3}}\nAn APOE marker."}}}}}};
    return StandinResponse::json(
        {{"query", {{"pages", {{"1", {{"title", title}, {"revisions", Json::array({rev})}}}}}}}});
  });
  Sidecar s({.env = {{"KESTO_SNPEDIA_API_URL", wiki.base_url() + "/w/api.php"}}});
  Client c(s.base_url());
  auto failed = c.post_json("/enrich/snpedia", {{"rsid", "RS429358"}});
  EXPECT_EQ(failed.body, R"({"found":false,"rsid":"RS429358"})");
  EXPECT_EQ(wiki.requests().size(), 3u) << "three attempts";
  // From here the wiki answers normally, so the next call succeeds only if the error reply was not
  // stored.
  failing = false;
  auto found = c.post_json("/enrich/snpedia", {{"rsid", "RS429358"}}).json();
  EXPECT_EQ(wiki.requests().size(), 4u) << "the error reply was not cached as no page";
  ASSERT_EQ(found["found"], true);
  std::vector<std::string> keys;
  // Keys are gathered in reply order, so the comparison fixes their sequence as well as their
  // presence.
  for (auto& [k, v] : found.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "rsid", "gene", "chromosome", "position",
                                            "orientation", "stabilized_orientation", "summary",
                                            "magnitude", "repute", "genotypes", "wikitext_chars",
                                            "url", "genotype_pages"}));
  // A found record carries the lower-case identifier, while a not-found reply echoes the spelling
  // that was sent, as with "Rs1" below. The gene goes the other way, from "apoe" to "APOE".
  EXPECT_EQ(found["rsid"], "rs429358");
  EXPECT_EQ(found["gene"], "APOE");
  EXPECT_EQ(c.post_json("/enrich/snpedia", {{"rsid", "Rs1"}}).body,
            R"({"found":false,"rsid":"Rs1"})");
}

TEST(Enrich, HostedIdentityRequiresAToken) {
  EutilsStandin ncbi;
  auto env = env_for(ncbi);
  // Setting this secret is what makes the endpoints demand a token; the one made below is signed
  // with the same value.
  env["SUPABASE_JWT_SECRET"] = "enrich-secret";
  auto made = make_tokens({{"tokens",
                            {{"ok",
                              {{"alg", "HS256"},
                               {"secret", "enrich-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}}}}});
  Sidecar s({.env = env});
  Client c(s.base_url());
  for (const char* path : {"/enrich/snpedia", "/enrich/clinvar", "/enrich/pubmed"}) {
    // One body carries both rsid and query, so it is valid for all three endpoints and a 401
    // cannot be confused with a validation error.
    auto r = c.post_json(path, {{"rsid", "rs1"}, {"query", "q"}});
    EXPECT_EQ(r.status, 401) << path;
  }
  // The token check comes before any lookup, so refused calls cause no E-utilities traffic.
  EXPECT_TRUE(ncbi.requests().empty());
  HeaderList auth = {{"Authorization", "Bearer " + made["tokens"]["ok"].get<std::string>()}};
  // The same ClinVar body now passes; with no ids registered it finds nothing, which is still a
  // 200.
  EXPECT_EQ(c.post_json("/enrich/clinvar", {{"rsid", "rs1"}}, auth).status, 200);
}

}  // namespace
}  // namespace kesto::testing
