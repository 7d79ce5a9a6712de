// Engines and the process-wide slot. Converting a file to encryption and re-keying it live beside
// the SQLite engine (store/sqlite_encryption.cpp).
#include "store/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "files.h"
#include "store/engine_impl.h"
#include "store/migrate.h"
#include "telemetry/log.h"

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
  if (value)
    impl_->bind_text(index, *value);
  else
    impl_->bind_null(index);
  return *this;
}
Statement& Statement::bind_ref(int index, std::string_view value) {
  impl_->bind_text_ref(index, value);
  return *this;
}
Statement& Statement::bind_ref(int index, const std::optional<std::string>& value) {
  if (value)
    impl_->bind_text_ref(index, *value);
  else
    impl_->bind_null(index);
  return *this;
}
Statement& Statement::bind_null(int index) {
  impl_->bind_null(index);
  return *this;
}
bool Statement::step() {
  return impl_->step();
}
void Statement::run() {
  while (impl_->step()) {
  }
  impl_->reset();
}
void Statement::reset() {
  impl_->reset();
}
bool Statement::is_null(int col) const {
  return impl_->is_null(col);
}
std::int64_t Statement::int64(int col) const {
  return impl_->int64(col);
}
double Statement::real(int col) const {
  return impl_->real(col);
}
std::string Statement::text(int col) const {
  return std::string(impl_->text(col));
}
std::string_view Statement::text_view(int col) const {
  return impl_->text(col);
}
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

Dialect Connection::dialect() const {
  return impl_->dialect();
}
void Connection::exec(std::string_view sql) {
  impl_->exec(sql);
}
Statement Connection::prepare(std::string_view sql) {
  return Statement(impl_->prepare(sql));
}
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
  if (options_.dialect == Dialect::postgresql)
    return open_postgres(options_.url, options_.statement_timeout);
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
    if (checked_out_ > 0) {
      log::get_logger("kesto.store")
          .info("store.waiting_for_connections",
                {{"in_use", checked_out_}, {"wait_ms", wait.count()}});
    }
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
  // SQLAlchemy-style scheme names carry a driver ("postgresql+psycopg://"); libpq wants the bare
  // one.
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

std::mutex g_slot_mutex;  // guards g_engine
std::mutex g_open_mutex;  // serialises opens and closes
std::shared_ptr<Engine> g_engine;

std::shared_ptr<Engine> take_slot() {
  std::lock_guard lock(g_slot_mutex);
  return std::exchange(g_engine, nullptr);
}

}  // namespace

namespace {
// How long a replaced engine may keep connections that are still checked out.
std::chrono::milliseconds g_drain_wait = std::chrono::seconds(60);
}  // namespace

void log_write_stage(std::string_view what, std::string_view stage) {
  static const log::Logger logger = log::get_logger("kesto.store");
  logger.info("store.write", {{"what", std::string(what)}, {"stage", std::string(stage)}});
}

void set_drain_wait_for_tests(std::chrono::milliseconds wait) {
  g_drain_wait = wait;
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
      check_key_hex(*key_hex);
      if (is_plaintext_sqlite(*db_path)) {
        // The conversion replaces the file under any connection still open on it, and that
        // connection's writes would be lost with the old file.
        if (!drained) throw StoreBusy();
        migrate_plaintext_to_encrypted(*db_path, *key_hex);
      }
    }
    // A new store is owner-only from its first byte: SQLite keeps the mode of a file that is
    // there, and gives its journal files the same.
    bool created = false;
    try {
      created = files::create_owner_only(*db_path);
    } catch (const std::runtime_error& e) {
      throw StoreError(e.what());
    }
    try {
      engine = Engine::create({.dialect = Dialect::sqlite, .path = *db_path, .key_hex = key_hex});
      try {
        migrate_to_head(*engine);
      } catch (...) {
        engine->dispose();
        throw;
      }
    } catch (...) {
      // An empty file left by a failed first start would read as a store that is not plain.
      std::error_code ec;
      if (created && std::filesystem::file_size(*db_path, ec) == 0 && !ec)
        std::filesystem::remove(*db_path, ec);
      throw;
    }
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
