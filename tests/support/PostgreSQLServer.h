// A real PostgreSQL server for tests and benchmarks: initdb and pg_ctl of
// the installed server (/usr/lib/postgresql/<version>/bin) in a fresh
// directory under /tmp, run as an unprivileged user (the "postgres"
// account, or "nobody", when the test runs as root), listening on a spare
// port of 127.0.0.1 only.
//
// The server's user USER has a random password; the client side finds it
// in a libpq password file (PGPASSFILE is set for this process and its
// children), as a deployment would. Local socket connections of the
// server's own account are trusted; TCP connections need the password.
//
// Clean-up: a watchdog process holds the read end of a pipe whose write
// end only this process keeps open across exec; when the process ends in
// any way (exit, crash, SIGKILL by the test runner), the watchdog stops the
// server at once and removes its directory.
#ifndef NUBIX_TESTS_SUPPORT_POSTGRESQLSERVER_H
#define NUBIX_TESTS_SUPPORT_POSTGRESQLSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nubix/storage/StorageConfig.h"

namespace nubix {
namespace test {

class PostgreSQLServer {
 public:
  static const char* const USER;      // "nubix"
  static const char* const DATABASE;  // "nubix"

  // Starts a server; ok() tells whether it runs, error() why not.
  PostgreSQLServer();
  // Stops the server and removes its directory.
  ~PostgreSQLServer();
  PostgreSQLServer(const PostgreSQLServer&) = delete;
  PostgreSQLServer& operator=(const PostgreSQLServer&) = delete;

  // The process-wide server, started on first use; never null (check ok()).
  static PostgreSQLServer* shared();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  u_int16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  // "postgresql://nubix@127.0.0.1:<port>/nubix"
  std::string uri() const;

  // Points c (type "postgresql") at this server, in a schema of its own
  // named after c->dbdir_: stores in different directories do not meet.
  void configure(StorageConfig* c) const;

  // Stops the server the way a crash does (immediate shutdown: every
  // session is cut, nothing is checkpointed). true on success.
  bool crash();
  // Starts it again on the same port and data (crash recovery runs).
  bool restart();

  // Runs psql as the server's account over the local socket; the output of
  // the query, or "" with error() set.
  std::string psql(const std::string& query);

 private:
  bool setup();
  bool start();
  void start_watchdog();
  // argv run as the server's account; false (error_ set) unless it exits 0.
  bool run_as_server(const std::vector<std::string>& argv, std::string* out = nullptr);

  bool ok_;
  std::string error_;
  std::string bindir_;
  std::string root_;
  std::string password_;
  u_int16_t port_;
  uid_t uid_;
  gid_t gid_;
  bool as_root_;
  int watchdog_fd_;
  pid_t watchdog_pid_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_POSTGRESQLSERVER_H
