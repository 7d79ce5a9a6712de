#include "store/repository.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "store/engine.h"
#include "store/engine_impl.h"
#include "store/select.h"
#include "text.h"

namespace kesto::store {
namespace {

using text::lower;
using text::upper;

// "chrom" compared byte-wise on both databases ("1", "10", ..., "MT", "X", "Y").
const char* chrom_order(const Connection& c) {
  return c.dialect() == Dialect::postgresql ? "chrom COLLATE \"C\"" : "chrom";
}

Variant read_variant(const Statement& st) {
  Variant v;
  v.rsid = st.text(0);
  v.chrom = st.text(1);
  v.position = st.int64(2);
  v.genotype = st.text(3);
  v.gene = st.opt_text(4);
  return v;
}

void write_batch_postgres(Connection& conn, const std::vector<Variant>& rows, std::size_t begin,
                          std::size_t end, std::int64_t genome_id) {
  // One statement may not touch a key twice; within a batch the later row wins, as it would
  // row by row.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = begin; i < end; ++i) last[rows[i].rsid] = i;
  std::string sql =
      "INSERT INTO variant (rsid, chrom, position, genotype, gene, genome_id) VALUES ";
  std::size_t n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (last[rows[i].rsid] != i) continue;
    sql += n++ == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
  }
  sql +=
      " ON CONFLICT (rsid, genome_id) DO UPDATE SET chrom = EXCLUDED.chrom, position = "
      "EXCLUDED.position, "
      "genotype = EXCLUDED.genotype, gene = EXCLUDED.gene";
  Statement st = conn.prepare(sql);
  int p = 1;
  for (std::size_t i = begin; i < end; ++i) {
    if (last[rows[i].rsid] != i) continue;
    const Variant& v = rows[i];
    st.bind(p, v.rsid).bind(p + 1, v.chrom).bind(p + 2, v.position).bind(p + 3, v.genotype);
    st.bind(p + 4, v.gene).bind(p + 5, genome_id);
    p += 6;
  }
  st.run();
}

}  // namespace

std::optional<std::int64_t> select_genome(Connection& conn, std::optional<std::int64_t> genome_id,
                                          const std::string& user_id) {
  if (genome_id) return genome_id;
  Statement st = conn.prepare("SELECT id FROM genome WHERE user_id = ? ORDER BY id DESC LIMIT 1");
  st.bind(1, user_id);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// Secondary indexes of the variant table (the same as in the schema files). On SQLite an import
// drops them, writes the rows, and builds them again in one sorted pass each; that turns hundreds
// of thousands of scattered B-tree updates into appends. Readers keep seeing the old snapshot with
// its indexes until the commit.
struct IndexDef {
  const char* name;
  const char* on;
};
constexpr IndexDef VARIANT_INDEXES[] = {
    {"ix_variant_rsid", "variant (rsid)"},
    {"ix_variant_chrom", "variant (chrom)"},
    {"ix_variant_gene", "variant (gene)"},
    {"ix_variant_genome_id", "variant (genome_id)"},
    {"ix_variant_genome_order", "variant (genome_id, chrom, position, gene)"},
};
// The indexes that hold the gene, which a re-annotation rewrites.
constexpr IndexDef GENE_INDEXES[] = {VARIANT_INDEXES[2], VARIANT_INDEXES[4]};

template <std::size_t N>
void drop_indexes(Connection& conn, const IndexDef (&indexes)[N]) {
  for (const auto& ix : indexes) conn.exec(std::string("DROP INDEX IF EXISTS ") + ix.name);
}

// Builds the indexes again with a larger page cache and a second sorter thread.
template <std::size_t N>
void build_indexes(Connection& conn, const IndexDef (&indexes)[N]) {
  conn.exec("PRAGMA cache_size = -32768");
  conn.exec("PRAGMA threads = 2");
  for (const auto& ix : indexes)
    conn.exec(std::string("CREATE INDEX IF NOT EXISTS ") + ix.name + " ON " + ix.on);
}

// Bulk work on an SQLite connection changes its page cache and sorter threads; this puts them
// back to the defaults on every way out, before the connection returns to the pool.
class BulkSettings {
 public:
  explicit BulkSettings(Connection& conn) : conn_(conn) {}
  ~BulkSettings() {
    try {
      conn_.exec("PRAGMA cache_size = -" + std::to_string(SQLITE_CACHE_KIB));
      conn_.exec("PRAGMA threads = 0");
    } catch (...) {
    }
  }
  BulkSettings(const BulkSettings&) = delete;
  BulkSettings& operator=(const BulkSettings&) = delete;

 private:
  Connection& conn_;
};

std::int64_t replace_genome(const std::string& filename, std::vector<Variant> rows,
                            const ReplaceOptions& options) {
  for (const auto& v : rows)
    if (v.rsid.empty()) throw StoreError("variant row without rsid");
  Connection conn = get_engine()->connect();
  const bool pg = conn.dialect() == Dialect::postgresql;
  // SQLite: this import deletes the replaced genomes' variants itself, in one statement, instead
  // of leaving it to the row-by-row cascade; enforcement is off for its transaction and on again
  // once the transaction has ended (the pragma has no effect inside one).
  struct ForeignKeysAfter {
    Connection& conn;
    bool active;
    ~ForeignKeysAfter() {
      if (!active) return;
      try {
        conn.exec("PRAGMA foreign_keys=ON");
      } catch (...) {
      }
    }
  } foreign_keys_after{conn, !pg};
  if (!pg) conn.exec("PRAGMA foreign_keys=OFF");
  Transaction tx(conn);

  std::int64_t genome_id = 0;
  const char* insert_genome =
      "INSERT INTO genome (user_id, label, filename, total_variants, build, source, uploaded_at) "
      "VALUES (?, ?, ?, 0, ?, ?, ?)";
  {
    Statement st = conn.prepare(pg ? std::string(insert_genome) + " RETURNING id"
                                   : std::string(insert_genome));
    st.bind(1, options.user_id)
        .bind(2, options.label)
        .bind(3, filename)
        .bind(4, options.build)
        .bind(5, options.source)
        .bind(6, utc_now_iso());
    if (pg) {
      st.step();
      genome_id = st.int64(0);
      st.reset();
    } else {
      st.run();
      genome_id = conn.scalar_int("SELECT last_insert_rowid()");
    }
  }

  log_write_stage("genome", "started");
  const std::size_t midpoint_batch = rows.size() / 2 / IMPORT_BATCH_SIZE * IMPORT_BATCH_SIZE;

  std::vector<std::int64_t> others;
  {
    Statement st = conn.prepare("SELECT id FROM genome WHERE user_id = ? AND id <> ?");
    st.bind(1, options.user_id).bind(2, genome_id);
    while (st.step()) others.push_back(st.int64(0));
  }

  std::int64_t total = 0;
  std::optional<BulkSettings> bulk;
  if (pg) {
    for (std::size_t begin = 0; begin < rows.size(); begin += IMPORT_BATCH_SIZE) {
      if (begin == midpoint_batch && begin > 0) log_write_stage("genome", "midpoint");
      std::size_t end = std::min(rows.size(), begin + IMPORT_BATCH_SIZE);
      write_batch_postgres(conn, rows, begin, end, genome_id);
      total += static_cast<std::int64_t>(end - begin);
    }
    conn.prepare("UPDATE genome SET total_variants = ? WHERE id = ?")
        .bind(1, total)
        .bind(2, genome_id)
        .run();
    for (auto id : others) conn.prepare("DELETE FROM genome WHERE id = ?").bind(1, id).run();
  } else {
    bulk.emplace(conn);
    drop_indexes(conn, VARIANT_INDEXES);
    // The old genomes go first, while no secondary index has to follow the deletions; within
    // the transaction the order is not visible.
    if (!others.empty()) {
      // When every stored variant belongs to the genomes being replaced (the desktop case: one
      // user, one genome), the table is cleared in one step; the new genome has no rows yet.
      Statement st = conn.prepare("SELECT count(*) FROM genome WHERE user_id <> ?");
      st.bind(1, options.user_id);
      st.step();
      bool only_these = st.int64(0) == 0;
      st.reset();
      if (only_these) {
        conn.exec("DELETE FROM variant");
      } else {
        for (auto id : others)
          conn.prepare("DELETE FROM variant WHERE genome_id = ?").bind(1, id).run();
      }
    }
    for (auto id : others) conn.prepare("DELETE FROM genome WHERE id = ?").bind(1, id).run();
    {
      // Rows go in file order: exports list markers by chromosome and position, so the table
      // grows in the order the listing reads it and the ordered indexes are built from runs that
      // are already sorted. Only the primary-key index takes scattered inserts; a page cache that
      // holds it keeps those in memory.
      conn.exec("PRAGMA cache_size = -24576");
      Statement insert = conn.prepare(
          "INSERT OR REPLACE INTO variant (rsid, chrom, position, genotype, gene, genome_id) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      for (std::size_t begin = 0; begin < rows.size(); begin += IMPORT_BATCH_SIZE) {
        if (begin == midpoint_batch && begin > 0) log_write_stage("genome", "midpoint");
        std::size_t end = std::min(rows.size(), begin + IMPORT_BATCH_SIZE);
        for (std::size_t i = begin; i < end; ++i) {
          const Variant& v = rows[i];
          insert.bind_ref(1, v.rsid)
              .bind_ref(2, v.chrom)
              .bind(3, v.position)
              .bind_ref(4, v.genotype);
          insert.bind_ref(5, v.gene).bind(6, genome_id);
          insert.run();
        }
        total += static_cast<std::int64_t>(end - begin);
      }
    }
    conn.prepare("UPDATE genome SET total_variants = ? WHERE id = ?")
        .bind(1, total)
        .bind(2, genome_id)
        .run();
    // The records are written: give their memory back before the indexes are built.
    std::vector<Variant>().swap(rows);
    build_indexes(conn, VARIANT_INDEXES);
  }
  tx.commit();
  log_write_stage("genome", "committed");
  return total;
}

std::optional<Genome> get_active_genome(const std::string& user_id) {
  Connection conn = get_engine()->connect();
  Statement st = conn.prepare(
      "SELECT id, user_id, label, filename, total_variants, build, source, uploaded_at FROM genome "
      "WHERE user_id = ? ORDER BY id DESC LIMIT 1");
  st.bind(1, user_id);
  if (!st.step()) return std::nullopt;
  Genome g;
  g.id = st.int64(0);
  g.user_id = st.text(1);
  g.label = st.text(2);
  g.filename = st.text(3);
  g.total_variants = st.int64(4);
  g.build = st.text(5);
  g.source = st.text(6);
  g.uploaded_at = normalize_timestamp(st.text_view(7));
  return g;
}

std::optional<std::int64_t> get_active_genome_id(const std::string& user_id) {
  Connection conn = get_engine()->connect();
  return select_genome(conn, std::nullopt, user_id);
}

std::int64_t count_variants(std::optional<std::int64_t> genome_id, const std::string& user_id) {
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return 0;
  Statement st = conn.prepare("SELECT count(*) FROM variant WHERE genome_id = ?");
  st.bind(1, *gid);
  st.step();
  return st.int64(0);
}

std::map<std::string, std::int64_t> count_by_chrom(std::optional<std::int64_t> genome_id,
                                                   const std::string& user_id) {
  std::map<std::string, std::int64_t> out;
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return out;
  Statement st =
      conn.prepare("SELECT chrom, count(*) FROM variant WHERE genome_id = ? GROUP BY chrom");
  st.bind(1, *gid);
  while (st.step()) out[st.text(0)] = st.int64(1);
  return out;
}

namespace {

// The query's filters over the variant table, after "genome_id = ?"; `bind_filters` gives their
// values.
std::string variant_filters(const VariantQuery& q) {
  std::string sql;
  if (q.chrom) sql += " AND chrom = ?";
  if (q.rsid) sql += " AND rsid = ?";
  if (q.gene)
    sql += " AND upper(gene) = ?";
  else if (q.annotated_only)
    sql += " AND gene IS NOT NULL AND gene <> ''";
  if (q.snpedia_only)
    sql +=
        " AND EXISTS (SELECT 1 FROM snpedia_lookup l JOIN enrichment e ON e.rsid = l.rsid AND "
        "e.source = 'snpedia' WHERE l.user_id = ? AND l.rsid = variant.rsid)";
  return sql;
}

int bind_filters(Statement& st, int p, const VariantQuery& q) {
  if (q.chrom) st.bind(p++, *q.chrom);
  if (q.rsid) st.bind(p++, lower(*q.rsid));
  if (q.gene) st.bind(p++, upper(*q.gene));
  if (q.snpedia_only) st.bind(p++, q.user_id);
  return p;
}

// The cached SNPedia row of marker `rsid_column`, joined only where the user (the next
// parameter) looked that marker up: the cache is shared, what each user opened is not.
std::string own_snpedia_row(const std::string& rsid_column) {
  return "e.rsid = " + rsid_column +
         " AND e.source = 'snpedia' AND EXISTS (SELECT 1 FROM snpedia_lookup l WHERE l.user_id "
         "= ? AND l.rsid = " +
         rsid_column + ")";
}

}  // namespace

std::vector<VariantWithPayload> list_variants_with_payload(const VariantQuery& q) {
  std::vector<VariantWithPayload> out;
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, q.genome_id, q.user_id);
  if (!gid) return out;
  const std::string order = chrom_order(conn);
  std::string inner =
      "SELECT rsid, chrom, position, genotype, gene FROM variant WHERE genome_id = ?";
  inner += variant_filters(q);
  inner += " ORDER BY " + order + ", position LIMIT ? OFFSET ?";
  // The page is cut from the genome first and only its rows are joined with the cache.
  std::string sql =
      "SELECT v.rsid, v.chrom, v.position, v.genotype, v.gene, e.payload_json FROM (" + inner +
      ") v LEFT JOIN enrichment e ON " + own_snpedia_row("v.rsid") + " ORDER BY v." + order +
      ", v.position";
  Statement st = conn.prepare(sql);
  st.bind(1, *gid);
  int p = bind_filters(st, 2, q);
  st.bind(p, q.limit).bind(p + 1, q.offset).bind(p + 2, q.user_id);
  while (st.step()) {
    VariantWithPayload row;
    row.variant = read_variant(st);
    row.snpedia_payload = st.opt_text(5);
    out.push_back(std::move(row));
  }
  return out;
}

std::int64_t count_variants_matching(const VariantQuery& q) {
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, q.genome_id, q.user_id);
  if (!gid) return 0;
  Statement st =
      conn.prepare("SELECT count(*) FROM variant WHERE genome_id = ?" + variant_filters(q));
  st.bind(1, *gid);
  bind_filters(st, 2, q);
  st.step();
  return st.int64(0);
}

std::optional<Variant> get_variant(std::string_view rsid, std::optional<std::int64_t> genome_id,
                                   const std::string& user_id) {
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return std::nullopt;
  Statement st = conn.prepare(
      "SELECT rsid, chrom, position, genotype, gene FROM variant WHERE genome_id = ? AND rsid = ?");
  st.bind(1, *gid).bind(2, lower(rsid));
  if (!st.step()) return std::nullopt;
  return read_variant(st);
}

std::vector<Variant> find_variants(const std::optional<std::string>& gene,
                                   const std::optional<std::string>& rsid, std::int64_t limit,
                                   std::optional<std::int64_t> genome_id,
                                   const std::string& user_id) {
  std::vector<Variant> out;
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return out;
  std::string sql = "SELECT rsid, chrom, position, genotype, gene FROM variant WHERE genome_id = ?";
  bool by_rsid = rsid && !rsid->empty();
  bool by_gene = gene && !gene->empty();
  if (by_rsid) sql += " AND rsid = ?";
  if (by_gene) sql += " AND upper(gene) = ?";
  sql += " LIMIT ?";
  Statement st = conn.prepare(sql);
  int p = 1;
  st.bind(p++, *gid);
  if (by_rsid) st.bind(p++, lower(*rsid));
  if (by_gene) st.bind(p++, upper(*gene));
  st.bind(p++, limit);
  while (st.step()) out.push_back(read_variant(st));
  return out;
}

std::vector<GeneSummary> list_all_genes(std::optional<std::int64_t> genome_id,
                                        const std::string& user_id) {
  std::vector<GeneSummary> out;
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return out;
  const bool pg = conn.dialect() == Dialect::postgresql;
  std::string sql =
      "SELECT upper(gene) AS g, chrom, count(*) FROM variant WHERE genome_id = ? AND gene IS NOT "
      "NULL "
      "AND gene <> '' GROUP BY upper(gene), chrom ORDER BY ";
  sql += pg ? "chrom COLLATE \"C\", upper(gene) COLLATE \"C\"" : "chrom, g";
  Statement st = conn.prepare(sql);
  st.bind(1, *gid);
  while (st.step()) out.push_back({st.text(0), st.text(1), st.int64(2)});
  return out;
}

std::vector<GenePageVariant> list_variants_for_gene_page(std::string_view gene, std::int64_t limit,
                                                         std::optional<std::int64_t> genome_id,
                                                         const std::string& user_id) {
  std::vector<GenePageVariant> out;
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return out;
  Statement st = conn.prepare(
      "SELECT v.rsid, v.chrom, v.position, v.genotype, "
      "(SELECT CASE WHEN e.payload_json = 'null' THEN 2 ELSE 1 END FROM enrichment e "
      " WHERE " +
      own_snpedia_row("v.rsid") +
      " LIMIT 1) "
      "FROM variant v WHERE v.genome_id = ? AND upper(v.gene) = ? "
      "ORDER BY v.position LIMIT ?");
  st.bind(1, user_id).bind(2, *gid).bind(3, upper(gene)).bind(4, limit);
  while (st.step()) {
    const std::int64_t snpedia = st.is_null(4) ? 0 : st.int64(4);
    out.push_back({st.text(0), st.text(1), st.int64(2), st.text(3), snpedia != 0, snpedia == 2});
  }
  return out;
}

ReannotationResult reannotate_genes(const Annotator& annotator, std::size_t batch_size,
                                    const std::function<bool()>& should_stop) {
  if (batch_size == 0) batch_size = 5000;
  Connection conn = get_engine()->connect();
  const bool pg = conn.dialect() == Dialect::postgresql;
  Transaction tx(conn);

  struct Row {
    std::string rsid;
    std::string chrom;
    std::int64_t position;
  };
  std::vector<Row> rows;
  {
    Statement st = conn.prepare("SELECT rsid, chrom, position FROM variant");
    while (st.step()) rows.push_back({st.text(0), st.text(1), st.int64(2)});
  }
  log_write_stage("genes", "started");

  ReannotationResult result;
  std::vector<std::pair<std::optional<std::string_view>, std::size_t>> batch;  // (gene, row index)
  batch.reserve(batch_size);
  std::optional<Statement> update;
  std::optional<BulkSettings> bulk;
  if (!pg) {
    // Each batch goes into a scratch table keyed by rsid (a later pair replaces an earlier one,
    // as it would row by row); one pass over the variant table then writes every gene, and the
    // indexes that hold the gene are built again after it instead of following every change.
    bulk.emplace(conn);
    conn.exec("DROP TABLE IF EXISTS temp.reannotation");
    conn.exec("CREATE TEMP TABLE reannotation (rsid TEXT PRIMARY KEY, gene TEXT) WITHOUT ROWID");
    update.emplace(
        conn.prepare("INSERT OR REPLACE INTO temp.reannotation (rsid, gene) VALUES (?, ?)"));
  }

  auto flush = [&] {
    if (batch.empty()) return;
    if (should_stop && should_stop()) throw StoreError("re-annotation stopped before commit");
    if (pg) {
      std::string sql = "UPDATE variant SET gene = u.gene FROM (VALUES ";
      for (std::size_t i = 0; i < batch.size(); ++i)
        sql += i == 0 ? "(?::text, ?::text)" : ", (?::text, ?::text)";
      sql += ") AS u(gene, rsid) WHERE variant.rsid = u.rsid";
      Statement st = conn.prepare(sql);
      int p = 1;
      for (const auto& [gene, idx] : batch) {
        if (gene)
          st.bind(p++, *gene);
        else
          st.bind_null(p++);
        st.bind(p++, rows[idx].rsid);
      }
      st.run();
    } else {
      for (const auto& [gene, idx] : batch) {
        update->bind_ref(1, rows[idx].rsid);
        if (gene)
          update->bind_ref(2, *gene);
        else
          update->bind_null(2);
        update->run();
      }
    }
    for (const auto& [gene, idx] : batch) (gene ? result.annotated : result.intergenic) += 1;
    batch.clear();
  };

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // PostgreSQL writes the variant table batch by batch: halfway is halfway through the rows.
    if (pg && i == rows.size() / 2 && i > 0) log_write_stage("genes", "midpoint");
    batch.emplace_back(annotator(rows[i].chrom, rows[i].position), i);
    if (batch.size() >= batch_size) flush();
  }
  flush();
  update.reset();
  if (should_stop && should_stop()) throw StoreError("re-annotation stopped before commit");
  if (!pg) {
    drop_indexes(conn, GENE_INDEXES);
    conn.exec("PRAGMA cache_size = -32768");
    conn.exec(
        "UPDATE variant SET gene = (SELECT r.gene FROM temp.reannotation r WHERE r.rsid = "
        "variant.rsid)");
    // SQLite changes the variant table in the one statement above; its indexes follow.
    log_write_stage("genes", "midpoint");
    conn.exec("DROP TABLE temp.reannotation");
    build_indexes(conn, GENE_INDEXES);
  }
  tx.commit();
  log_write_stage("genes", "committed");
  result.total = result.annotated + result.intergenic;
  result.pct_annotated = result.total == 0
                             ? 0.0
                             : std::round(10000.0 * static_cast<double>(result.annotated) /
                                          static_cast<double>(result.total)) /
                                   100.0;
  return result;
}

std::int64_t count_annotated_variants(std::optional<std::int64_t> genome_id,
                                      const std::string& user_id) {
  Connection conn = get_engine()->connect();
  auto gid = select_genome(conn, genome_id, user_id);
  if (!gid) return 0;
  Statement st = conn.prepare(
      "SELECT count(*) FROM variant WHERE genome_id = ? AND gene IS NOT NULL AND gene <> ''");
  st.bind(1, *gid);
  st.step();
  return st.int64(0);
}

void ping() {
  Connection conn = get_engine()->connect();
  conn.scalar_int("SELECT 1");
}

}  // namespace kesto::store
