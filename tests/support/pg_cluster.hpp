#pragma once
// Debian's PostgreSQL started for the tests: a new cluster (initdb) in a
// temporary folder, run as an unprivileged user (the tests may run as root,
// and the server refuses root: then it runs as the `postgres` user that
// Debian's package creates), listening only on 127.0.0.1 on a free port.
// Stopped (fast shutdown) and removed when the object goes.
//
// `Pg` is a small libpq connection for the tests and the social gateway:
// every value is a parameter, results come back as text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace kelvo::testing {

// A statement PostgreSQL refused, with its SQLSTATE.
struct PgError : std::runtime_error {
  PgError(std::string sqlstate, std::string message, std::string detail, std::string hint)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)), message(std::move(message)),
        detail(std::move(detail)), hint(std::move(hint)) {}
  std::string sqlstate, message, detail, hint;
};

// Rows of text (nullopt for NULL).
using PgRow = std::vector<std::optional<std::string>>;
struct PgRows {
  std::vector<std::string> columns;
  std::vector<PgRow> rows;
  // The first column of the first row; throws when there is none.
  std::optional<std::string> scalar() const;
};

class Pg {
 public:
  // Connects (libpq keyword string); throws std::runtime_error.
  explicit Pg(const std::string& conninfo);
  ~Pg();
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  // One statement with $1… parameters (NULL for nullopt); throws PgError.
  PgRows exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
  // Several statements without parameters (a script); throws PgError.
  void script(const std::string& sql);

 private:
  PGconn* conn_ = nullptr;
};

class PgCluster {
 public:
  // Starts the server; throws std::runtime_error with the server's log when
  // it cannot.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::uint16_t port() const { return port_; }
  // The superuser's connection string (database "postgres").
  std::string conninfo() const;
  // Runs a SQL file as the superuser; throws PgError.
  void run_file(const std::filesystem::path& file) const;

  // True when Debian's PostgreSQL server programs are installed.
  static bool available();

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace kelvo::testing
