/*
 * Checks seeding against a store: seed, compare row counts with the catalogue, change rows by
 * hand, seed again and see that the changes survive. The expected totals follow the catalogue data
 * and must change with it.
 */
#include "store/tag_catalogue.h"

#include "store/engine.h"
#include "store/knowledge.h"
#include "store_fixture.h"

namespace kesto::store {
namespace {

class TagSeeding : public testing::StoreTest {
 protected:
  // The table name is pasted into the SQL, so pass only literals.
  std::int64_t count(const char* table) {
    Connection c = get_engine()->connect();
    return c.scalar_int(std::string("SELECT count(*) FROM ") + table);
  }
};

TEST_P(TagSeeding, SeedsTheWholeCatalogueOnceAndKeepsLocalChanges) {
  seed_tags();
  EXPECT_EQ(count("tag"), 25);
  EXPECT_EQ(count("gene_tag"), 394);
  EXPECT_EQ(count("variant_tag"), 123);
  {
    // The inner scope gives this connection back before seed_tags asks for its own.
    Connection c = get_engine()->connect();
    c.exec("UPDATE tag SET description = 'edited by hand' WHERE slug = 'longevity'");
    c.exec("INSERT INTO gene_tag (gene, tag_slug) VALUES ('LOCALGENE', 'longevity')");
  }
  seed_tags();
  EXPECT_EQ(count("tag"), 25);
  // The 394 catalogue links are skipped as already stored; LOCALGENE makes it 395.
  EXPECT_EQ(count("gene_tag"), 395) << "a link the catalogue does not list stays";
  EXPECT_EQ(count("variant_tag"), 123);
  EXPECT_EQ(get_tag("longevity")->description, "edited by hand");

  auto tags = list_tags();
  auto find = [&](const char* slug) {
    return *std::find_if(tags.begin(), tags.end(),
                         [&](const auto& t) { return t.tag.slug == slug; });
  };
  EXPECT_EQ(find("lactase-persistence").gene_count, 2);
  EXPECT_EQ(find("lactase-persistence").variant_count, 2);
  EXPECT_EQ(find("longevity").gene_count, 42);  // 41 plus the local one
  EXPECT_EQ(find("longevity").variant_count, 23);
  std::vector<std::string> apoe;
  // The lower-case query must find links that seeding stored under "APOE".
  for (const auto& t : get_tags_for_gene("apoe")) apoe.push_back(t.slug);
  EXPECT_EQ(apoe, (std::vector<std::string>{"cardiovascular-risk", "cognitive-function",
                                            "lipid-metabolism", "longevity"}));
}

KESTO_ALL_STORES(TagSeeding);

}  // namespace
}  // namespace kesto::store
