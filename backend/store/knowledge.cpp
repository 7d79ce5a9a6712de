#include "store/knowledge.h"

#include <cctype>

#include "settings.h"
#include "store/engine.h"
#include "store/secret_box.h"
#include "store/select.h"
#include "text.h"

namespace kesto::store {
namespace {

using text::lower;
using text::upper;

std::string by_label(const Connection& c, const char* column = "t.label") {
  // Character-code order on both databases.
  return c.dialect() == Dialect::postgresql ? std::string(column) + " COLLATE \"C\"" : column;
}

std::vector<Tag> read_tags(Statement& st) {
  std::vector<Tag> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

std::optional<UserState> read_user_state(Connection& conn, const std::string& user_id,
                                         bool open_key = true) {
  Statement st = conn.prepare(
      "SELECT user_id, llm_provider, llm_api_key, llm_model, updated_at FROM user_state WHERE "
      "user_id = ?");
  st.bind(1, user_id);
  if (!st.step()) return std::nullopt;
  UserState s;
  s.user_id = st.text(0);
  s.llm_provider = st.text(1);
  if (auto key = st.opt_text(2)) {
    s.has_api_key = !key->empty();
    if (open_key) s.llm_api_key = unseal(*key, get_settings()->user_key_encryption_key);
  }
  s.llm_model = st.opt_text(3);
  s.updated_at = normalize_timestamp(st.text_view(4));
  return s;
}

}  // namespace

void cache_enrichment(std::string_view rsid, std::string_view source,
                      std::string_view payload_json) {
  Connection conn = get_engine()->connect();
  // An upsert, so that two requests caching the same new marker at once both succeed.
  conn.prepare(
          "INSERT INTO enrichment (rsid, source, payload_json, fetched_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (rsid, source) DO UPDATE SET payload_json = excluded.payload_json, "
          "fetched_at = excluded.fetched_at")
      .bind(1, lower(rsid))
      .bind(2, source)
      .bind(3, payload_json)
      .bind(4, utc_now_iso())
      .run();
}

void record_snpedia_lookup(std::string_view rsid, const std::string& user_id) {
  Connection conn = get_engine()->connect();
  conn.prepare(
          "INSERT INTO snpedia_lookup (user_id, rsid, looked_up_at) VALUES (?, ?, ?) "
          "ON CONFLICT (user_id, rsid) DO NOTHING")
      .bind(1, user_id)
      .bind(2, lower(rsid))
      .bind(3, utc_now_iso())
      .run();
}

std::optional<std::string> get_cached_enrichment(std::string_view rsid, std::string_view source) {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare("SELECT payload_json FROM enrichment WHERE rsid = ? AND source = ?");
  st.bind(1, lower(rsid)).bind(2, source);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::vector<TagSummary> list_tags() {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare(
      "SELECT t.slug, t.label, t.description, "
      "(SELECT count(DISTINCT g.gene) FROM gene_tag g WHERE g.tag_slug = t.slug), "
      "(SELECT count(DISTINCT v.rsid) FROM variant_tag v WHERE v.tag_slug = t.slug) "
      "FROM tag t ORDER BY " +
      by_label(conn));
  std::vector<TagSummary> out;
  while (st.step()) out.push_back({{st.text(0), st.text(1), st.text(2)}, st.int64(3), st.int64(4)});
  return out;
}

std::optional<Tag> get_tag(std::string_view slug) {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare("SELECT slug, label, description FROM tag WHERE slug = ?");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return Tag{st.text(0), st.text(1), st.text(2)};
}

std::vector<Tag> get_tags_for_variant(std::string_view rsid) {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare(
      "SELECT t.slug, t.label, t.description FROM tag t JOIN variant_tag vt ON vt.tag_slug = "
      "t.slug "
      "WHERE vt.rsid = ? ORDER BY " +
      by_label(conn));
  st.bind(1, lower(rsid));
  return read_tags(st);
}

std::vector<Tag> get_tags_for_gene(std::string_view gene) {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare(
      "SELECT t.slug, t.label, t.description FROM tag t WHERE t.slug IN "
      "(SELECT gt.tag_slug FROM gene_tag gt WHERE upper(gt.gene) = ?) ORDER BY " +
      by_label(conn));
  st.bind(1, upper(gene));
  return read_tags(st);
}

TagItems get_items_for_tag(std::string_view slug, std::optional<std::int64_t> genome_id,
                           const std::string& user_id) {
  TagItems items;
  Connection conn = get_engine()->connect();
  {
    Statement st = conn.prepare(
        std::string("SELECT gene FROM gene_tag WHERE tag_slug = ? GROUP BY gene ORDER BY ") +
        (conn.dialect() == Dialect::postgresql ? "gene COLLATE \"C\"" : "gene"));
    st.bind(1, slug);
    while (st.step()) items.genes.push_back(st.text(0));
  }
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return items;
  const char* chrom = conn.dialect() == Dialect::postgresql ? "v.chrom COLLATE \"C\"" : "v.chrom";
  Statement st = conn.prepare(
      std::string(
          "SELECT v.rsid, v.chrom, v.position, v.genotype, v.gene, "
          "CASE WHEN EXISTS (SELECT 1 FROM variant_tag d WHERE d.rsid = v.rsid AND d.tag_slug = ?) "
          "THEN 'direct' ELSE 'gene' END "
          "FROM variant v WHERE v.genome_id = ? AND ("
          "v.rsid IN (SELECT rsid FROM variant_tag WHERE tag_slug = ?) OR "
          "upper(v.gene) IN (SELECT upper(gene) FROM gene_tag WHERE tag_slug = ?)) ORDER BY ") +
      chrom + ", v.position");
  st.bind(1, slug).bind(2, *gid).bind(3, slug).bind(4, slug);
  while (st.step()) {
    TagVariant tv;
    tv.variant.rsid = st.text(0);
    tv.variant.chrom = st.text(1);
    tv.variant.position = st.int64(2);
    tv.variant.genotype = st.text(3);
    tv.variant.gene = st.opt_text(4);
    tv.source = st.text(5);
    items.variants.push_back(std::move(tv));
  }
  return items;
}

std::optional<UserState> get_user_state(const std::string& user_id, bool open_key) {
  Connection conn = get_engine()->connect();
  return read_user_state(conn, user_id, open_key);
}

UserState upsert_user_state(const std::string& user_id, const UserStateChanges& changes) {
  std::optional<std::optional<std::string>> sealed_key;
  if (changes.llm_api_key) {
    if (*changes.llm_api_key) {
      auto key = get_settings()->user_key_encryption_key;
      if (!Settings::is_set(key)) {
        throw StoreError(
            "refusing to store an API key: set KESTO_USER_KEY_ENCRYPTION_KEY (64 hexadecimal "
            "digits) so "
            "keys are encrypted at rest");
      }
      sealed_key = seal(**changes.llm_api_key, *key);
    } else {
      sealed_key = std::optional<std::string>();
    }
  }
  Connection conn = get_engine()->connect();
  Transaction tx(conn);
  const std::string now = utc_now_iso();
  conn.prepare(
          "INSERT INTO user_state (user_id, llm_provider, llm_api_key, llm_model, updated_at) "
          "VALUES (?, 'anthropic', NULL, NULL, ?) ON CONFLICT (user_id) DO NOTHING")
      .bind(1, user_id)
      .bind(2, now)
      .run();
  if (changes.llm_provider) {
    conn.prepare("UPDATE user_state SET llm_provider = ? WHERE user_id = ?")
        .bind(1, *changes.llm_provider)
        .bind(2, user_id)
        .run();
  }
  if (sealed_key) {
    conn.prepare("UPDATE user_state SET llm_api_key = ? WHERE user_id = ?")
        .bind(1, *sealed_key)
        .bind(2, user_id)
        .run();
  }
  if (changes.llm_model) {
    conn.prepare("UPDATE user_state SET llm_model = ? WHERE user_id = ?")
        .bind(1, *changes.llm_model)
        .bind(2, user_id)
        .run();
  }
  conn.prepare("UPDATE user_state SET updated_at = ? WHERE user_id = ?")
      .bind(1, now)
      .bind(2, user_id)
      .run();
  auto state = read_user_state(conn, user_id);
  tx.commit();
  return *state;
}

}  // namespace kesto::store
