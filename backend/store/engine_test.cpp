// Bring-up: upgrade paths, conversion of a plain file to an encrypted one, URL and time helpers.
#include "store/engine.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "postgres.h"
#include "settings.h"
#include "store/knowledge.h"
#include "store/migrate.h"
#include "store/repository.h"
#include "store_fixture.h"
#include "tempdir.h"

namespace kesto::store {
namespace {

using kesto::testing::TempDir;

// The tests drive the process-wide store through init_db and close_db on a file in a temporary
// directory, then judge it by the recorded revision, the table names, the repository functions and
// the file itself. Old stores are written with raw SQL or made by setting a new store back, so
// that the next init_db has to upgrade them. The slot, the hooks and the drain wait are shared by
// the whole process, so a test that changes them has to put them back. The pool test works on
// engines of its own, and the helper tests at the end need no store.
const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Goes to SQLite directly instead of through an Engine, so no migration runs and the file holds
// just what the script creates. It returns void because the ASSERT macros need that; a failure
// ends this helper but not the test that called it.
void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The error text belongs to SQLite and must be copied before it is freed. The result is asserted
  // only after the close, so a failing script does not leave the file open.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads sqlite_master, so it works on SQLite stores only. The connection goes back to the pool on
// return; a caller still holding one would make the next close_db wait for it.
std::set<std::string> table_names() {
  Connection c = get_engine()->connect();
  Statement st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  std::set<std::string> out;
  while (st.step()) out.insert(st.text(0));
  return out;
}

// A store without a recorded revision gives "none", so a comparison fails with a readable value
// instead of an exception.
std::string recorded_revision() {
  Connection c = get_engine()->connect();
  return current_revision(c).value_or("none");
}

class Bringup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    reset_settings_for_tests();
  }
  // Runs after a failed assertion too, and before dir_ is destroyed, so the engine lets go of the
  // file first. close_db does nothing when the slot is already empty. The conversion hook is
  // cleared here because it would otherwise act on the next test's conversion.
  void TearDown() override {
    close_db();
    set_conversion_hook_for_tests(nullptr);
  }
  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::filesystem::path db_ = dir_ / "db.sqlite";
};

TEST_F(Bringup, NewStoreRunsEveryRevisionAndCreatesTheTagTables) {
  init_db(db_, std::nullopt, std::nullopt);
  EXPECT_EQ(recorded_revision(), revisions(Dialect::sqlite).back());
  auto tables = table_names();
  for (const char* t : {"genome", "variant", "genome_meta", "enrichment", "snpedia_lookup",
                        "user_state", "tag", "gene_tag", "variant_tag", "schema_version"}) {
    EXPECT_TRUE(tables.contains(t)) << t;
  }
  // The journal files the genome passes through too: SQLite gives them the store's mode when it
  // creates them, so the store must be owner-only before its first write, not after.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = db_.string() + suffix;
    // The journal files exist only because the store is still open: its idle connection sits in
    // the pool. SQLite removes both when the last connection closes, so a close_db before this
    // loop would make the check fail.
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // The mask keeps the nine read, write and execute bits; the expected value is mode 0600.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
}

TEST_F(Bringup, OneGenomeStoreFromBeforeRevisionsIsUpgraded) {
  // There is no schema_version table in this script, so the revision has to be worked out from the
  // shape of the tables: variant has no genome_id column and its key is rsid alone.
  raw_exec(
      db_,
      "CREATE TABLE genome_meta (id INTEGER PRIMARY KEY, filename TEXT NOT NULL, total_variants "
      "INTEGER NOT NULL,"
      " build TEXT NOT NULL DEFAULT 'GRCh37', uploaded_at TIMESTAMP NOT NULL);"
      "CREATE TABLE variant (rsid TEXT NOT NULL PRIMARY KEY, chrom TEXT NOT NULL, position INTEGER "
      "NOT NULL,"
      " genotype TEXT NOT NULL, gene TEXT);"
      "INSERT INTO genome_meta VALUES (7, 'old_export.txt', 2, 'GRCh37', '2024-05-06 "
      "07:08:09.100000');"
      "INSERT INTO variant VALUES ('rs1', '1', 100, 'A;G', 'GENE1'), ('rs2', '2', 200, '', NULL);");
  init_db(db_, std::nullopt, std::nullopt);
  EXPECT_EQ(recorded_revision(), revisions(Dialect::sqlite).back());
  auto genome = get_active_genome();
  ASSERT_TRUE(genome);
  EXPECT_EQ(genome->id, 7);
  EXPECT_EQ(genome->filename, "old_export.txt");
  EXPECT_EQ(genome->total_variants, 2);
  // Stored as '2024-05-06 07:08:09.100000'. The expected form has a 'T' at index 10 and keeps the
  // six-digit fraction, as normalize_timestamp writes it.
  EXPECT_EQ(genome->uploaded_at, "2024-05-06T07:08:09.100000");
  EXPECT_EQ(count_variants(), 2);
  EXPECT_EQ(get_variant("rs1")->gene, "GENE1");
  // the upgraded store works like a new one
  replace_genome("new.txt", {{"rs3", "3", 3, "C", std::nullopt}});
  // 8 follows the kept id 7: numbering goes on from the upgraded row and does not start again at
  // 1.
  EXPECT_EQ(get_active_genome()->id, 8);
  EXPECT_TRUE(table_names().contains("tag"));
}

TEST_F(Bringup, SeveralGenomeStoreFromBeforeRevisionsIsRecordedAsSecondRevision) {
  // Here variant already carries genome_id in its key, which sets this shape apart from the
  // one-genome store. Running the earlier revisions over it would meet tables they do not expect.
  raw_exec(db_,
           "CREATE TABLE genome (id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, label TEXT NOT "
           "NULL, filename TEXT NOT NULL,"
           " total_variants INTEGER NOT NULL, build TEXT NOT NULL, source TEXT NOT NULL, "
           "uploaded_at TIMESTAMP NOT NULL);"
           "CREATE TABLE variant (rsid TEXT NOT NULL, chrom TEXT NOT NULL, position INTEGER NOT "
           "NULL, genotype TEXT NOT NULL,"
           " gene TEXT, genome_id INTEGER NOT NULL REFERENCES genome (id) ON DELETE CASCADE, "
           "PRIMARY KEY (rsid, genome_id));"
           "INSERT INTO genome VALUES (3, 'local', '', 'kept.txt', 1, 'GRCh37', 'ancestrydna', "
           "'2025-02-02T02:02:02');"
           "INSERT INTO variant VALUES ('rs9', '9', 9, 'T', NULL, 3);");
  init_db(db_, std::nullopt, std::nullopt);
  EXPECT_EQ(recorded_revision(), revisions(Dialect::sqlite).back());
  // The script above creates no user_state table, so finding one shows that the upgrade went on
  // past the detected revision.
  EXPECT_TRUE(table_names().contains("user_state")) << "revisions after 002 ran";
  EXPECT_EQ(get_active_genome()->source, "ancestrydna");
  EXPECT_EQ(get_variant("rs9")->position, 9);
}

// Stores from before revisions may hold tables that older versions created at start, whatever
// revision their variant table belongs to. Each shape is upgraded to head with its data, on
// SQLite and (when a cluster is given) on PostgreSQL.
TEST_F(Bringup, StoresFromBeforeRevisionsWithTablesCreatedAtStart) {
  struct Shape {
    const char* name;
    std::string sql;  // "{ID}" is the dialect's auto-numbered key
    // Empty when the upgrade itself has to choose the id; then only the presence of an active
    // genome is checked.
    std::optional<std::int64_t> genome_id;
    std::int64_t variants;
  };
  const std::string genome_meta =
      "CREATE TABLE genome_meta (id INTEGER PRIMARY KEY, filename TEXT NOT NULL, total_variants "
      "INTEGER NOT NULL,"
      " build TEXT NOT NULL DEFAULT 'GRCh37', uploaded_at TIMESTAMP NOT NULL);"
      "INSERT INTO genome_meta VALUES (7, 'old_export.txt', 2, 'GRCh37', '2024-05-06 07:08:09');";
  const std::string old_variant =
      "CREATE TABLE variant (rsid TEXT NOT NULL PRIMARY KEY, chrom TEXT NOT NULL, position INTEGER "
      "NOT NULL,"
      " genotype TEXT NOT NULL, gene TEXT);"
      "INSERT INTO variant VALUES ('rs1', '1', 100, 'A;G', 'GENE1'), ('rs2', '2', 200, '', NULL);";
  const std::string genome =
      "CREATE TABLE genome ({ID}, user_id TEXT NOT NULL DEFAULT 'local', label TEXT NOT NULL "
      "DEFAULT '',"
      " filename TEXT NOT NULL, total_variants INTEGER NOT NULL, build TEXT NOT NULL DEFAULT "
      "'GRCh37',"
      " source TEXT NOT NULL DEFAULT '23andme', uploaded_at TIMESTAMP NOT NULL);"
      "CREATE INDEX ix_genome_user_id ON genome (user_id);";
  const std::string user_state =
      "CREATE TABLE user_state (user_id TEXT NOT NULL PRIMARY KEY, llm_provider TEXT NOT NULL "
      "DEFAULT 'anthropic',"
      " llm_api_key TEXT, llm_model TEXT, updated_at TIMESTAMP NOT NULL);"
      "INSERT INTO user_state VALUES ('someone', 'groq', NULL, 'm', '2025-01-01 10:00:00');";
  // The scripts run unchanged on both databases apart from the "{ID}" placeholder. Order matters
  // where they are joined: in the third shape the genome row goes in first, because the variant
  // row takes its genome_id from max(id), which is 1 in a fresh table.
  const std::vector<Shape> shapes = {
      {"one-genome variant table beside an empty genome table", genome_meta + old_variant + genome,
       7, 2},
      {"one-genome variant table beside every later table",
       genome_meta + old_variant + genome + user_state, 7, 2},
      {"several-genome tables beside the provider table",
       genome + user_state +
           "INSERT INTO genome (filename, total_variants, uploaded_at) VALUES ('kept.txt', 1, "
           "'2025-02-02 02:02:02');"
           "CREATE TABLE variant (rsid TEXT NOT NULL, chrom TEXT NOT NULL, position INTEGER NOT "
           "NULL,"
           " genotype TEXT NOT NULL, gene TEXT, genome_id INTEGER NOT NULL, PRIMARY KEY (rsid, "
           "genome_id));"
           "INSERT INTO variant SELECT 'rs9', '9', 9, 'T', NULL, max(id) FROM genome;",
       1, 1},
      {"a genome column without a genome table",
       "CREATE TABLE variant (rsid TEXT NOT NULL, chrom TEXT NOT NULL, position INTEGER NOT NULL,"
       " genotype TEXT NOT NULL, gene TEXT, genome_id INTEGER NOT NULL, PRIMARY KEY (rsid, "
       "genome_id));"
       "INSERT INTO variant VALUES ('rs9', '9', 9, 'T', NULL, 42);",
       std::nullopt, 1},
  };
  // Needs an open store and changes it, so it can run once per shape. The ASSERT leaves only this
  // lambda; the loop that called it goes on to its clean-up.
  auto check = [](const Shape& shape, Dialect dialect) {
    EXPECT_EQ(recorded_revision(), revisions(dialect).back()) << shape.name;
    auto active = get_active_genome();
    ASSERT_TRUE(active) << shape.name;
    if (shape.genome_id) {
      EXPECT_EQ(active->id, *shape.genome_id) << shape.name;
    }
    EXPECT_EQ(count_variants(), shape.variants) << shape.name;
    // the upgraded store takes a new genome like any other
    replace_genome("new.txt", {{"rs3", "3", 3, "C", std::nullopt}});
    // Asks only for a larger id, not the next one, since the databases may number rows
    // differently. For the first shape it has to be above 7.
    EXPECT_GT(get_active_genome()->id, active->id) << shape.name;
  };
  // Replaces each placeholder, searching from the start again after every replacement; this ends
  // because neither key text contains "{ID}". With the PostgreSQL key, "genome ({ID}, user_id"
  // becomes "genome (id BIGSERIAL PRIMARY KEY, user_id". A script without the placeholder comes
  // back as it was.
  auto with_key = [](std::string sql, const char* key) {
    for (auto at = sql.find("{ID}"); at != std::string::npos; at = sql.find("{ID}"))
      sql.replace(at, 4, key);
    return sql;
  };

  for (const auto& shape : shapes) {
    // Each shape starts from no file, otherwise its CREATE TABLE statements would fail on the
    // tables of the shape before. The close_db at the end of the round makes the removal possible.
    std::filesystem::remove(db_);
    raw_exec(db_, with_key(shape.sql, "id INTEGER PRIMARY KEY AUTOINCREMENT"));
    ASSERT_NO_THROW(init_db(db_, std::nullopt, std::nullopt)) << shape.name;
    check(shape, Dialect::sqlite);
    close_db();
  }

  const char* base = std::getenv("KESTO_TEST_DATABASE_URL");
  if (base == nullptr || *base == '\0') KESTO_SKIP_WITHOUT_POSTGRES();
  auto admin = Engine::create({.dialect = Dialect::postgresql, .url = base});
  int n = 0;
  for (const auto& shape : shapes) {
    // The process id keeps test runs on one cluster apart and the counter keeps the shapes apart:
    // the third shape in process 4321 gets "legacy_4321_2".
    const std::string schema = "legacy_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    admin->connect().exec("CREATE SCHEMA " + schema);
    const std::string url = kesto::store::testing::url_with_schema(base, schema);
    {
      // Engine::create does not migrate, so the old tables can be written through a bare engine.
      // It is disposed before init_db opens the same schema.
      auto raw = Engine::create({.dialect = Dialect::postgresql, .url = url});
      raw->connect().exec(with_key(shape.sql, "id BIGSERIAL PRIMARY KEY"));
      raw->dispose();
    }
    // EXPECT rather than ASSERT, so that a failed upgrade still reaches the DROP SCHEMA below. The
    // check is skipped when no store is open, because get_engine would throw.
    EXPECT_NO_THROW(init_db(std::nullopt, url, std::nullopt)) << shape.name;
    if (db_is_open()) {
      check(shape, Dialect::postgresql);
    }
    close_db();
    admin->connect().exec("DROP SCHEMA " + schema + " CASCADE");
  }
  admin->dispose();
}

// A store from before the per-user record of SNPedia look-ups, with pages cached: after the
// upgrade the pages are all there and count as the local user's look-ups, and nobody else's. On
// a plain file, an encrypted one and (when a cluster is given) PostgreSQL.
TEST_F(Bringup, CachedSnpediaPagesOfAnEarlierStoreBecomeTheLocalUsersLookUps) {
  const std::string rs1_entry = R"({"magnitude": 3})";
  // Builds a current store, fills it and sets it back to revision 004 by dropping the look-up
  // table and rewriting the version, so that the next open runs the later revisions over real
  // data. The connection is returned when the lambda ends, before the callers close the store.
  auto make_earlier_store = [&] {
    replace_genome("mine.txt",
                   {{"rs1", "1", 1, "A;G", std::nullopt}, {"rs2", "2", 2, "C", std::nullopt}});
    replace_genome("theirs.txt", {{"rs1", "1", 1, "A;G", std::nullopt}}, {.user_id = "other"});
    cache_enrichment("rs1", "snpedia", rs1_entry);
    // The text "null" is a cached page like any other and has to come through the upgrade as a
    // look-up; the clinvar row for the same rsid must not turn into one.
    cache_enrichment("rs2", "snpedia", "null");
    cache_enrichment("rs2", "clinvar", "{}");
    Connection c = get_engine()->connect();
    c.exec("DROP TABLE snpedia_lookup");
    c.exec("UPDATE schema_version SET version = '004'");
  };
  auto check = [&](Dialect dialect, const char* where) {
    EXPECT_EQ(recorded_revision(), revisions(dialect).back()) << where;
    auto mine = list_variants_with_payload({.snpedia_only = true});
    ASSERT_EQ(mine.size(), 2u) << where;
    EXPECT_EQ(mine[0].snpedia_payload, rs1_entry) << where;
    EXPECT_EQ(mine[1].snpedia_payload, "null") << where;
    EXPECT_EQ(get_cached_enrichment("rs2", "clinvar"), "{}") << where;
    // The other user's genome also has rs1 and the page for it is cached, yet that user gets no
    // look-up from the upgrade.
    EXPECT_TRUE(list_variants_with_payload({.user_id = "other", .snpedia_only = true}).empty())
        << where;
    // Two, although three variant rows were stored: the other user's rs1 is not counted.
    EXPECT_EQ(count_variants(), 2) << where;
  };

  init_db(db_, std::nullopt, std::nullopt);
  make_earlier_store();
  close_db();
  init_db(db_, std::nullopt, std::nullopt);
  check(Dialect::sqlite, "plain file");
  close_db();

  std::filesystem::remove(db_);
  // With no file there, is_plaintext_sqlite returns false and nothing is converted: the store is
  // encrypted from its creation. This covers the upgrade of an encrypted file apart from the
  // conversion.
  init_db(db_, std::nullopt, KEY);
  make_earlier_store();
  close_db();
  init_db(db_, std::nullopt, KEY);
  check(Dialect::sqlite, "encrypted file");
  close_db();

  const char* base = std::getenv("KESTO_TEST_DATABASE_URL");
  if (base == nullptr || *base == '\0') KESTO_SKIP_WITHOUT_POSTGRES();
  auto admin = Engine::create({.dialect = Dialect::postgresql, .url = base});
  const std::string schema = "lookups_" + std::to_string(::getpid());
  admin->connect().exec("CREATE SCHEMA " + schema);
  const std::string url = kesto::store::testing::url_with_schema(base, schema);
  init_db(std::nullopt, url, std::nullopt);
  make_earlier_store();
  close_db();
  init_db(std::nullopt, url, std::nullopt);
  check(Dialect::postgresql, "PostgreSQL");
  close_db();
  admin->connect().exec("DROP SCHEMA " + schema + " CASCADE");
  admin->dispose();
}

TEST_F(Bringup, KeyConvertsAPlainFileInPlace) {
  init_db(db_, std::nullopt, std::nullopt);
  replace_genome("mine.txt",
                 {{"rs1", "1", 1, "A;G", std::nullopt}, {"rs2", "2", 2, "C", std::nullopt}});
  auto tables_before = table_names();
  close_db();
  // Makes sure the conversion below has a plain file to work on; otherwise the later checks could
  // pass without one.
  ASSERT_TRUE(is_plaintext_sqlite(db_));

  init_db(db_, std::nullopt, KEY);
  EXPECT_FALSE(is_plaintext_sqlite(db_));
  EXPECT_FALSE(std::filesystem::exists(db_.string() + ".enc.tmp"));
  EXPECT_EQ(table_names(), tables_before);
  EXPECT_EQ(count_variants(), 2);
  close_db();

  // Already encrypted: opened directly.
  auto bytes = file_bytes(db_);
  init_db(db_, std::nullopt, KEY);
  EXPECT_EQ(count_variants(), 2);
  close_db();

  // A wrong key fails the open and leaves the store closed.
  EXPECT_THROW(init_db(db_, std::nullopt, std::string(64, 'f')), StoreError);
  // init_db empties the slot before it opens anything and fills it only after the migration, so a
  // failed open leaves no store behind. The file stays, since init_db removes only an empty file
  // that it created itself.
  EXPECT_FALSE(db_is_open());
  EXPECT_THROW(init_db(db_, std::nullopt, std::nullopt), StoreError) << "no key, no reading";
}

TEST_F(Bringup, EncryptedCopyIsOwnerOnlyFromTheStart) {
  init_db(db_, std::nullopt, std::nullopt);
  replace_genome("mine.txt", {{"rs1", "1", 1, "A;G", std::nullopt}});
  close_db();
  // A permissive umask: the copy must not depend on it, nor on a later change of mode.
  const mode_t previous = ::umask(0);
  // Optional, so that a hook that never ran can be told from a copy with no permission bits.
  std::optional<std::filesystem::perms> seen;
  set_exported_hook_for_tests([&](const std::filesystem::path& copy) {
    // Looks at the copy while the conversion is still going on. The mode of the finished file
    // could not show whether the copy was open to others for a moment.
    seen = std::filesystem::status(copy).permissions() & std::filesystem::perms::all;
  });
  init_db(db_, std::nullopt, KEY);
  ::umask(previous);
  set_exported_hook_for_tests(nullptr);
  const auto owner_rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, owner_rw) << "the copy holding the genome was readable by others";
  EXPECT_EQ(std::filesystem::status(db_).permissions() & std::filesystem::perms::all, owner_rw);
}

// A detection of a store from before revisions that was interrupted between creating the version
// table and recording the revision left the table empty; the next open must detect again instead
// of running the first revision over the existing tables.
TEST_F(Bringup, InterruptedRevisionDetectionIsDetectedAgain) {
  raw_exec(
      db_,
      "CREATE TABLE genome_meta (id INTEGER PRIMARY KEY, filename TEXT NOT NULL, total_variants "
      "INTEGER NOT NULL,"
      " build TEXT NOT NULL DEFAULT 'GRCh37', uploaded_at TIMESTAMP NOT NULL);"
      "CREATE TABLE variant (rsid TEXT NOT NULL PRIMARY KEY, chrom TEXT NOT NULL, position INTEGER "
      "NOT NULL,"
      " genotype TEXT NOT NULL, gene TEXT);"
      "INSERT INTO genome_meta VALUES (4, 'old_export.txt', 1, 'GRCh37', '2024-05-06 07:08:09');"
      "INSERT INTO variant VALUES ('rs1', '1', 100, 'A;G', 'GENE1');"
      "CREATE TABLE schema_version (version TEXT NOT NULL);");
  ASSERT_NO_THROW(init_db(db_, std::nullopt, std::nullopt));
  EXPECT_EQ(recorded_revision(), revisions(Dialect::sqlite).back());
  EXPECT_EQ(get_active_genome()->filename, "old_export.txt");
  EXPECT_EQ(count_variants(), 1);
}

TEST_F(Bringup, FailedVerificationLeavesThePlainFileAsItWas) {
  init_db(db_, std::nullopt, std::nullopt);
  replace_genome("mine.txt", {{"rs1", "1", 1, "A;G", std::nullopt}});
  close_db();
  // Read after close_db, when the write-ahead log has been folded into the file, so the comparison
  // below covers the stored genome as well.
  auto before = file_bytes(db_);
  // Drops one table from the temporary copy just before the count, which gives the 11 against 10
  // in the expected message.
  set_conversion_hook_for_tests([](Connection& c) { c.exec("DROP TABLE gene_tag"); });
  try {
    init_db(db_, std::nullopt, KEY);
    FAIL() << "conversion did not fail";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(),
                 "SQLCipher migration verification failed: 11 plaintext tables vs 10 encrypted; "
                 "leaving plaintext DB untouched.");
  }
  EXPECT_FALSE(db_is_open());
  EXPECT_FALSE(std::filesystem::exists(db_.string() + ".enc.tmp"));
  EXPECT_EQ(file_bytes(db_), before);
  set_conversion_hook_for_tests(nullptr);
  init_db(db_, std::nullopt, std::nullopt);
  EXPECT_EQ(count_variants(), 1);
}

TEST_F(Bringup, NoConversionWhileAConnectionIsStillOut) {
  init_db(db_, std::nullopt, std::nullopt);
  replace_genome("mine.txt", {{"rs1", "1", 1, "A;G", std::nullopt}});
  // The connection below stays out during the whole init_db call, so the wait runs to its end; 50
  // ms replaces the usual minute.
  set_drain_wait_for_tests(std::chrono::milliseconds(50));
  {
    // Holds its own reference to the engine, so it can still write and commit after init_db has
    // taken that engine out of the slot.
    Connection busy = get_engine()->connect();
    busy.exec("BEGIN IMMEDIATE");
    busy.exec("INSERT INTO user_state (user_id, updated_at) VALUES ('in-flight', '2026-01-01')");
    try {
      init_db(db_, std::nullopt, KEY);
      FAIL() << "converted under an open connection";
    } catch (const StoreError& e) {
      EXPECT_STREQ(e.what(), STILL_IN_USE_MESSAGE);
    }
    EXPECT_TRUE(is_plaintext_sqlite(db_));
    // Commits on the disposed engine. At the end of the block give_back closes the connection
    // instead of pooling it, so nothing has the file open any more.
    busy.exec("COMMIT");
  }
  // Process-wide, so it is put back for later tests. The next init_db has nothing to wait for: the
  // refused one left the slot empty, so it counts as drained and may convert.
  set_drain_wait_for_tests(std::chrono::seconds(60));
  // The write that was in flight is kept, and the conversion goes through once nothing is out.
  init_db(db_, std::nullopt, KEY);
  EXPECT_FALSE(is_plaintext_sqlite(db_));
  Connection c = get_engine()->connect();
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM user_state WHERE user_id = 'in-flight'"), 1);
  EXPECT_EQ(count_variants(), 1);
}

TEST_F(Bringup, ConversionStartsOnlyOnceTheLastConnectionIsClosed) {
  init_db(db_, std::nullopt, std::nullopt);
  std::thread writer;
  {
    Connection busy = get_engine()->connect();
    // A large write leaves work for the close (the final checkpoint of the write-ahead log).
    busy.exec("PRAGMA wal_autocheckpoint = 0");
    busy.exec("CREATE TABLE filler (x BLOB)");
    // 200000 rows of 200 random bytes make about 40 MB. With automatic checkpoints off they stay
    // in the write-ahead log, so the close has a long checkpoint to do.
    busy.exec(
        "INSERT INTO filler WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
        "< 200000) "
        "SELECT randomblob(200) FROM n");
    // The move leaves busy without an engine or a connection, so its destructor at the end of the
    // block gives nothing back. The lambda is mutable because the thread moves the connection out
    // again.
    writer = std::thread([c = std::move(busy)]() mutable {
      // Gives init_db time to reach the wait in dispose, so that the connection normally comes
      // back while it is waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Moved into a local so that it is given back as this lambda returns. give_back counts it as
      // returned only after the close; counting it earlier would let the conversion replace the
      // file during the checkpoint.
      Connection done = std::move(c);
    });
  }
  // EXPECT lets the test go on to the join after a failure; destroying a thread that was not
  // joined would end the process.
  EXPECT_NO_THROW(init_db(db_, std::nullopt, KEY));
  writer.join();
  ASSERT_TRUE(db_is_open());
  EXPECT_FALSE(is_plaintext_sqlite(db_));
  Connection c = get_engine()->connect();
  // A full count shows that the rows that were only in the log reached the encrypted file.
  EXPECT_EQ(c.scalar_int("SELECT count(*) FROM filler"), 200000);
}

TEST_F(Bringup, NeitherUrlNorPath) {
  try {
    init_db(std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Either database_url or db_path must be provided");
  }
}

// The PostgreSQL pool: a statement that runs too long is cancelled by the server, and connections
// that the server ended while they sat in the pool are replaced without a failed request.
TEST(PostgresPool, StatementTimeOutAndDroppedConnections) {
  const char* base = std::getenv("KESTO_TEST_DATABASE_URL");
  if (base == nullptr || *base == '\0') KESTO_SKIP_WITHOUT_POSTGRES();
  // Marks this engine's connections on the server, so the queries on pg_stat_activity below count
  // and end these and no others, even with another test process on the cluster.
  const std::string app = "pool_" + std::to_string(::getpid());
  const std::string url = std::string(base) +
                          (std::string(base).find('?') == std::string::npos ? "?" : "&") +
                          "application_name=" + app;
  auto engine = Engine::create({.dialect = Dialect::postgresql,
                                .url = url,
                                .statement_timeout = std::chrono::milliseconds(300)});
  try {
    // The sleep of 5 s is far beyond the 300 ms limit. The temporary connection goes back to the
    // pool while the exception unwinds, and the next connect may get it again.
    engine->connect().exec("SELECT pg_sleep(5)");
    ADD_FAILURE() << "the stalled statement was not cancelled";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("statement timeout"), std::string::npos) << e.what();
  }
  EXPECT_EQ(engine->connect().scalar_int("SELECT 1"), 1)
      << "the connection that timed out is usable again";

  {
    // Two connections back in the pool, then ended by the server.
    Connection a = engine->connect();
    // Taken while the first is still out, so the pool has to supply a second one. One after the
    // other, both calls would have used the same connection.
    Connection b = engine->connect();
    a.scalar_int("SELECT 1");
    b.scalar_int("SELECT 1");
  }
  auto admin = Engine::create({.dialect = Dialect::postgresql, .url = base});
  // Sent over an engine without the application name, so the query does not end its own
  // connection. The count of 2 confirms that both connections were still in the pool.
  EXPECT_EQ(admin->connect().scalar_int("SELECT count(pg_terminate_backend(pid)) FROM "
                                        "pg_stat_activity WHERE application_name = '" +
                                        app + "'"),
            2);
  // The pool hands out the connection returned last. The first round meets a dead one, which the
  // health check replaces, and gives the new one back on top, where the next rounds find it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine->connect().scalar_int("SELECT 2"), 2);

  // A connection given back inside an open transaction is not pooled.
  {
    Connection c = engine->connect();
    // Left open on purpose: give_back asks reusable() and has to close this connection instead of
    // keeping it.
    c.exec("BEGIN");
  }
  EXPECT_EQ(engine->connect().scalar_int(
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                "' AND state LIKE 'idle in transaction%'"),
            0);
  engine->dispose();
  admin->dispose();
}

TEST(StoreHelpers, ConnectTimeoutIsAddedOnlyWhenMissing) {
  // The five cases cover the paths through with_connect_timeout: "?" for the first parameter, "&"
  // after others, an existing time-out kept, the driver part cut from the scheme ("+psycopg",
  // indexes 10 to 17), and a space in the key=value form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u@h/db", "postgresql://u@h/db?connect_timeout=10"},
      {"postgresql://u@h/db?sslmode=require&x=",
       "postgresql://u@h/db?sslmode=require&x=&connect_timeout=10"},
      {"postgresql://u@h/db?connect_timeout=3", "postgresql://u@h/db?connect_timeout=3"},
      {"postgresql+psycopg://u@h/db", "postgresql://u@h/db?connect_timeout=10"},
      {"host=h dbname=db", "host=h dbname=db connect_timeout=10"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_connect_timeout(in), out) << in;
}

TEST(StoreHelpers, TimestampsInOneForm) {
  // A short fraction is filled up with zeros to six digits: ".123" becomes ".123000". A fraction
  // of zeros is dropped altogether, as in the fourth case.
  EXPECT_EQ(normalize_timestamp("2025-03-01 09:30:12.123"), "2025-03-01T09:30:12.123000");
  EXPECT_EQ(normalize_timestamp("2025-03-01T09:30:12.123456"), "2025-03-01T09:30:12.123456");
  EXPECT_EQ(normalize_timestamp("2025-03-01 09:30:12"), "2025-03-01T09:30:12");
  EXPECT_EQ(normalize_timestamp("2025-03-01T09:30:12.000000"), "2025-03-01T09:30:12");
  auto now = utc_now_iso();
  // Index 10 is the place right after the ten characters of the date. The fraction is not checked,
  // because it is missing when the clock stands at a whole second.
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.find('Z'), std::string::npos);
}

}  // namespace
}  // namespace kesto::store
