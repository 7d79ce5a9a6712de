// Enrichment cache, tags and user state on SQLite, SQLCipher and PostgreSQL.
#include "store/knowledge.h"

#include <thread>

#include "store/engine.h"
#include "store/repository.h"
#include "store/secret_box.h"
#include "store_fixture.h"

namespace kesto::store {
namespace {

using testing::StoreTest;

class Knowledge : public StoreTest {
 protected:
  void seed_small_catalogue() {
    Connection c = get_engine()->connect();
    c.exec(
        "INSERT INTO tag (slug, label, description) VALUES ('lactase-persistence', 'Lactase "
        "Persistence', 'milk'),"
        "('longevity', 'Longevity', 'long life'), ('empty', 'Empty Tag', ''), "
        "('cognitive-function', 'Cognitive Function', '');"
        "INSERT INTO gene_tag (gene, tag_slug) VALUES ('MCM6', 'lactase-persistence'), ('LCT', "
        "'lactase-persistence'),"
        "('APOE', 'longevity'), ('APOE', 'cognitive-function');"
        "INSERT INTO variant_tag (rsid, tag_slug) VALUES ('rs4988235', 'lactase-persistence'),"
        "('rs182549', 'lactase-persistence'), ('rs429358', 'longevity');");
  }
};

TEST_P(Knowledge, EnrichmentCacheUpsertsAndLowerCasesTheMarker) {
  EXPECT_FALSE(get_cached_enrichment("rs1", "snpedia"));
  cache_enrichment("RS1", "snpedia", "null");
  EXPECT_EQ(get_cached_enrichment("rs1", "snpedia"), "null");
  cache_enrichment("rs1", "snpedia", R"({"rsid":"rs1"})");
  EXPECT_EQ(get_cached_enrichment("Rs1", "snpedia"), R"({"rsid":"rs1"})");
  EXPECT_FALSE(get_cached_enrichment("rs1", "clinvar"));
  Connection c = get_engine()->connect();
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM enrichment"), 1);
}

TEST_P(Knowledge, ConcurrentFirstWritesOfOneMarkerBothSucceed) {
  constexpr int writers = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([i, &failures] {
      try {
        cache_enrichment("rs777", "snpedia", "{\"n\":" + std::to_string(i) + "}");
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Connection c = get_engine()->connect();
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM enrichment WHERE rsid = 'rs777'"), 1);
}

TEST_P(Knowledge, TagCatalogueQueries) {
  seed_small_catalogue();
  auto tags = list_tags();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].tag.label, "Cognitive Function");  // by label
  EXPECT_EQ(tags[1].tag.slug, "empty");
  EXPECT_EQ(tags[1].gene_count, 0);
  EXPECT_EQ(tags[1].variant_count, 0);
  EXPECT_EQ(tags[2].tag.slug, "lactase-persistence");
  EXPECT_EQ(tags[2].gene_count, 2);
  EXPECT_EQ(tags[2].variant_count, 2);

  EXPECT_TRUE(get_tag("longevity"));
  EXPECT_FALSE(get_tag("Longevity"));
  EXPECT_EQ(get_tags_for_variant("RS4988235").at(0).slug, "lactase-persistence");
  auto apoe = get_tags_for_gene("apoe");
  ASSERT_EQ(apoe.size(), 2u);
  EXPECT_EQ(apoe[0].slug, "cognitive-function");
  EXPECT_EQ(apoe[1].slug, "longevity");

  auto none = get_items_for_tag("lactase-persistence");
  EXPECT_EQ(none.genes, (std::vector<std::string>{"LCT", "MCM6"}));
  EXPECT_TRUE(none.variants.empty()) << "no genome, no variants";

  replace_genome("g.txt", {{"rs4988235", "2", 136608646, "G;G", "MCM6"},
                           {"rs999", "2", 136600000, "A;A", "mcm6"},
                           {"rs182549", "2", 136616754, "C;C", std::nullopt},
                           {"rs1", "1", 5, "A", "OTHER"}});
  auto items = get_items_for_tag("lactase-persistence");
  ASSERT_EQ(items.variants.size(), 3u);
  EXPECT_EQ(items.variants[0].variant.rsid, "rs999");
  EXPECT_EQ(items.variants[0].source, "gene");  // lower-case gene matches MCM6
  EXPECT_EQ(items.variants[1].variant.rsid, "rs4988235");
  EXPECT_EQ(items.variants[1].source, "direct");  // direct wins over the gene link, listed once
  EXPECT_EQ(items.variants[2].variant.rsid, "rs182549");
  EXPECT_EQ(items.variants[2].source, "direct");
  EXPECT_TRUE(get_items_for_tag("no-such-tag").genes.empty());
}

TEST_P(Knowledge, UserStateKeepsApiKeysEncryptedAtRest) {
  update_settings({{"user_key_encryption_key", std::string(64, '7')}});
  auto fresh = upsert_user_state("u1", {.llm_model = std::optional<std::string>("gpt-4o")});
  EXPECT_EQ(fresh.llm_provider, "anthropic");
  EXPECT_FALSE(fresh.llm_api_key);
  EXPECT_EQ(fresh.llm_model, "gpt-4o");

  auto saved = upsert_user_state(
      "u1", {.llm_provider = "openai", .llm_api_key = std::optional<std::string>("sk-secret")});
  EXPECT_EQ(saved.llm_provider, "openai");
  EXPECT_EQ(saved.llm_api_key, "sk-secret");
  EXPECT_EQ(saved.llm_model, "gpt-4o") << "fields not given keep their values";
  Connection c = get_engine()->connect();
  Statement raw = c.prepare("SELECT llm_api_key FROM user_state WHERE user_id = 'u1'");
  ASSERT_TRUE(raw.step());
  EXPECT_EQ(raw.text(0).rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(raw.text(0).find("sk-secret"), std::string::npos);
  raw.reset();

  // A row written in clear text before encryption existed is still read.
  c.exec(
      "INSERT INTO user_state (user_id, llm_provider, llm_api_key, updated_at) VALUES "
      "('legacy', 'groq', 'gsk-plain', '2025-01-01 10:00:00')");
  auto legacy = get_user_state("legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->llm_api_key, "gsk-plain");
  EXPECT_EQ(legacy->updated_at, "2025-01-01T10:00:00");

  update_settings({{"user_key_encryption_key", nullptr}});
  EXPECT_THROW(upsert_user_state("u2", {.llm_api_key = std::optional<std::string>("sk-x")}),
               StoreError);
  EXPECT_FALSE(get_user_state("u2")) << "a refused save stores nothing";
  EXPECT_THROW(get_user_state("u1"), StoreError) << "a sealed key cannot be read without the key";
}

KESTO_ALL_STORES(Knowledge);

TEST(SecretBox, SealOpenAndTamper) {
  const std::string key(64, 'c');
  std::string sealed = seal("sk-ant-123", key);
  EXPECT_NE(sealed, seal("sk-ant-123", key)) << "a fresh nonce each time";
  EXPECT_EQ(unseal(sealed, key), "sk-ant-123");
  EXPECT_EQ(unseal("plain-old", std::nullopt), "plain-old");
  std::string tampered = sealed;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_THROW(unseal(tampered, key), StoreError);
  EXPECT_THROW(unseal(sealed, std::string(64, 'd')), StoreError);
  EXPECT_THROW(seal("x", "short"), StoreError);
}

}  // namespace
}  // namespace kesto::store
