// The SQLCipher build: a file written under a raw 32-byte key is unreadable without it.
#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tempdir.h"

namespace {

// The x'...' form hands SQLCipher the 64 hex digits as the 32 key bytes themselves, with no
// passphrase derivation.
const char* KEY_PRAGMA =
    "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\"";

sqlite3* open(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  return db;
}

int exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

TEST(SqlCipher, RawKeyFileIsUnreadableWithoutTheKey) {
  kesto::testing::TempDir dir;
  auto path = dir / "secret.sqlite";
  sqlite3* db = open(path);
  // The key has to be set before the first statement that touches the file, or the table would be
  // written unencrypted.
  ASSERT_EQ(exec(db, KEY_PRAGMA), SQLITE_OK);
  ASSERT_EQ(exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('rs429358 C;T')"), SQLITE_OK);
  sqlite3_close(db);

  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, 16);
  // A plain database begins with these 16 bytes; the explicit length keeps the final NUL in the
  // comparison.
  EXPECT_NE(std::string(head, 16), std::string("SQLite format 3\0", 16));

  db = open(path);
  // Opening without a key succeeds because SQLite reads the file lazily, so the failure shows up
  // only at this first query.
  EXPECT_NE(exec(db, "SELECT count(*) FROM t"), SQLITE_OK);  // "file is not a database"
  sqlite3_close(db);

  db = open(path);
  ASSERT_EQ(exec(db, KEY_PRAGMA), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "rs429358 C;T");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(SqlCipher, CurrentLibraryWithUpsertAndReturning) {
  // The number is major * 1000000 + minor * 1000 + patch, so 3051000 means 3.51.0.
  EXPECT_GE(sqlite3_libversion_number(), 3051000);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // rfind with position 0 returns 0 only for a string that starts with "4.14", so any patch
  // release passes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).rfind("4.14", 0),
            0u);
  sqlite3_finalize(st);
  ASSERT_EQ(exec(db,
                 "CREATE TABLE k(a PRIMARY KEY, b); INSERT INTO k VALUES (1, 'x') "
                 "ON CONFLICT(a) DO UPDATE SET b = excluded.b RETURNING a"),
            SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
