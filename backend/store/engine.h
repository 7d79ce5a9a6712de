// Database engines: a plain SQLite file, an SQLCipher-encrypted file (raw 32-byte key), or a
// hosted PostgreSQL database. One process-wide engine slot holds the open store.
//
// Ownership and threads: an Engine is shared (std::shared_ptr); an operation takes the engine
// when it starts (`get_engine()`), checks out a connection for its own use and returns it when
// done. Replacing or clearing the slot (`init_db`, `close_db`) waits for connections that are
// checked out of the old engine to come back (bounded), so an operation either finishes on the
// engine it took or fails cleanly — never on a half-replaced store. Connections may be used by any
// thread, one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::store {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No store is open (never opened, locked, or closed while the operation began). The text is
// NOT_OPEN_MESSAGE.
struct StoreClosed : StoreError {
  StoreClosed();
};

// The store could not be replaced because connections of the old engine were still in use when
// the wait ended; nothing was changed. The text is STILL_IN_USE_MESSAGE.
struct StoreBusy : StoreError {
  StoreBusy();
};

inline constexpr const char* NOT_OPEN_MESSAGE = "init_db() must be called first";
inline constexpr const char* STILL_IN_USE_MESSAGE =
    "the database is still in use and cannot be encrypted now; try again in a moment";

enum class Dialect { sqlite, postgresql };

// Long enough for the largest batch of an import or a re-annotation pass.
inline constexpr std::chrono::milliseconds DEFAULT_STATEMENT_TIMEOUT{60000};

class StatementImpl;
class ConnectionImpl;

// A prepared statement with '?' placeholders (numbered $n for PostgreSQL internally). Bind, step
// through the rows, read columns by index; reset() to run it again with new binds.
class Statement {
 public:
  explicit Statement(std::unique_ptr<StatementImpl> impl);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;

  Statement& bind(int index, std::int64_t value);  // 1-based
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);
  // Binds text without copying it: the caller keeps it alive until the statement has stepped.
  Statement& bind_ref(int index, std::string_view value);
  Statement& bind_ref(int index, const std::optional<std::string>& value);
  Statement& bind_ref(int index, const std::string& value) {
    return bind_ref(index, std::string_view(value));
  }

  // Runs the statement (first call) or moves to the next row; false when there are no more rows.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();  // keeps the binds unless they are bound again

  bool is_null(int col) const;  // 0-based
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view text_view(int col) const;  // valid until the next step()
  std::optional<std::string> opt_text(int col) const;

 private:
  std::unique_ptr<StatementImpl> impl_;
};

class Engine;

// A connection checked out of an engine's pool; goes back on destruction.
class Connection {
 public:
  Connection(std::shared_ptr<Engine> engine, std::unique_ptr<ConnectionImpl> impl);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;

  Dialect dialect() const;
  void exec(std::string_view sql);  // one or more statements without parameters
  Statement prepare(std::string_view sql);
  // Runs `sql` with the given binds and returns the first column of the first row as integer.
  std::int64_t scalar_int(std::string_view sql);
  ConnectionImpl& impl() { return *impl_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<ConnectionImpl> impl_;
};

// RAII transaction: BEGIN (IMMEDIATE on SQLite for writers), COMMIT by commit(), ROLLBACK when
// destroyed uncommitted.
class Transaction {
 public:
  explicit Transaction(Connection& conn, bool write = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

struct EngineOptions {
  Dialect dialect = Dialect::sqlite;
  std::filesystem::path path;          // SQLite
  std::optional<std::string> key_hex;  // SQLCipher raw key, 64 hex digits
  std::string url;                     // PostgreSQL connection URL
  std::size_t max_idle = 8;
  std::chrono::seconds recycle_after{300};  // PostgreSQL
  // PostgreSQL: the longest one statement may run before the server cancels it, so that one
  // stalled statement cannot hold a request (and its connection) for ever.
  std::chrono::milliseconds statement_timeout = DEFAULT_STATEMENT_TIMEOUT;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const { return options_.dialect; }
  const EngineOptions& options() const { return options_; }

  // A connection for the caller's exclusive use. Throws StoreClosed when the engine was disposed.
  Connection connect();

  // Closes idle connections and refuses new checkouts; waits up to `wait` for checked-out ones to
  // come back. Returns false if some were still out when the wait ended.
  bool dispose(std::chrono::milliseconds wait = std::chrono::seconds(60));

 private:
  explicit Engine(EngineOptions options);
  friend class Connection;
  void give_back(std::unique_ptr<ConnectionImpl> impl);
  std::unique_ptr<ConnectionImpl> open_new();

  EngineOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<ConnectionImpl>> idle_;
  std::size_t checked_out_ = 0;
  bool disposed_ = false;
};

// ---- the process-wide store ------------------------------------------------------------------

// Opens the store: the hosted database when `database_url` is given (it wins), otherwise the local
// file, converted to an encrypted file in place first when `key_hex` is given and the file is
// plain. Closes the previously open engine first, waiting up to `drain_wait` (a minute unless
// given) for its checked-out connections. Brings the schema to head. Throws StoreBusy when a
// conversion is due and the old engine did not drain (the slot is empty then).
void init_db(const std::optional<std::filesystem::path>& db_path,
             const std::optional<std::string>& database_url,
             const std::optional<std::string>& key_hex,
             std::optional<std::chrono::milliseconds> drain_wait = std::nullopt);

// The open engine; throws StoreClosed when none is open.
std::shared_ptr<Engine> get_engine();
// "sqlite" or "postgresql"; throws like get_engine().
std::string dialect_name();
// Closes the open engine (if any) and clears the slot; the key goes with it. Waits up to `wait`
// (a minute unless given) for connections still checked out; false when some still were.
bool close_db(std::optional<std::chrono::milliseconds> wait = std::nullopt);
bool db_is_open();

// ---- helpers shared by the store's own code ---------------------------------------------------

// True when the file exists, is at least 16 bytes long and begins with "SQLite format 3\0".
bool is_plaintext_sqlite(const std::filesystem::path& path);

// Converts the plain file at `db_path` into an encrypted one in place (see the header comment of
// engine.cpp). The store must be closed. Throws StoreError; the plain file is untouched then.
void migrate_plaintext_to_encrypted(const std::filesystem::path& db_path,
                                    const std::string& key_hex);

// Re-encrypts the encrypted file at `db_path` under a new key: exported into "<db>.rekey.tmp",
// verified, and renamed over the file in one step. The store must be closed. Throws StoreError;
// the file is unchanged then.
void rekey_encrypted(const std::filesystem::path& db_path, const std::string& old_key_hex,
                     const std::string& new_key_hex);

// Logs how far a long write of the store has come ("store.write" with `what` and `stage`:
// "started" once its transaction holds the first change, "midpoint" halfway through its rows,
// "committed" once it is durable), so that a crash test can kill the process inside the write and
// tell where the kill landed.
void log_write_stage(std::string_view what, std::string_view stage);

// Test hook: how long init_db and close_db wait for a replaced engine's checked-out connections
// (a minute unless set).
void set_drain_wait_for_tests(std::chrono::milliseconds wait);

// Test hook: runs on the temporary encrypted copy (open and keyed) right before its tables are
// counted during a conversion, so tests can make the verification fail.
void set_conversion_hook_for_tests(std::function<void(Connection&)> hook);
// Test hook: runs with the temporary copy's path as soon as the plain store was exported into it.
void set_exported_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

// The URL with "connect_timeout=10" added unless it carries one (other parameters kept).
std::string with_connect_timeout(const std::string& url);

// Current UTC time as ISO-8601 text without zone: 2025-03-01T09:30:12.123456 (no fraction when 0).
std::string utc_now_iso();
// Normalises a stored timestamp (SQLite text or PostgreSQL output) to the form above.
std::string normalize_timestamp(std::string_view stored);

}  // namespace kesto::store
