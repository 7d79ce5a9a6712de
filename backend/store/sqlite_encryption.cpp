// Converting a plain SQLite file into an SQLCipher-encrypted one in place, and re-keying an
// encrypted one, both with the store closed.
//
// Conversion: export the plain file into "<db>.enc.tmp" under the key (SQLCipher's
// sqlcipher_export), count the tables of both, remove the plain file's -wal/-shm companions and
// rename the copy over the plain file in one step. Any failure before the rename leaves the plain
// file as it was and removes the temporary copy. Re-keying does the same from the encrypted file
// into "<db>.rekey.tmp".
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "files.h"
#include "store/engine.h"
#include "store/engine_impl.h"

namespace kesto::store {
namespace {

std::function<void(Connection&)> g_conversion_hook;
std::function<void(const std::filesystem::path&)> g_exported_hook;

std::int64_t count_tables(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type='table'", -1, &st,
                         nullptr) != SQLITE_OK) {
    throw StoreError(std::string("cannot count tables: ") + sqlite3_errmsg(db));
  }
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  std::string err = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (n < 0) throw StoreError("cannot count tables: " + err);
  return n;
}

void exec_raw(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw StoreError(msg);
  }
}

struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() { sqlite3_close_v2(db); }
};

// An empty file readable by its owner only. The copies of the store are written into such a file
// from the first byte on: SQLite keeps the mode of a file that already exists.
void create_owner_only(const std::filesystem::path& path) {
  bool created = false;
  try {
    created = files::create_owner_only(path);
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
  if (!created) throw StoreError("cannot create " + path.string() + ": " + std::strerror(EEXIST));
}

std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

}  // namespace

void check_key_hex(const std::string& key_hex) {
  bool ok = key_hex.size() == 64;
  for (char c : key_hex) ok = ok && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!ok) throw StoreError("database key must be 64 hexadecimal digits");
}

void set_conversion_hook_for_tests(std::function<void(Connection&)> hook) {
  g_conversion_hook = std::move(hook);
}

void set_exported_hook_for_tests(std::function<void(const std::filesystem::path&)> hook) {
  g_exported_hook = std::move(hook);
}

void migrate_plaintext_to_encrypted(const std::filesystem::path& db_path,
                                    const std::string& key_hex) {
  check_key_hex(key_hex);
  const std::filesystem::path tmp = db_path.string() + ".enc.tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  try {
    create_owner_only(tmp);
    std::int64_t plain_tables = 0;
    {
      SqliteHandle plain;
      // CREATE: the attached copy is opened with the main connection's flags.
      if (sqlite3_open_v2(db_path.c_str(), &plain.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) != SQLITE_OK) {
        throw StoreError(std::string("cannot open plain database: ") + sqlite3_errmsg(plain.db));
      }
      sqlite3_busy_timeout(plain.db, 5000);
      plain_tables = count_tables(plain.db);
      log_write_stage("encryption", "started");
      exec_raw(plain.db, "ATTACH DATABASE " + sql_literal(tmp.string()) + " AS enc KEY \"x'" +
                             key_hex + "'\"");
      exec_raw(plain.db, "SELECT sqlcipher_export('enc')");
      exec_raw(plain.db, "DETACH DATABASE enc");
    }
    // The encrypted copy is whole; the plain file is still the store until the rename below.
    log_write_stage("encryption", "midpoint");
    if (g_exported_hook) g_exported_hook(tmp);
    std::int64_t encrypted_tables = 0;
    {
      auto engine = Engine::create(
          {.dialect = Dialect::sqlite, .path = tmp, .key_hex = key_hex, .max_idle = 0});
      {
        Connection conn = engine->connect();
        if (g_conversion_hook) g_conversion_hook(conn);
        encrypted_tables = conn.scalar_int("SELECT count(*) FROM sqlite_master WHERE type='table'");
        // Leave the copy self-contained: no WAL companions next to the temporary name.
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
      engine->dispose();
    }
    std::filesystem::remove(tmp.string() + "-wal", ec);
    std::filesystem::remove(tmp.string() + "-shm", ec);
    if (plain_tables != encrypted_tables) {
      throw StoreError(fmt::format(
          "SQLCipher migration verification failed: {} plaintext tables vs {} encrypted; leaving "
          "plaintext DB untouched.",
          plain_tables, encrypted_tables));
    }
    std::filesystem::remove(db_path.string() + "-wal", ec);
    std::filesystem::remove(db_path.string() + "-shm", ec);
    std::filesystem::rename(tmp, db_path);
    log_write_stage("encryption", "committed");
  } catch (const std::filesystem::filesystem_error& e) {
    std::filesystem::remove(tmp, ec);
    throw StoreError(std::string("encrypting the database failed: ") + e.what());
  } catch (...) {
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(tmp.string() + "-wal", ec);
    std::filesystem::remove(tmp.string() + "-shm", ec);
    throw;
  }
}

void rekey_encrypted(const std::filesystem::path& db_path, const std::string& old_key_hex,
                     const std::string& new_key_hex) {
  check_key_hex(old_key_hex);
  check_key_hex(new_key_hex);
  const std::filesystem::path tmp = db_path.string() + ".rekey.tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  auto drop_tmp = [&] {
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(tmp.string() + "-wal", ec);
    std::filesystem::remove(tmp.string() + "-shm", ec);
  };
  try {
    create_owner_only(tmp);
    std::int64_t old_tables = 0;
    {
      auto engine = Engine::create(
          {.dialect = Dialect::sqlite, .path = db_path, .key_hex = old_key_hex, .max_idle = 0});
      {
        Connection conn = engine->connect();
        old_tables = conn.scalar_int("SELECT count(*) FROM sqlite_master WHERE type='table'");
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        conn.exec("ATTACH DATABASE " + sql_literal(tmp.string()) + " AS rekeyed KEY \"x'" +
                  new_key_hex + "'\"");
        conn.exec("SELECT sqlcipher_export('rekeyed')");
        conn.exec("DETACH DATABASE rekeyed");
      }
      engine->dispose();
    }
    std::int64_t new_tables = 0;
    {
      auto engine = Engine::create(
          {.dialect = Dialect::sqlite, .path = tmp, .key_hex = new_key_hex, .max_idle = 0});
      {
        Connection conn = engine->connect();
        new_tables = conn.scalar_int("SELECT count(*) FROM sqlite_master WHERE type='table'");
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
      engine->dispose();
    }
    std::filesystem::remove(tmp.string() + "-wal", ec);
    std::filesystem::remove(tmp.string() + "-shm", ec);
    if (old_tables != new_tables) {
      throw StoreError(fmt::format(
          "re-keying the database failed: {} tables before, {} after; the store is unchanged",
          old_tables, new_tables));
    }
    std::filesystem::remove(db_path.string() + "-wal", ec);
    std::filesystem::remove(db_path.string() + "-shm", ec);
    std::filesystem::rename(tmp, db_path);
  } catch (const std::filesystem::filesystem_error& e) {
    drop_tmp();
    throw StoreError(std::string("re-keying the database failed: ") + e.what());
  } catch (...) {
    drop_tmp();
    throw;
  }
}

}  // namespace kesto::store
