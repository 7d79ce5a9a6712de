/*
 * Checks routing, prompt assembly, citation numbering and the parts of the skills that work
 * without stored data or outside services. The routing and coercion cases are tables: one loop
 * runs them and prints the input of a failing row. The skill calls use a default Ctx and arguments
 * that make the lookups return before they fetch anything. Expected JSON is compared as dumped
 * text where member order matters.
 */
#include "agents/router.h"

#include <gtest/gtest.h>

#include "agents/citations.h"
#include "agents/prompts.h"
#include "agents/skills.h"

namespace kesto::agents {
namespace {

// Rows with an override check both ways: "generalist" beats the pharma keyword in "warfarin",
// while "Pharma" and "cardio" match no key exactly and leave the choice to the keywords. The row
// with bytes FF and FE shows that invalid UTF-8 does not hide a later keyword.
TEST(Router, Table) {
  struct Case {
    const char* message;
    std::optional<std::string> override_key;
    const char* expected;
  };
  const Case cases[] = {
      {"Does my ACE genotype help my running?", std::nullopt, "exercise"},
      {"Is caffeine bad for my sleep?", std::nullopt, "nutrition"},  // 1 to 1: the earlier row wins
      {"Tell me about my DNA", std::nullopt, "generalist"},
      {"What about warfarin?", std::nullopt, "pharma"},
      {"Vitamin D and immunity", std::nullopt,
       "immunity"},  // "vitamin d" as a phrase; immunity is not immun
      {"APOE AND MEMORY", std::nullopt, "brain_health"},
      {"What does lactose do to me?", std::nullopt, "nutrition"},
      {"lactase persistence", std::nullopt, "generalist"},       // lact is a word of its own only
      {"my CYP2D6 status", std::nullopt, "generalist"},          // CYP2D6 does not score for CYP
      {"drugs and me", std::nullopt, "generalist"},              // no plural forms
      {"caffeine—sleep or coffee?", std::nullopt, "nutrition"},  // the dash separates words
      {"sleep—memory—mood", std::nullopt, "brain_health"},
      {"décaféinécaffeine", std::nullopt, "generalist"},  // é is a letter: no word boundary
      {"caffeine_x", std::nullopt, "generalist"},         // _ is a word character
      {"Κafé caffeine", std::nullopt, "nutrition"},
      {"anything", "pharma", "pharma"},
      {"Does my ACE genotype help my running?", "Pharma", "exercise"},  // case-sensitive override
      {"Does my ACE genotype help my running?", "cardio", "exercise"},
      {"warfarin", "generalist", "generalist"},
      {"bad\xff\xfe bytes drug", std::nullopt, "pharma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.message, c.override_key), c.expected) << c.message;
  }
  // The indexes depend on the table order: 1 is the exercise row, where "ace" and "running" score,
  // and 4 is the pharma row.
  EXPECT_EQ(count_keywords("Does my ACE genotype help my running?", PATTERNS[1].keywords), 2);
  EXPECT_EQ(count_keywords("drug drug drug", PATTERNS[4].keywords), 1) << "a keyword counts once";
}

TEST(Prompts, EverySpecialistHasCommonPartAndDomain) {
  for (const auto& key : SPECIALISTS) {
    const std::string& p = prompt_for(key);
    // Position 0 proves that the common part comes first, not merely that it is present.
    EXPECT_EQ(p.find("You are part of KESTO"), 0u) << key;
    for (const char* heading :
         {"\nHard rules (do not violate):\n", "\nVisualization:\n", "\nFormatting:\n"})
      EXPECT_NE(p.find(heading), std::string::npos) << key << heading;
    EXPECT_NE(p.find("Informational only — discuss with a clinician."), std::string::npos);
    EXPECT_NE(p.find("\n\nDomain:"), std::string::npos) << key;
  }
  EXPECT_NE(prompt_for("pharma").find("Never recommend a drug"), std::string::npos);
  EXPECT_EQ(prompt_for("no-such-key"), prompt_for("generalist"));
}

// Numbers go to distinct (kind, id) pairs: pubmed 123 gets 1, clinvar 123 gets 2, the repeated
// pubmed 123 gets 1 again and rs1 gets 3, so four adds leave three sources.
TEST(Citations, NumbersWithoutGapsAndFirstRegistrationWins) {
  CitationRegistry r;
  EXPECT_EQ(r.flush(), nlohmann::ordered_json::array());
  EXPECT_EQ(r.add({"pubmed", "123", "First title", "u1", "J (2020)"}), 1);
  EXPECT_EQ(r.add({"clinvar", "123", "ClinVar 123", "u2", std::nullopt}), 2)
      << "same id, other kind";
  EXPECT_EQ(r.add({"pubmed", "123", "Second title", "u3", "K (2021)"}), 1);
  EXPECT_EQ(r.add({"snpedia", "rs1", "SNPedia: rs1", "u4", ""}), 3);
  auto list = r.flush();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(
      list[0].dump(),
      R"j({"n":1,"kind":"pubmed","id":"123","title":"First title","url":"u1","excerpt":"J (2020)"})j");
  EXPECT_TRUE(list[1]["excerpt"].is_null());
  EXPECT_EQ(r.flush(), list) << "flush keeps the sources";
}

TEST(Skills, ArgumentCoercion) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json args;
    std::int64_t expected;
  };
  // The fallback is 10, so an expected 10 marks a value that was refused. Floats are cut toward
  // zero, 7.9 to 7 and -2.5 to -2. A number beyond the 64-bit range is held at the limit, but the
  // same kind of excess in a string counts as unreadable and gives the fallback.
  const Case ints[] = {
      {{{"limit", 5}}, 5},
      {{{"limit", "5"}}, 5},
      {{{"limit", " 7 "}}, 7},
      {{{"limit", 7.9}}, 7},
      {{{"limit", -2.5}}, -2},
      {{{"limit", "many"}}, 10},
      {{{"limit", nullptr}}, 10},
      {{{"limit", true}}, 10},
      {Json::object(), 10},
      {{{"limit", 1e300}}, INT64_MAX},
      {{{"limit", "99999999999999999999999"}}, 10},
      {{{"limit", 18446744073709551615ull}}, INT64_MAX},
  };
  for (const auto& c : ints)
    EXPECT_EQ(integer_argument(c.args, "limit", 10), c.expected) << c.args.dump();
  EXPECT_EQ(text_argument({{"rsid", "rs1"}}, "rsid"), "rs1");
  EXPECT_EQ(text_argument({{"rsid", 42}}, "rsid"), "42");
  EXPECT_FALSE(text_argument({{"rsid", {{"type", "string"}}}}, "rsid"))
      << "a copied schema fragment";
  EXPECT_FALSE(text_argument({{"rsid", ""}}, "rsid"));
  EXPECT_FALSE(text_argument({{"rsid", nullptr}}, "rsid"));
}

TEST(Skills, SchemasInOrderAndVisualizationEcho) {
  const auto& schemas = tool_schemas();
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s["name"]);
  // Order is part of the check because the indexed tests below rely on it: 0 is get_user_variants
  // and 4 is render_visualization.
  EXPECT_EQ(names, (std::vector<std::string>{"get_user_variants", "lookup_snpedia", "pubmed_search",
                                             "clinvar_lookup", "render_visualization"}));
  EXPECT_EQ(schemas[0]["input_schema"]["properties"]["limit"]["default"], 10);
  EXPECT_FALSE(schemas[0]["input_schema"].contains("required"));
  EXPECT_EQ(schemas[4]["input_schema"]["required"],
            nlohmann::ordered_json::array({"chart_type", "title", "items"}));
  Ctx ctx;
  // The argument replaces the preset rendered value but keeps its place, so the member still comes
  // first in the dump.
  auto r = render_visualization({{"title", "T"}, {"rendered", false}}, ctx);
  EXPECT_EQ(r.dump(), R"({"rendered":false,"title":"T"})");
  EXPECT_EQ(lookup_snpedia({{"rsid", {{"type", "string"}}}}, ctx).dump(),
            R"({"found":false,"error":"no rsid provided"})");
  EXPECT_EQ(pubmed_skill(nlohmann::ordered_json::object(), ctx).dump(),
            R"({"hits":[],"error":"no query provided"})");
  // Lookups refused for want of an argument must not use up citation numbers.
  EXPECT_EQ(ctx.registry.size(), 0u);
}

}  // namespace
}  // namespace kesto::agents
