#include "enrich/response_cache.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "settings.h"

namespace kesto::enrich {

struct ResponseCache::Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close_v2(handle); }
};

namespace {

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("response cache: " + msg);
  }
}

std::mutex g_instance_mutex;
std::unique_ptr<ResponseCache> g_instance;

}  // namespace

ResponseCache::ResponseCache(const std::filesystem::path& file) : db_(std::make_unique<Db>()) {
  std::filesystem::create_directories(file.parent_path());
  if (sqlite3_open_v2(file.c_str(), &db_->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    throw std::runtime_error("response cache: cannot open " + file.string());
  }
  ::chmod(file.c_str(), 0600);
  sqlite3_busy_timeout(db_->handle, 10000);
  exec(db_->handle, "PRAGMA journal_mode=WAL");
  exec(db_->handle, "PRAGMA synchronous=NORMAL");
  exec(db_->handle,
       "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at REAL NOT NULL)");
}

ResponseCache::~ResponseCache() = default;

double ResponseCache::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ResponseCache::set_clock_for_tests(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now);
}

std::optional<nlohmann::ordered_json> ResponseCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_->handle, "SELECT value, expires_at FROM entries WHERE key = ?", -1, &st, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  std::optional<nlohmann::ordered_json> out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_double(st, 1) > now()) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    auto parsed = nlohmann::ordered_json::parse(text != nullptr ? text : "", nullptr, false);
    out = parsed.is_discarded() ? nlohmann::ordered_json(text != nullptr ? text : "") : parsed;
  }
  sqlite3_finalize(st);
  return out;
}

void ResponseCache::set(const std::string& key, const nlohmann::ordered_json& value, std::chrono::seconds expire) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_->handle,
                         "INSERT INTO entries (key, value, expires_at) VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE "
                         "SET value = excluded.value, expires_at = excluded.expires_at",
                         -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("response cache: ") + sqlite3_errmsg(db_->handle));
  }
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 3, now() + static_cast<double>(expire.count()));
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("response cache: ") + sqlite3_errmsg(db_->handle));
}

void ResponseCache::clear() {
  std::lock_guard lock(mutex_);
  exec(db_->handle, "DELETE FROM entries");
  exec(db_->handle, "VACUUM");
}

ResponseCache& cache() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) g_instance = std::make_unique<ResponseCache>(get_settings()->cache_dir() / "responses.sqlite");
  return *g_instance;
}

void reset_cache_for_tests() {
  std::lock_guard lock(g_instance_mutex);
  g_instance.reset();
}

}  // namespace kesto::enrich
