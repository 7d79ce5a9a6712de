// Dialect implementations behind Connection and Statement (store-internal).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/engine.h"

namespace kesto::store {

class StatementImpl {
 public:
  virtual ~StatementImpl() = default;
  virtual void bind_int(int index, std::int64_t v) = 0;
  virtual void bind_real(int index, double v) = 0;
  virtual void bind_text(int index, std::string_view v) = 0;
  // The text stays valid until the statement has stepped; no copy is needed.
  virtual void bind_text_ref(int index, std::string_view v) { bind_text(index, v); }
  virtual void bind_null(int index) = 0;
  virtual bool step() = 0;
  virtual void reset() = 0;
  virtual bool is_null(int col) const = 0;
  virtual std::int64_t int64(int col) const = 0;
  virtual double real(int col) const = 0;
  virtual std::string_view text(int col) const = 0;
};

class ConnectionImpl {
 public:
  virtual ~ConnectionImpl() = default;
  virtual Dialect dialect() const = 0;
  virtual void exec(std::string_view sql) = 0;
  virtual std::unique_ptr<StatementImpl> prepare(std::string_view sql) = 0;
  // Liveness check before the pool hands the connection out again (PostgreSQL: one round trip).
  virtual bool healthy() = 0;
  // Whether the connection may go back to the pool, judged locally without a round trip.
  virtual bool reusable() { return healthy(); }
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

// Page cache of every SQLite connection, in KiB: enough to keep the ordered index of a whole
// export-sized genome decrypted between pages of a listing.
inline constexpr int SQLITE_CACHE_KIB = 8192;

// SQLite / SQLCipher: opens `path`, keys it first when `key_hex` is set, then WAL, synchronous
// NORMAL, foreign keys on.
std::unique_ptr<ConnectionImpl> open_sqlite(const std::string& path,
                                            const std::optional<std::string>& key_hex);
// Throws StoreError unless `key_hex` is 64 hexadecimal digits (an SQLCipher raw key).
void check_key_hex(const std::string& key_hex);

// PostgreSQL through libpq; the URL gets a 10 s connect time-out unless it names one. TCP
// keepalives and a user time-out notice a server that went away without closing the connection;
// `statement_timeout` (zero: none) bounds every statement unless the URL's own options set one.
std::unique_ptr<ConnectionImpl> open_postgres(
    const std::string& url,
    std::chrono::milliseconds statement_timeout = std::chrono::milliseconds(0));

}  // namespace kesto::store
