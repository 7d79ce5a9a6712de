#include "enrich/clinvar.h"

#include <gtest/gtest.h>

#include <atomic>

#include "enrich/response_cache.h"
#include "settings.h"
#include "standin.h"
#include "store/engine.h"
#include "tempdir.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;

using standins::RecordedRequest;
using standins::StandinResponse;

class ClinVarClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("KESTO_EUTILS_BASE_URL", (ncbi_.base_url() + "/entrez/eutils").c_str(), 1);
    reset_settings_for_tests();
    reset_cache_for_tests();
    store::init_db(home_.path() / "db.sqlite", std::nullopt, std::nullopt);
    // E-utilities' JSON for one made-up record (a test fixture, not ClinVar's); the first search
    // fails when `down` is set.
    ncbi_.on("GET", "/entrez/eutils/esearch.fcgi", [this](const RecordedRequest&) {
      if (down_.exchange(false)) return StandinResponse::text("Service Unavailable", 503);
      return StandinResponse::json({{"esearchresult", {{"idlist", {"800001"}}}}});
    });
    ncbi_.on("GET", "/entrez/eutils/esummary.fcgi", [](const RecordedRequest&) {
      return StandinResponse::json(
          {{"result",
            {{"uids", {"800001"}},
             {"800001",
              {{"title", "test fixture A>G"},
               {"germline_classification",
                {{"description", "Pathogenic"}, {"review_status", "reviewed by expert panel"}}},
               {"variation_set", {{{"canonical_spdi", "NC_000001.11:900000:A:G"}}}}}}}}});
    });
  }
  void TearDown() override {
    store::close_db();
    reset_cache_for_tests();
    ::unsetenv("KESTO_EUTILS_BASE_URL");
    reset_settings_for_tests();
  }
  kesto::testing::TempDir home_;
  std::atomic<bool> down_{false};  // before the server, whose handlers read it
  standins::StandinServer ncbi_;
};

// Records cached before they carried the review fields are asked for again; when ClinVar cannot
// be reached then, they answer as cached, with the new fields empty.
TEST_F(ClinVarClient, RecordsCachedWithoutReviewFieldsAreAskedForAgain) {
  const Json old_records = Json::parse(
      R"([{"id": "800001", "title": "t", "clinical_significance": "Pathogenic", "url": "u"}])");
  cache().set("clinvar:900001", old_records, CLINVAR_TTL);
  down_ = true;
  auto stale = clinvar_lookup("rs900001");
  ASSERT_TRUE(stale);
  const auto& kept = (*stale)["variants"][0];
  EXPECT_EQ(kept["clinical_significance"], "Pathogenic");
  EXPECT_TRUE(kept["review_status"].is_null());
  EXPECT_EQ(kept["stars"], 0);
  EXPECT_TRUE(kept["alt"].is_null());
  EXPECT_EQ(ncbi_.requests().size(), 1u);

  auto fresh = clinvar_lookup("rs900001");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["variants"][0]["stars"], 3);
  EXPECT_EQ((*fresh)["variants"][0]["alt"], "G");
  const auto asked = ncbi_.requests().size();
  EXPECT_EQ(asked, 3u);
  clinvar_lookup("rs900001");
  EXPECT_EQ(ncbi_.requests().size(), asked) << "once";
}

}  // namespace
}  // namespace kesto::enrich
