/*
 * Keeps JSON values with an expiry time in an SQLite file whose engine follows the current access.
 * Each read or write takes the instance mutex, asks for the access and reuses the open engine only
 * if that access is unchanged; otherwise it closes the engine and, when allowed, opens another.
 * The helpers ending in _locked expect the caller to hold that mutex. A separate mutex guards
 * creation of the process-wide instance.
 */
#include "enrich/response_cache.h"

#include "files.h"
#include "settings.h"
#include "store/engine.h"
#include "telemetry/log.h"

namespace kesto::enrich {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.enrich.cache");
  return l;
}

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at "
    "REAL NOT NULL)";

// SQLite's side files can hold page contents too, so they go with the database. The error code
// overload keeps a failed removal from throwing, and the loop goes on to the next name.
void remove_files(const std::filesystem::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(file.string() + suffix, ec);
}

std::mutex g_instance_mutex;
std::unique_ptr<ResponseCache> g_instance;

}  // namespace

CacheAccess access_of_open_store() {
  try {
    auto engine = store::get_engine();
    if (engine->dialect() != store::Dialect::sqlite) return {};
    return {.available = true, .key_hex = engine->options().key_hex};
  } catch (const store::StoreError&) {
    return {.available = false};
  }
}

ResponseCache::ResponseCache(std::filesystem::path file, CacheAccessSource access)
    : file_(std::move(file)), access_(std::move(access)) {}

ResponseCache::~ResponseCache() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

// Wall-clock time, because expiry times are stored in the file and must still mean something after
// a restart. It takes no lock itself: get and set call it while holding the mutex, which is not
// recursive.
double ResponseCache::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ResponseCache::set_clock_for_tests(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now);
}

void ResponseCache::drop_locked() {
  if (engine_) engine_->dispose(std::chrono::milliseconds(0));
  engine_.reset();
}

std::shared_ptr<store::Engine> ResponseCache::open_locked(const CacheAccess& access) {
  std::filesystem::create_directories(file_.parent_path());
  // A plain cache never stays beside an encrypted store.
  if (access.key_hex && store::is_plaintext_sqlite(file_)) remove_files(file_);
  // At most two passes: a store error in the first removes the files and the second starts with a
  // new one; an error there goes up to engine_locked, which logs it. The existence check is inside
  // the loop so that the replacement file is also created owner-only.
  for (int attempt = 1;; ++attempt) {
    if (!std::filesystem::exists(file_)) {
      // Owner-only from the first byte; SQLite keeps the mode of a file that exists. A file that
      // cannot be made here fails as SQLite's open below.
      try {
        files::create_owner_only(file_);
      } catch (const std::exception&) {
      }
    }
    auto engine = store::Engine::create({.dialect = store::Dialect::sqlite,
                                         .path = file_,
                                         .key_hex = access.key_hex,
                                         .max_idle = 1});
    try {
      // SQLCipher does not report a wrong key until the file is first read, so running the schema
      // statement also tests the key.
      store::Connection conn = engine->connect();
      conn.exec(SCHEMA);
      return engine;
    } catch (const store::StoreError&) {
      engine->dispose(std::chrono::milliseconds(0));
      // Not readable under this key: written under another one, or damaged. Start anew.
      if (attempt > 1) throw;
      logger().info("cache.reset", {{"reason", "unreadable under the store's current key"}});
      remove_files(file_);
    }
  }
}

std::shared_ptr<store::Engine> ResponseCache::engine_locked() {
  CacheAccess want = access_ ? access_() : CacheAccess{};
  if (!want.available) {
    drop_locked();
    return nullptr;
  }
  if (engine_ && opened_with_ == want) return engine_;
  // The old engine must be closed first, since open_locked may delete the file it has open. If
  // opening then fails, the engine stays null and the next use tries again.
  drop_locked();
  try {
    engine_ = open_locked(want);
    opened_with_ = want;
  } catch (const std::exception& e) {
    logger().exception("cache.open_failed", e);
  }
  return engine_;
}

std::optional<nlohmann::ordered_json> ResponseCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto engine = engine_locked();
  if (!engine) return std::nullopt;
  try {
    store::Connection conn = engine->connect();
    store::Statement st = conn.prepare("SELECT value, expires_at FROM entries WHERE key = ?");
    st.bind(1, key);
    // An entry written at 1000 for 60 seconds is readable before 1060 and a miss from 1060 on. The
    // expired row stays in the table until the key is written again or the file is removed.
    if (!st.step() || st.real(1) <= now()) return std::nullopt;
    std::string text = st.text(0);
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    // Text that does not parse as JSON is returned as a JSON string and still counts as a hit.
    return parsed.is_discarded() ? nlohmann::ordered_json(text) : parsed;
  } catch (const std::exception& e) {
    logger().exception("cache.read_failed", e);
    return std::nullopt;
  }
}

void ResponseCache::set(const std::string& key, const nlohmann::ordered_json& value,
                        std::chrono::seconds expire) {
  std::lock_guard lock(mutex_);
  auto engine = engine_locked();
  if (!engine) return;
  try {
    store::Connection conn = engine->connect();
    // Invalid UTF-8 becomes replacement characters; the default handler would throw and the entry
    // would not be stored.
    const std::string text =
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    conn.prepare(
            "INSERT INTO entries (key, value, expires_at) VALUES (?, ?, ?) ON CONFLICT (key) DO "
            "UPDATE "
            "SET value = excluded.value, expires_at = excluded.expires_at")
        .bind(1, key)
        .bind(2, text)
        .bind(3, now() + static_cast<double>(expire.count()))
        .run();
  } catch (const std::exception& e) {
    logger().exception("cache.write_failed", e);
  }
}

void ResponseCache::clear() {
  std::lock_guard lock(mutex_);
  // Closed before removal so that no open engine keeps using deleted files; the next permitted use
  // creates an empty cache.
  drop_locked();
  remove_files(file_);
}

void ResponseCache::close() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

// The settings are read only when the instance is created. The returned reference outlives the
// lock and stays valid until reset_cache_for_tests destroys the instance.
ResponseCache& cache() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) {
    g_instance = std::make_unique<ResponseCache>(get_settings()->cache_dir() / "responses.sqlite",
                                                 access_of_open_store);
  }
  return *g_instance;
}

void reset_cache_for_tests() {
  std::lock_guard lock(g_instance_mutex);
  g_instance.reset();
}

}  // namespace kesto::enrich
