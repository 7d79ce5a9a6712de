#include "store/migrate.h"

#include <algorithm>
#include <set>

#include "embedded_files.h"
#include "store/engine_impl.h"

namespace kesto::store::migrations {
std::span<const EmbeddedFile> embedded_files();
}

namespace kesto::store {
namespace {

const char* folder(Dialect d) {
  return d == Dialect::postgresql ? "postgresql/" : "sqlite/";
}

struct Revision {
  std::string id;
  std::string_view sql;
};

std::vector<Revision> load(Dialect dialect) {
  std::vector<Revision> out;
  const std::string prefix = folder(dialect);
  for (const auto& f : migrations::embedded_files()) {
    if (f.path.rfind(prefix, 0) != 0) continue;
    std::string_view name = f.path.substr(prefix.size());
    if (name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[0])) && name[3] == '_') {
      out.push_back({std::string(name.substr(0, 3)), f.data});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::string_view tables_sql(Dialect dialect) {
  const std::string path = std::string(folder(dialect)) + "tables.sql";
  for (const auto& f : migrations::embedded_files())
    if (f.path == path) return f.data;
  throw StoreError("schema file missing: " + path);
}

std::set<std::string> list_tables(Connection& conn) {
  std::set<std::string> out;
  Statement st =
      conn.prepare(conn.dialect() == Dialect::postgresql
                       ? "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()"
                       : "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (st.step()) out.insert(st.text(0));
  return out;
}

bool variant_has_genome_id(Connection& conn) {
  if (conn.dialect() == Dialect::postgresql) {
    Statement st = conn.prepare(
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'variant' AND column_name = 'genome_id'");
    st.step();
    return st.int64(0) > 0;
  }
  Statement st = conn.prepare("PRAGMA table_info(variant)");
  while (st.step())
    if (st.text(1) == "genome_id") return true;
  return false;
}

void record(Connection& conn, const std::string& revision) {
  conn.exec(std::string("DELETE FROM ") + VERSION_TABLE);
  conn.prepare(std::string("INSERT INTO ") + VERSION_TABLE + " (version) VALUES (?)")
      .bind(1, revision)
      .run();
}

// A connection outside the engine's pool, opened exactly like the pool's own.
Connection migration_connection(Engine& engine) {
  const auto& o = engine.options();
  std::unique_ptr<ConnectionImpl> impl = o.dialect == Dialect::postgresql
                                             ? open_postgres(with_connect_timeout(o.url))
                                             : open_sqlite(o.path.string(), o.key_hex);
  return Connection(nullptr, std::move(impl));
}

}  // namespace

std::vector<std::string> revisions(Dialect dialect) {
  std::vector<std::string> ids;
  for (const auto& r : load(dialect)) ids.push_back(r.id);
  return ids;
}

std::optional<std::string> current_revision(Connection& conn) {
  if (!list_tables(conn).contains(VERSION_TABLE)) return std::nullopt;
  Statement st = conn.prepare(std::string("SELECT version FROM ") + VERSION_TABLE);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void migrate_to_head(Engine& engine) {
  Connection conn = migration_connection(engine);
  const Dialect dialect = engine.dialect();
  if (dialect == Dialect::postgresql) {
    // Several instances of the service may start at once on one database: one brings the schema
    // up while the others wait, then find it at head. The lock goes with this connection.
    conn.exec("SELECT pg_advisory_lock(hashtext('kesto.schema.' || current_schema()))");
  }
  auto tables = list_tables(conn);
  std::optional<std::string> current =
      tables.contains(VERSION_TABLE) ? current_revision(conn) : std::nullopt;
  if (!current && tables.contains("variant")) {
    // A store made before revisions were recorded: its revision is guessed from its tables, and
    // the version table and that revision are written together. A version table without a row
    // next to such tables is what an earlier interrupted detection left; it is detected again.
    Transaction tx(conn);
    if (!tables.contains(VERSION_TABLE)) {
      conn.exec(std::string("CREATE TABLE ") + VERSION_TABLE + " (version TEXT NOT NULL)");
    }
    current = tables.contains("genome") && variant_has_genome_id(conn) ? "002" : "001";
    record(conn, *current);
    tx.commit();
  } else if (!tables.contains(VERSION_TABLE)) {
    conn.exec(std::string("CREATE TABLE ") + VERSION_TABLE + " (version TEXT NOT NULL)");
  }
  for (const auto& rev : load(dialect)) {
    if (current && rev.id <= *current) continue;
    Transaction tx(conn);
    conn.exec(rev.sql);
    record(conn, rev.id);
    tx.commit();
  }
  Transaction tx(conn);
  conn.exec(tables_sql(dialect));
  tx.commit();
}

}  // namespace kesto::store
