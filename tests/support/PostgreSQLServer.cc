/*
 * Gives tests a private PostgreSQL server. setup() finds the newest installed server and prepares
 * a temporary tree. When running as root it then runs initdb as an unprivileged account through
 * setpriv. It starts a watchdog process, starts the server on a spare loopback port and creates
 * the database. Clients reach the server over TCP with a password kept in a PGPASSFILE that only
 * this process can read. psql, createdb and pg_ctl go through the Unix socket in the tree. When
 * the watchdog's pipe closes, either in the destructor or when the test process ends, the watchdog
 * stops the server and removes the tree.
 */
#include "tests/support/PostgreSQLServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

const char* const PostgreSQLServer::USER = "nubix";
const char* const PostgreSQLServer::DATABASE = "nubix";

namespace {

// The newest installed server's programs.
std::string find_bindir() {
  glob_t g;
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    std::string best;
    int best_version = -1;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      // atoi reads the version directory's leading digits, so /usr/lib/postgresql/16/bin/pg_ctl
      // gives 16. The comparison is numeric, so 16 beats 9, and a non-numeric directory counts as
      // 0.
      int v = atoi(p.c_str() + strlen("/usr/lib/postgresql/"));
      if (v > best_version) {
        best_version = v;
        // Strips "/pg_ctl", leaving for example /usr/lib/postgresql/16/bin.
        best = p.substr(0, p.size() - strlen("/pg_ctl"));
      }
    }
    found = best;
  }
  globfree(&g);
  return found;
}

// A port of 127.0.0.1 that nothing listens on right now.
u_int16_t spare_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  u_int16_t port = 0;
  // Binding port 0 makes the kernel pick a free port. The socket is closed before the server
  // binds, so the port can be taken in between.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string random_hex(size_t n) {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Each of the n characters is one random hex digit; setup() asks for 24.
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

}  // namespace

PostgreSQLServer::PostgreSQLServer()
    : ok_(false),
      port_(0),
      uid_(getuid()),
      gid_(getgid()),
      as_root_(geteuid() == 0),
      watchdog_fd_(-1),
      watchdog_pid_(-1) {
  // ok_ keeps setup()'s result, and on failure error_ holds the reason.
  ok_ = setup();
}

PostgreSQLServer::~PostgreSQLServer() {
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);  // the watchdog stops the server and cleans up
    int status;
    waitpid(watchdog_pid_, &status, 0);
  } else if (!root_.empty()) {
    remove_tree(root_);
  }
}

PostgreSQLServer* PostgreSQLServer::shared() {
  // Never destroyed: the watchdog ends it with the process.
  static PostgreSQLServer* server = new PostgreSQLServer();
  return server;
}

std::string PostgreSQLServer::uri() const {
  return std::string("postgresql://") + USER + "@127.0.0.1:" + std::to_string(port_) + "/" +
         DATABASE;
}

void PostgreSQLServer::configure(StorageConfig* c) const {
  c->server_host_ = "127.0.0.1";
  c->server_port_ = port_;
  c->server_user_ = USER;
  c->dbname_ = DATABASE;
  char schema[32];
  // Each store directory gets its own schema, named "s_" followed by 16 hex digits of the hash of
  // dbdir_ (18 characters, so it fits in 32). The same dbdir_ maps to the same schema within a
  // run.
  snprintf(schema, sizeof(schema), "s_%016zx", std::hash<std::string>()(c->dbdir_));
  c->schema_ = schema;
}

bool PostgreSQLServer::run_as_server(const std::vector<std::string>& argv, std::string* out) {
  std::vector<std::string> full;
  // initdb and the server refuse to run as root, so under root every program runs as uid_/gid_
  // with no extra groups.
  if (as_root_) {
    full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
            "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  ChildResult r = run_child(full, 120000);
  if (out != nullptr) *out = r.out;
  if (r.exit_code == 0) return true;
  // error_ keeps only the latest failure, with the program's output.
  error_ = argv[0] + " failed (status " + std::to_string(r.status) + "): " + r.err + r.out;
  return false;
}

bool PostgreSQLServer::setup() {
  bindir_ = find_bindir();
  if (bindir_.empty()) {
    error_ = "no PostgreSQL server installed under /usr/lib/postgresql";
    return false;
  }
  if (as_root_) {
    // Prefers the postgres account and falls back to nobody.
    struct passwd* pw = getpwnam("postgres");
    if (pw == nullptr) pw = getpwnam("nobody");
    if (pw == nullptr) {
      error_ = "no unprivileged account to run the server as";
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  char tmpl[] = "/tmp/nubix-pg.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  root_ = tmpl;
  password_ = random_hex(24);
  const std::string pwfile = root_ + "/pw";
  // The tree belongs to the server's user so that initdb can create data in it. The password file
  // is 0600 and owned by that user, so only initdb can read it.
  if (!write_file(pwfile, password_ + "\n") || chmod(root_.c_str(), 0755) != 0 ||
      chown(root_.c_str(), uid_, gid_) != 0 || chown(pwfile.c_str(), uid_, gid_) != 0 ||
      chmod(pwfile.c_str(), 0600) != 0) {
    error_ = "cannot prepare " + root_;
    return false;
  }
  // The clients' password file, readable by this process only.
  const std::string passfile = root_ + "/client.pgpass";
  if (!write_file(passfile, std::string("127.0.0.1:*:*:") + USER + ":" + password_ + "\n") ||
      chmod(passfile.c_str(), 0600) != 0) {
    error_ = "cannot write " + passfile;
    return false;
  }
  // Every client this process starts afterwards finds the password through PGPASSFILE.
  setenv("PGPASSFILE", passfile.c_str(), 1);

  // Connections over the Unix socket need no password, while TCP connections need the password.
  // --no-sync skips initdb's flushes to disk.
  if (!run_as_server({bindir_ + "/initdb", "-D", root_ + "/data", "-U", USER,
                      "--pwfile=" + pwfile, "--auth-local=trust", "--auth-host=scram-sha-256",
                      "-E", "UTF8", "--locale=C", "--no-sync"})) {
    return false;
  }
  // initdb has read the file; the password is still in password_ and in the client file.
  unlink(pwfile.c_str());
  // Started before the server, so any server that starts will be stopped by the watchdog.
  start_watchdog();
  // A port can be taken between the probe and the server's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = spare_port();
    if (start()) {
      // createdb connects through the Unix socket in root_, so no password is needed.
      return run_as_server({bindir_ + "/createdb", "-h", root_, "-p", std::to_string(port_), "-U",
                            USER, DATABASE});
    }
  }
  return false;
}

bool PostgreSQLServer::start() {
  // The server listens only on loopback, and -k puts its Unix socket in root_.
  const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                           " -k " + root_;
  // -w waits up to 60 seconds (-t) for the server to accept connections.
  return run_as_server({bindir_ + "/pg_ctl", "-D", root_ + "/data", "-l", root_ + "/server.log",
                        "-w", "-t", "60", "-o", opts, "start"});
}

bool PostgreSQLServer::crash() {
  // Immediate mode aborts without a shutdown checkpoint, as a crash would, so the next start runs
  // recovery.
  return run_as_server({bindir_ + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w",
                        "stop"});
}

// Starts again on the same port_.
bool PostgreSQLServer::restart() { return start(); }

std::string PostgreSQLServer::psql(const std::string& query) {
  std::string out;
  // -A and -t print bare values with no headers. Any error makes psql exit non-zero, and the call
  // then returns "".
  if (!run_as_server({bindir_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                      root_, "-p", std::to_string(port_), "-U", USER, "-d", DATABASE, "-c", query},
                     &out)) {
    return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void PostgreSQLServer::start_watchdog() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    // In its own session, and ignoring SIGINT and SIGTERM, the watchdog outlives a test that is
    // interrupted or terminated.
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    // Keep nothing of the test open but the pipe's read end.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != fds[0]) close(fd);
    }
    char c;
    ssize_t n;
    // Blocks until read() returns 0, that is until every write end is closed.
    while ((n = read(fds[0], &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
    }
    run_as_server({bindir_ + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w", "stop"});
    remove_tree(root_);
    _exit(0);
  }
  close(fds[0]);
  watchdog_fd_ = fds[1];
  watchdog_pid_ = pid;
}

}  // namespace test
}  // namespace nubix
