// PostgreSQL connections through libpq. Statements use '?' placeholders in the shared SQL text;
// they are numbered $1, $2, ... here. Values travel as text.
#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

#include "store/engine_impl.h"

namespace kesto::store {
namespace {

// `Result` frees each PGresult on every way out, including a throw.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// '?' → '$n', leaving quoted strings and identifiers alone.
std::string number_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      // A doubled quote needs no special case: in 'it''s ?' the second quote ends the string and
      // the third opens it again, so the ? is still copied as it is.
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      // "a = ? AND b = ?" becomes "a = $1 AND b = $2", so the numbers match the 1-based index the
      // bind methods take.
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Binding only stores values; the first step() sends the statement and receives the whole result,
// and later steps just move `row_` through it. The connection is borrowed and must outlive the
// statement.
class PgStatement final : public StatementImpl {
 public:
  PgStatement(PGconn* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}

  void bind_int(int i, std::int64_t v) override { set(i, std::to_string(v)); }
  void bind_real(int i, double v) override {
    char buf[64];
    // 17 significant digits are enough for a double to survive the trip through text unchanged.
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    set(i, buf);
  }
  void bind_text(int i, std::string_view v) override { set(i, std::string(v)); }
  void bind_null(int i) override {
    grow(i);
    values_[i - 1].reset();
  }

  bool step() override {
    if (!result_) {
      std::vector<const char*> params;
      params.reserve(values_.size());
      // The pointers refer into `values_`, which stays untouched during the call. A null pointer
      // is sent as SQL NULL, so an empty string remains distinct from it.
      for (const auto& v : values_) params.push_back(v ? v->c_str() : nullptr);
      // Without parameter types the server infers them from the SQL; the last 0 asks for results
      // as text, which the readers below parse.
      result_.reset(PQexecParams(conn_, sql_.c_str(), static_cast<int>(params.size()), nullptr,
                                 params.data(), nullptr, nullptr, 0));
      auto status = PQresultStatus(result_.get());
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        // The message belongs to the result, so it is copied before the result is freed. Clearing
        // the result also makes a later step() execute again instead of reading rows from a failed
        // one.
        std::string msg = PQresultErrorMessage(result_.get());
        result_.reset();
        throw StoreError("PostgreSQL error: " + msg);
      }
      row_ = -1;
    }
    // From -1 the first step lands on row 0: two rows give true, true, false. A command that
    // returns no rows has run even though its first step gives false.
    ++row_;
    return row_ < PQntuples(result_.get());
  }
  // Bound values are kept, so the next step() repeats the statement with them.
  void reset() override {
    result_.reset();
    row_ = -1;
  }
  bool is_null(int c) const override { return PQgetisnull(result_.get(), row_, c) != 0; }
  std::int64_t int64(int c) const override {
    const char* v = PQgetvalue(result_.get(), row_, c);
    if (v[0] == 't') return 1;  // booleans come as t/f
    if (v[0] == 'f') return 0;
    return std::strtoll(v, nullptr, 10);
  }
  double real(int c) const override {
    return std::strtod(PQgetvalue(result_.get(), row_, c), nullptr);
  }
  // The view points into the result's memory and is valid only until a reset or a new bind frees
  // it.
  std::string_view text(int c) const override {
    return {PQgetvalue(result_.get(), row_, c),
            static_cast<std::size_t>(PQgetlength(result_.get(), row_, c))};
  }

 private:
  // Binding index 3 first makes three slots, with 1 and 2 sent as NULL unless bound later.
  // Dropping the result makes the next step() execute with the new values.
  void grow(int i) {
    if (static_cast<std::size_t>(i) > values_.size()) values_.resize(static_cast<std::size_t>(i));
    result_.reset();
  }
  void set(int i, std::string v) {
    grow(i);
    values_[i - 1] = std::move(v);
  }
  PGconn* conn_;
  std::string sql_;
  std::vector<std::optional<std::string>> values_;
  Result result_;
  int row_ = -1;
};

class PgConnection final : public ConnectionImpl {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::postgresql; }

  void exec(std::string_view sql) override {
    // PQexec needs a terminated string, which a view does not guarantee. It also accepts several
    // statements separated by semicolons, unlike PQexecParams; '?' is not numbered here.
    Result r(PQexec(conn_, std::string(sql).c_str()));
    auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw StoreError(std::string("PostgreSQL error: ") + PQresultErrorMessage(r.get()));
    }
  }

  std::unique_ptr<StatementImpl> prepare(std::string_view sql) override {
    return std::make_unique<PgStatement>(conn_, number_placeholders(sql));
  }

  bool healthy() override {
    if (!reusable()) return false;
    Result r(PQexec(conn_, "SELECT 1"));
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK;
  }

  bool reusable() override {
    // Both checks read libpq's local state without a round trip; an open or failed transaction
    // rules the connection out.
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  PGconn* conn_;
};

}  // namespace

std::unique_ptr<ConnectionImpl> open_postgres(const std::string& url,
                                              std::chrono::milliseconds statement_timeout) {
  std::string conninfo = with_connect_timeout(url);
  // Defaults first and the URL last: libpq keeps the last value of a repeated keyword, so what
  // the URL names itself wins. A server that vanishes without closing the connection (a failover,
  // a dropped route) is noticed within about half a minute instead of the system's two hours.
  const char* keywords[] = {"keepalives",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "dbname",
                            nullptr};
  // Idle 10 s plus 3 probes 5 s apart gives about 25 s; tcp_user_timeout is in milliseconds, so 30
  // s.
  const char* values[] = {"1", "10", "5", "3", "30000", conninfo.c_str(), nullptr};
  // expand_dbname lets the "dbname" entry hold a whole URL or conninfo string.
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    std::string msg = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    // A failed attempt usually still returns an object that must be finished, after its message
    // has been copied.
    PQfinish(conn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw StoreError("cannot connect to PostgreSQL: " + msg);
  }
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // Ownership passes here, so a throw from the exec below still closes the connection.
  auto connection = std::make_unique<PgConnection>(conn);
  if (statement_timeout.count() > 0) {
    // Only where the server or the URL's options left it unbounded.
    connection->exec("SELECT set_config('statement_timeout', '" +
                     std::to_string(statement_timeout.count()) +
                     "ms', false) WHERE current_setting('statement_timeout') = '0'");
  }
  return connection;
}

}  // namespace kesto::store
