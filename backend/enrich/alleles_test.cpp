#include "enrich/alleles.h"

#include <gtest/gtest.h>

#include "enrich/clinvar.h"

namespace kesto::enrich {
namespace {

TEST(Alleles, TheUserOnSnpediasStrand) {
  struct Case {
    const char* genotype;
    const char* orientation;
    std::optional<std::string> alleles;
    bool flipped;
  };
  const std::vector<Case> cases = {
      {"A;G", "minus", "C;T", true},
      {"A;G", "plus", "A;G", false},
      {"A;G", "", "A;G", false},  // no orientation given: as is
      {"A;G", " MiNuS ", "C;T", true},
      // An A/T marker on minus: the heterozygote reads the same but was turned; the homozygote
      // becomes the other genotype, whose page a comparison as is would have picked.
      {"A;T", "minus", "A;T", true},
      {"A;A", "minus", "T;T", true},
      {"C;C", "minus", "G;G", true},
      {"CT", "minus", "A;G", true},  // the reference genome's letters without a separator
      {"G", "minus", "C", true},     // a single call (X, Y, MT)
      {"T", "plus", "T", false},
      {"D;I", "minus", "D;I", false},  // insertions and deletions are never complemented
      {"D;D", "minus", "D;D", false},
      {"", "minus", std::nullopt, false},  // a no-call
      {"a;g", "plus", "A;G", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.genotype) + " " + c.orientation);
    auto got = snpedia_orientation(c.genotype, c.orientation);
    ASSERT_EQ(got.has_value(), c.alleles.has_value());
    if (!got) continue;
    EXPECT_EQ(got->alleles, *c.alleles);
    EXPECT_EQ(got->flipped, c.flipped);
  }
}

TEST(Alleles, NotationsOfASource) {
  struct Case {
    const char* notation;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"(C;T)", "C;T"}, {"(t;c)", "C;T"},   {"T;C", "C;T"},     {"CT", "C;T"}, {"T/C", "C;T"},
      {"(A)", "A"},     {" (D;I) ", "D;I"}, {"(-;AT)", "-;AT"}, {"", ""},      {"()", ""},
      {"rs1234", ""},   {"(C;)", ""},       {"(N;N)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(allele_key(c.notation), c.key) << c.notation;
}

TEST(Alleles, CopiesOfAClinVarAllele) {
  struct Case {
    const char* genotype;
    const char* ref;
    const char* alt;
    std::optional<int> copies;
  };
  const std::vector<Case> cases = {
      {"C;T", "C", "T", 1},
      {"T;T", "C", "T", 2},
      {"C;C", "C", "T", 0},
      {"CT", "C", "T", 1},
      {"T", "C", "T", 1},  // hemizygous: one allele, one copy
      {"C", "C", "T", 0},
      {"", "C", "T", std::nullopt},     // no call
      {"A;G", "C", "T", std::nullopt},  // another strand or another allele: cannot tell
      {"C;G", "C", "T", std::nullopt},  // one allele outside ref and alt
      {"D;I", "C", "T", std::nullopt},
      {"C;T", "", "", std::nullopt},  // not a single-base record
      {"c;t", "C", "t", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alt_copies(c.genotype, c.ref, c.alt), c.copies)
        << c.genotype << " " << c.ref << ">" << c.alt;
  }
}

TEST(ClinVarRules, GoldStarsOfAReviewStatus) {
  struct Case {
    const char* status;
    int stars;
  };
  const std::vector<Case> cases = {
      {"practice guideline", 4},
      {"reviewed by expert panel", 3},
      {"criteria provided, multiple submitters, no conflicts", 2},
      {"criteria provided, single submitter", 1},
      {"criteria provided, conflicting classifications", 1},
      {"criteria provided, conflicting interpretations", 1},
      {"Reviewed by Expert Panel", 3},
      {"no assertion criteria provided", 0},
      {"no classification provided", 0},
      {"no classification for the single variant", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(review_stars(c.status), c.stars) << c.status;
}

TEST(ClinVarRules, SingleBaseOfACanonicalSpdi) {
  struct Case {
    const char* spdi;
    const char* ref;  // nullptr: none
    const char* alt;
  };
  const std::vector<Case> cases = {
      {"NC_000019.10:44908821:C:T", "C", "T"},          {"NC_000001.11:11796320:g:a", "G", "A"},
      {"NC_000017.11:43094297:CT:C", nullptr, nullptr},  // a deletion
      {"NC_000017.11:43094297::A", nullptr, nullptr},    // an insertion
      {"NC_000019.10:44908821:C:C", nullptr, nullptr},   // no change
      {"NC_000019.10:44908821:C", nullptr, nullptr},    {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = single_base_of_spdi(c.spdi);
    ASSERT_EQ(got.has_value(), c.ref != nullptr) << c.spdi;
    if (!got) continue;
    EXPECT_EQ(got->ref, c.ref);
    EXPECT_EQ(got->alt, c.alt);
  }
}

TEST(ClinVarRules, RecordFieldsFromASummary) {
  // Made-up summaries in ClinVar's esummary shape (test fixtures, not ClinVar data).
  const nlohmann::json snv = {
      {"title", "test fixture: made-up single-base record"},
      {"germline_classification",
       {{"description", "Pathogenic"},
        {"review_status", "criteria provided, multiple submitters, no conflicts"}}},
      {"variation_set",
       {{{"variation_xrefs", {{{"db_source", "dbSNP"}, {"db_id", "999001"}}}},
         {"canonical_spdi", "NC_000019.10:44908821:C:T"},
         {"variant_type", "single nucleotide variant"}}}}};
  auto r = clinvar_record("900001", &snv);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "clinical_significance", "url",
                                            "review_status", "stars", "ref", "alt"}));
  EXPECT_EQ(r["review_status"], "criteria provided, multiple submitters, no conflicts");
  EXPECT_EQ(r["stars"], 2);
  EXPECT_EQ(r["ref"], "C");
  EXPECT_EQ(r["alt"], "T");
  EXPECT_EQ(your_copies(r, std::string("T;T")), 2);
  EXPECT_TRUE(your_copies(r, std::nullopt).is_null()) << "no call in the genome";

  // A haplotype lists two variants: no one allele to count.
  nlohmann::json haplotype = snv;
  haplotype["variation_set"].push_back(haplotype["variation_set"][0]);
  auto h = clinvar_record("900002", &haplotype);
  EXPECT_TRUE(h["ref"].is_null());
  EXPECT_TRUE(your_copies(h, std::string("C;T")).is_null());

  // The older shape: review status under clinical_significance.
  const nlohmann::json old = {
      {"clinical_significance",
       {{"description", "Benign"}, {"review_status", "reviewed by expert panel"}}}};
  auto o = clinvar_record("900003", &old);
  EXPECT_EQ(o["stars"], 3);
  EXPECT_TRUE(o["ref"].is_null());

  auto none = clinvar_record("900004", nullptr);
  EXPECT_TRUE(none["review_status"].is_null());
  EXPECT_EQ(none["stars"], 0);
}

}  // namespace
}  // namespace kesto::enrich
