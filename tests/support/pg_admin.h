// A schema of its own in the test cluster (KESTO_TEST_DATABASE_URL) for a black-box test that runs
// sidecars on PostgreSQL, and the administration a test needs around them (dropping the service's
// connections). Straight on libpq, not on the product's store.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesto::testing {

class PgSchema {
 public:
  // Creates the schema; `base` is the cluster's URL.
  explicit PgSchema(std::string base) : base_(std::move(base)) {
    std::random_device rd;
    name_ = "bb" + std::to_string(rd()) + std::to_string(rd());
    exec("CREATE SCHEMA " + name_);
  }
  ~PgSchema() {
    try {
      exec("SET client_min_messages = warning; DROP SCHEMA " + name_ + " CASCADE");
    } catch (...) {
    }
  }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  const std::string& name() const { return name_; }

  // The URL a sidecar gets: this schema first on the search path, and the schema's name as the
  // application name so that its connections can be told from other tests' in the same cluster.
  std::string url() const {
    return base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           name_ + "&application_name=" + name_;
  }

  // Runs `sql` on a fresh admin connection; the first column of every row.
  std::vector<std::string> exec(const std::string& sql) const {
    PGconn* conn = PQconnectdb(base_.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("cannot connect to the test cluster: " + msg);
    }
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    std::vector<std::string> out;
    std::string error;
    if (status == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    } else if (status != PGRES_COMMAND_OK) {
      error = PQresultErrorMessage(r);
    }
    PQclear(r);
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error(error);
    return out;
  }

  // Server processes of the connections opened with url(): the sidecars' pools.
  std::vector<std::string> service_backends() const {
    return exec("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name_ + "'");
  }

  // Ends every connection opened with url(), as a server restart or an idle-connection reaper
  // would; returns how many there were.
  std::size_t terminate_service_connections() const {
    return exec(
               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
               name_ + "'")
        .size();
  }

 private:
  std::string base_;
  std::string name_;
};

}  // namespace kesto::testing
