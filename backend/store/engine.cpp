// Engines, the process-wide slot, and the conversion of a plain file into an encrypted one.
//
// Conversion, with the store closed: export the plain file into "<db>.enc.tmp" under the key
// (SQLCipher's sqlcipher_export), count the tables of both, remove the plain file's -wal/-shm
// companions and rename the copy over the plain file in one step. Any failure before the rename
// leaves the plain file as it was and removes the temporary copy.
#include "store/engine.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "store/engine_impl.h"
#include "store/migrate.h"

namespace kesto::store {

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(std::unique_ptr<StatementImpl> impl) : impl_(std::move(impl)) {}
Statement::~Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;

Statement& Statement::bind(int index, std::int64_t value) {
  impl_->bind_int(index, value);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  impl_->bind_real(index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  impl_->bind_text(index, value);
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) impl_->bind_text(index, *value);
  else impl_->bind_null(index);
  return *this;
}
Statement& Statement::bind_ref(int index, std::string_view value) {
  impl_->bind_text_ref(index, value);
  return *this;
}
Statement& Statement::bind_ref(int index, const std::optional<std::string>& value) {
  if (value) impl_->bind_text_ref(index, *value);
  else impl_->bind_null(index);
  return *this;
}
Statement& Statement::bind_null(int index) {
  impl_->bind_null(index);
  return *this;
}
bool Statement::step() { return impl_->step(); }
void Statement::run() {
  while (impl_->step()) {
  }
  impl_->reset();
}
void Statement::reset() { impl_->reset(); }
bool Statement::is_null(int col) const { return impl_->is_null(col); }
std::int64_t Statement::int64(int col) const { return impl_->int64(col); }
double Statement::real(int col) const { return impl_->real(col); }
std::string Statement::text(int col) const { return std::string(impl_->text(col)); }
std::string_view Statement::text_view(int col) const { return impl_->text(col); }
std::optional<std::string> Statement::opt_text(int col) const {
  if (impl_->is_null(col)) return std::nullopt;
  return std::string(impl_->text(col));
}

// ---- Connection / Transaction ------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Engine> engine, std::unique_ptr<ConnectionImpl> impl)
    : engine_(std::move(engine)), impl_(std::move(impl)) {}

Connection::Connection(Connection&& other) noexcept
    : engine_(std::move(other.engine_)), impl_(std::move(other.impl_)) {}

Connection::~Connection() {
  if (engine_ && impl_) engine_->give_back(std::move(impl_));
}

Dialect Connection::dialect() const { return impl_->dialect(); }
void Connection::exec(std::string_view sql) { impl_->exec(sql); }
Statement Connection::prepare(std::string_view sql) { return Statement(impl_->prepare(sql)); }
std::int64_t Connection::scalar_int(std::string_view sql) {
  Statement st = prepare(sql);
  if (!st.step()) throw StoreError("query returned no row");
  return st.int64(0);
}

Transaction::Transaction(Connection& conn, bool write) : conn_(conn) {
  // BEGIN IMMEDIATE takes SQLite's write lock up front, so a writer waits for another writer
  // (busy time-out) instead of failing when its snapshot turns out to be stale.
  conn_.exec(conn_.dialect() == Dialect::sqlite && write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (...) {
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

// ---- Engine ------------------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::create(EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

Engine::~Engine() = default;

std::unique_ptr<ConnectionImpl> Engine::open_new() {
  if (options_.dialect == Dialect::postgresql) return open_postgres(options_.url, options_.statement_timeout);
  return open_sqlite(options_.path.string(), options_.key_hex);
}

Connection Engine::connect() {
  std::unique_ptr<ConnectionImpl> impl;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) throw StoreClosed();
    ++checked_out_;
    if (!idle_.empty()) {
      impl = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  try {
    if (impl && options_.dialect == Dialect::postgresql) {
      // Pre-ping and recycle: a dead or old connection is replaced silently.
      bool too_old = std::chrono::steady_clock::now() - impl->created > options_.recycle_after;
      if (too_old || !impl->healthy()) impl.reset();
    } else if (impl && !impl->healthy()) {
      impl.reset();
    }
    if (!impl) impl = open_new();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --checked_out_;
    cv_.notify_all();
    throw;
  }
  return Connection(shared_from_this(), std::move(impl));
}

void Engine::give_back(std::unique_ptr<ConnectionImpl> impl) {
  std::unique_ptr<ConnectionImpl> to_close;
  // Judged before taking the lock: every request passes through here, and none may wait on
  // another's connection state.
  const bool reusable = impl->reusable();
  {
    std::lock_guard lock(mutex_);
    if (disposed_ || idle_.size() >= options_.max_idle || !reusable) {
      to_close = std::move(impl);
    } else {
      idle_.push_back(std::move(impl));
      --checked_out_;
      cv_.notify_all();
      return;
    }
  }
  // Closed outside the lock, and counted as returned only once it is closed: closing an SQLite
  // connection may still checkpoint into the file, and whoever waits in dispose() may go on to
  // replace that file.
  to_close.reset();
  {
    std::lock_guard lock(mutex_);
    --checked_out_;
  }
  cv_.notify_all();
}

bool Engine::dispose(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<ConnectionImpl>> closing;
  bool drained;
  {
    std::unique_lock lock(mutex_);
    disposed_ = true;
    closing.swap(idle_);
    drained = cv_.wait_for(lock, wait, [&] { return checked_out_ == 0; });
  }
  return drained;
}

// ---- helpers -----------------------------------------------------------------------------------

bool is_plaintext_sqlite(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char head[16];
  if (!in.read(head, 16)) return false;
  return std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
}

std::string with_connect_timeout(const std::string& url) {
  std::string out = url;
  // SQLAlchemy-style scheme names carry a driver ("postgresql+psycopg://"); libpq wants the bare one.
  auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    auto plus = out.find('+');
    if (plus != std::string::npos && plus < scheme_end) out.erase(plus, scheme_end - plus);
  }
  if (out.find("connect_timeout=") != std::string::npos) return out;
  if (out.find("://") == std::string::npos) return out + " connect_timeout=10";  // key=value form
  return out + (out.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=10";
}

std::string utc_now_iso() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::string base = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  return micros == 0 ? base : base + fmt::format(".{:06d}", micros);
}

std::string normalize_timestamp(std::string_view stored) {
  std::string s(stored);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  // drop a zone suffix if one slipped in
  if (auto plus = s.find('+', 10); plus != std::string::npos) s.erase(plus);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  std::string frac = s.substr(dot + 1);
  s.erase(dot);
  if (frac.size() > 6) frac.resize(6);
  while (frac.size() < 6) frac.push_back('0');
  if (frac == "000000") return s;
  return s + "." + frac;
}

namespace {

std::function<void(Connection&)> g_conversion_hook;
std::function<void(const std::filesystem::path&)> g_exported_hook;

std::mutex g_slot_mutex;   // guards g_engine
std::mutex g_open_mutex;   // serialises opens and closes
std::shared_ptr<Engine> g_engine;

std::shared_ptr<Engine> take_slot() {
  std::lock_guard lock(g_slot_mutex);
  return std::exchange(g_engine, nullptr);
}

void valid_key(const std::string& key_hex) {
  bool ok = key_hex.size() == 64;
  for (char c : key_hex) ok = ok && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!ok) throw StoreError("database key must be 64 hexadecimal digits");
}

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot create " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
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

namespace {
// How long a replaced engine may keep connections that are still checked out.
std::chrono::milliseconds g_drain_wait = std::chrono::seconds(60);
}  // namespace

void set_drain_wait_for_tests(std::chrono::milliseconds wait) { g_drain_wait = wait; }

void set_conversion_hook_for_tests(std::function<void(Connection&)> hook) {
  g_conversion_hook = std::move(hook);
}

void set_exported_hook_for_tests(std::function<void(const std::filesystem::path&)> hook) {
  g_exported_hook = std::move(hook);
}

void migrate_plaintext_to_encrypted(const std::filesystem::path& db_path, const std::string& key_hex) {
  valid_key(key_hex);
  const std::filesystem::path tmp = db_path.string() + ".enc.tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  try {
    create_owner_only(tmp);
    std::int64_t plain_tables = 0;
    {
      SqliteHandle plain;
      // CREATE: the attached copy is opened with the main connection's flags.
      if (sqlite3_open_v2(db_path.c_str(), &plain.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        throw StoreError(std::string("cannot open plain database: ") + sqlite3_errmsg(plain.db));
      }
      sqlite3_busy_timeout(plain.db, 5000);
      plain_tables = count_tables(plain.db);
      exec_raw(plain.db, "ATTACH DATABASE " + sql_literal(tmp.string()) + " AS enc KEY \"x'" + key_hex + "'\"");
      exec_raw(plain.db, "SELECT sqlcipher_export('enc')");
      exec_raw(plain.db, "DETACH DATABASE enc");
    }
    if (g_exported_hook) g_exported_hook(tmp);
    std::int64_t encrypted_tables = 0;
    {
      auto engine = Engine::create({.dialect = Dialect::sqlite, .path = tmp, .key_hex = key_hex, .max_idle = 0});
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

void rekey_encrypted(const std::filesystem::path& db_path, const std::string& old_key_hex, const std::string& new_key_hex) {
  valid_key(old_key_hex);
  valid_key(new_key_hex);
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
      auto engine = Engine::create({.dialect = Dialect::sqlite, .path = db_path, .key_hex = old_key_hex, .max_idle = 0});
      {
        Connection conn = engine->connect();
        old_tables = conn.scalar_int("SELECT count(*) FROM sqlite_master WHERE type='table'");
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        conn.exec("ATTACH DATABASE " + sql_literal(tmp.string()) + " AS rekeyed KEY \"x'" + new_key_hex + "'\"");
        conn.exec("SELECT sqlcipher_export('rekeyed')");
        conn.exec("DETACH DATABASE rekeyed");
      }
      engine->dispose();
    }
    std::int64_t new_tables = 0;
    {
      auto engine = Engine::create({.dialect = Dialect::sqlite, .path = tmp, .key_hex = new_key_hex, .max_idle = 0});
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
      throw StoreError(fmt::format("re-keying the database failed: {} tables before, {} after; the store is unchanged",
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

StoreClosed::StoreClosed() : StoreError(NOT_OPEN_MESSAGE) {}
StoreBusy::StoreBusy() : StoreError(STILL_IN_USE_MESSAGE) {}

void init_db(const std::optional<std::filesystem::path>& db_path,
             const std::optional<std::string>& database_url,
             const std::optional<std::string>& key_hex,
             std::optional<std::chrono::milliseconds> drain_wait) {
  std::lock_guard open_lock(g_open_mutex);
  bool drained = true;
  if (auto old = take_slot()) drained = old->dispose(drain_wait.value_or(g_drain_wait));

  std::shared_ptr<Engine> engine;
  if (database_url && !database_url->empty()) {
    engine = Engine::create({.dialect = Dialect::postgresql, .url = *database_url});
    migrate_to_head(*engine);
  } else if (db_path) {
    if (key_hex) {
      valid_key(*key_hex);
      if (is_plaintext_sqlite(*db_path)) {
        // The conversion replaces the file under any connection still open on it, and that
        // connection's writes would be lost with the old file.
        if (!drained) throw StoreBusy();
        migrate_plaintext_to_encrypted(*db_path, *key_hex);
      }
    }
    bool existed = std::filesystem::exists(*db_path);
    engine = Engine::create({.dialect = Dialect::sqlite, .path = *db_path, .key_hex = key_hex});
    try {
      migrate_to_head(*engine);
    } catch (...) {
      engine->dispose();
      throw;
    }
    if (!existed) ::chmod(db_path->c_str(), 0600);
  } else {
    throw StoreError("Either database_url or db_path must be provided");
  }
  std::lock_guard lock(g_slot_mutex);
  g_engine = std::move(engine);
}

std::shared_ptr<Engine> get_engine() {
  std::lock_guard lock(g_slot_mutex);
  if (!g_engine) throw StoreClosed();
  return g_engine;
}

std::string dialect_name() {
  return get_engine()->dialect() == Dialect::postgresql ? "postgresql" : "sqlite";
}

bool close_db(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard open_lock(g_open_mutex);
  if (auto old = take_slot()) return old->dispose(wait.value_or(g_drain_wait));
  return true;
}

bool db_is_open() {
  std::lock_guard lock(g_slot_mutex);
  return g_engine != nullptr;
}

}  // namespace kesto::store
