/*
 * Runs a throwaway PostgreSQL server for tests and talks to it through libpq. The PgCluster
 * constructor finds the server programs, creates a private folder, runs initdb there, starts
 * postgres on a free port and returns once it answers a ping; the destructor stops the server
 * before deleting the folder. conninfo gives the string with which a Pg connects, and run_file
 * does this itself for a script. Refused statements surface as PgError, built by error_of from the
 * libpq result.
 */
#include "support/pg_cluster.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace kelvo::testing {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> server_bin_dir() {
  // Debian keeps each major version's server programs in its own folder;
  // 15 is Debian 12's.
  for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin",
                          "/usr/lib/postgresql/17/bin"}) {
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing. Both programs must be there, since the cluster needs initdb first and then
    // postgres.
    std::error_code ec;
    if (stdfs::exists(stdfs::path(dir) / "initdb", ec) && stdfs::exists(stdfs::path(dir) / "postgres", ec))
      return stdfs::path(dir);
  }
  return std::nullopt;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  // The socket is closed before returning because postgres has to bind the port itself.
  std::uint16_t port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A file that cannot be opened reads as empty text.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prefers the server's structured fields. Without a result, or without a primary message, as when
// the connection drops, the text comes from the connection and the SQLSTATE may be empty.
PgError error_of(const PGresult* res, PGconn* conn) {
  auto field = [&](int code) -> std::string {
    const char* v = res ? PQresultErrorField(res, code) : nullptr;
    return v ? v : "";
  };
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = PQerrorMessage(conn);
  return PgError(field(PG_DIAG_SQLSTATE), message, field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
}

}  // namespace

// A NULL value and a missing one differ: `select null` answers nullopt, while a query with no rows
// throws.
std::optional<std::string> PgRows::scalar() const {
  if (rows.empty() || rows.front().empty()) throw std::runtime_error("the statement answered no value");
  return rows.front().front();
}

Pg::Pg(const std::string& conninfo) {
  // libpq hands back a connection object even on failure. It must be freed here, since the
  // destructor does not run when the constructor throws, and the message is copied first because
  // it belongs to that object.
  conn_ = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw std::runtime_error("cannot connect to PostgreSQL: " + why);
  }
  // Notices (for example of idempotent DDL) are not the tests' business.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Pg::~Pg() {
  if (conn_) PQfinish(conn_);
}

PgRows Pg::exec(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // These pointers borrow from `params`, which outlives the call. A null pointer is sent as SQL
  // NULL, so an empty string stays distinct from it.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // With no types given the server infers them from the statement; the null lengths and formats
  // mean zero-terminated text, and the last 0 asks for text results.
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
  // Frees the result on each way out, also when error_of's exception is thrown; that exception has
  // copied its strings by then.
  struct Clear {
    PGresult* r;
    ~Clear() { PQclear(r); }
  } clear{res};
  auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw error_of(res, conn_);
  PgRows out;
  const int cols = PQnfields(res);
  for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(res, c));
  for (int r = 0; r < PQntuples(res); ++r) {
    PgRow row;
    for (int c = 0; c < cols; ++c) {
      // PQgetvalue gives an empty string for NULL, so NULL has to be asked for separately.
      if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// PQexec accepts several statements, stops at the first error and returns only the last result.
// Unless the script has its own transaction commands, they run as one transaction, so an error
// undoes the earlier ones.
void Pg::script(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  struct Clear {
    PGresult* r;
    ~Clear() { PQclear(r); }
  } clear{res};
  auto status = PQresultStatus(res);
  // A script of only blanks or comments reports an empty query, which is no error here.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
    throw error_of(res, conn_);
}

// Defined here so that the header need not know platform::Process.
struct PgCluster::Server {
  std::unique_ptr<platform::Process> process;
};

bool PgCluster::available() { return server_bin_dir().has_value(); }

PgCluster::PgCluster() : server_(std::make_unique<Server>()) {
  auto bin = server_bin_dir();
  if (!bin) throw std::runtime_error("PostgreSQL's server programs are missing (scripts/install-deps.sh installs them)");
  std::string tmpl = (stdfs::temp_directory_path() / "kelvo-pg-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string. The
  // folder is open to its owner only, which is why root must chown it before postgres can enter.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;

  // The server never runs as root: as root, hand the folder to the
  // unprivileged `postgres` user and drop to it for every program.
  std::vector<std::string> drop;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("the unprivileged user postgres is missing (Debian's postgresql package creates it)");
    if (::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot hand the cluster folder to postgres");
    drop = {"--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
  }
  // As root, `initdb -D x` becomes `setpriv --reuid=postgres … -- initdb -D x`; the "--" keeps
  // setpriv from reading the program's own options.
  auto options_for = [&](const stdfs::path& program, std::vector<std::string> args) {
    platform::ProcessOptions o;
    if (drop.empty()) {
      o.program = program;
      o.args = std::move(args);
    } else {
      o.program = "/usr/bin/setpriv";
      o.args = drop;
      o.args.push_back(program.string());
      o.args.insert(o.args.end(), args.begin(), args.end());
    }
    // The dropped user may be unable to enter the test's working directory, but it owns this one.
    o.cwd = root_;
    o.env_set = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    return o;
  };

  const auto data = root_ / "data";
  // Trust authentication is what lets conninfo carry no password.
  auto init = platform::run_captured(
      options_for(*bin / "initdb", {"-D", data.string(), "-U", "kelvo_admin", "--auth=trust", "-E", "UTF8",
                                    "--no-locale", "--no-sync"}),
      std::chrono::minutes(2));
  if (!init.has_value() || !init->status.success())
    throw std::runtime_error("initdb failed: " + (init.has_value() ? init->err + init->out : init.error().message));

  port_ = free_loopback_port();
  // The durability settings are off because the data is deleted with the object, and the socket
  // goes into the cluster folder because the server's user may not be able to write to the default
  // place.
  auto server = options_for(*bin / "postgres",
                            {"-D", data.string(), "-p", std::to_string(port_), "-c", "listen_addresses=127.0.0.1",
                             "-c", "unix_socket_directories=" + root_.string(), "-c", "fsync=off", "-c",
                             "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=200",
                             "-c", "timezone=UTC"});
  // Logging to a file leaves no pipe to drain and lets a failed start quote the log.
  server.stdout_mode = platform::Output::file;
  server.stderr_mode = platform::Output::merge_into_stdout;
  server.output_file = root_ / "server.log";
  auto started = platform::Process::start(server);
  if (!started.has_value()) throw std::runtime_error("postgres did not start: " + started.error().message);
  server_->process = std::move(*started);
  // setpriv replaces itself with the program it runs, so this is the postmaster's pid as root too.
  pid_ = server_->process->pid();

  // Wait until it takes connections (or has ended).
  const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " user=kelvo_admin dbname=postgres connect_timeout=2";
  // 600 rounds with waits of 50 ms allow about 30 s, or longer when pings are slow. A server that
  // has exited ends the loop early.
  for (int i = 0; i < 600; ++i) {
    if (PQping(ping.c_str()) == PQPING_OK) return;
    if (auto st = server_->process->wait_for(std::chrono::milliseconds(50)); st.has_value()) break;
  }
  // Reached only on failure. The log is read before its folder goes, and the cleanup is done here
  // because the destructor will not run.
  std::string log = read_text(root_ / "server.log");
  server_->process->kill_tree();
  server_->process->wait();
  std::error_code ec;
  stdfs::remove_all(root_, ec);
  throw std::runtime_error("PostgreSQL did not come up:\n" + log);
}

PgCluster::~PgCluster() {
  if (server_->process) {
    // Fast shutdown: the postmaster ends its sessions and exits.
    ::kill(pid_, SIGINT);
    // After 20 s the tree is killed instead. Either way the process has ended before its folder is
    // removed.
    if (!server_->process->wait_for(std::chrono::seconds(20)).has_value()) {
      server_->process->kill_tree();
      server_->process->wait();
    }
  }
  std::error_code ec;
  stdfs::remove_all(root_, ec);
}

std::string PgCluster::conninfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=kelvo_admin dbname=postgres";
}

void PgCluster::run_file(const stdfs::path& file) const {
  // The connection lasts for this call only, so the message level set for the script does not
  // reach other sessions.
  Pg pg(conninfo());
  pg.script("set client_min_messages = warning;\n" + read_text(file));
}

}  // namespace kelvo::testing
