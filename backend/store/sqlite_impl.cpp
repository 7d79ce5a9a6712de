// SQLite / SQLCipher connections.
#include <sqlite3.h>

#include <cstring>

#include "store/engine_impl.h"

namespace kesto::store {
namespace {

// Reads the connection's latest error, so call it before anything else uses the handle.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw StoreError(std::string(what) + ": " +
                   (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

class SqliteStatement final : public StatementImpl {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SqliteStatement() override { sqlite3_finalize(st_); }

  void bind_int(int i, std::int64_t v) override { check(sqlite3_bind_int64(st_, i, v)); }
  void bind_real(int i, double v) override { check(sqlite3_bind_double(st_, i, v)); }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away at once.
  void bind_text(int i, std::string_view v) override {
    check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until the parameter is
  // bound again or the statement is finalized.
  void bind_text_ref(int i, std::string_view v) override {
    check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void bind_null(int i) override { check(sqlite3_bind_null(st_, i)); }

  bool step() override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied first because the reset below is another call on the connection and
    // may replace it.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(st_);
    throw StoreError("SQLite error: " + msg);
  }
  // Bound values survive a reset; a parameter not bound again keeps its old value in the next run.
  void reset() override { sqlite3_reset(st_); }
  // Ask this before reading the column as another type, since a conversion makes the reported type
  // undefined.
  bool is_null(int c) const override { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::int64_t int64(int c) const override { return sqlite3_column_int64(st_, c); }
  double real(int c) const override { return sqlite3_column_double(st_, c); }
  // The view points into SQLite's memory and ends with the next step, reset or finalize. NULL and
  // empty text both give an empty view; is_null tells them apart.
  std::string_view text(int c) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))};
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "SQLite bind failed");
  }
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SqliteConnection final : public ConnectionImpl {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // With statements still open, close_v2 defers freeing the connection until the last one is
  // finalized.
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::sqlite; }

  void exec(std::string_view sql) override {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw StoreError("SQLite error: " + msg);
    }
  }

  std::unique_ptr<StatementImpl> prepare(std::string_view sql) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK) {
      fail(db_, "SQLite prepare failed");
    }
    return std::make_unique<SqliteStatement>(db_, st);
  }

  // Autocommit is off inside an open transaction, so a connection left in one reports false.
  bool healthy() override { return sqlite3_get_autocommit(db_) != 0; }

 private:
  sqlite3* db_;
};

}  // namespace

std::unique_ptr<ConnectionImpl> open_sqlite(const std::string& path,
                                            const std::optional<std::string>& key_hex) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking per connection, so only one thread may use a connection at
  // a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still return a handle, which has to be closed.
    sqlite3_close_v2(db);
    throw StoreError("cannot open database " + path + ": " + msg);
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  // Writers wait for each other's lock instead of failing at once (an import and a re-annotation
  // pass may overlap).
  sqlite3_busy_timeout(db, 60000);
  if (key_hex) conn->exec("PRAGMA key = \"x'" + *key_hex + "'\"");
  conn->exec("PRAGMA journal_mode=WAL");
  conn->exec("PRAGMA synchronous=NORMAL");
  conn->exec("PRAGMA foreign_keys=ON");
  // A negative cache_size counts KiB instead of pages.
  conn->exec("PRAGMA cache_size=-" + std::to_string(SQLITE_CACHE_KIB));
  return conn;
}

}  // namespace kesto::store
