/*
 * Implements the shared test helpers: a mkdtemp directory removed recursively by its destructor,
 * whole-file reads and writes that retry on EINTR, and a runner that forks a program, collects its
 * standard output and error through two pipes polled together, and kills it at a deadline.
 * as_nobody only builds an argv for run_child, and self_dir reads the executable's path from
 * /proc. No function keeps state between calls.
 */
#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nubix {
namespace test {

TempDir::TempDir(const char* base) {
  std::string root;
  if (base != nullptr) {
    root = base;
  } else {
    const char* env = getenv("NUBIX_TEST_TMPDIR");
    root = env != nullptr ? env : "/tmp";
  }
  // mkdtemp rewrites the six X's in place, so it needs a writable NUL-terminated copy of the
  // template. Example: no base and no NUBIX_TEST_TMPDIR give /tmp/nubixtest.<six characters>.
  // Failure aborts the program.
  std::string tmpl = root + "/nubixtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

int remove_tree(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link is unlinked itself and never followed. A child that cannot be
  // removed is not reported; its directory stays non-empty, and the closing rmdir returns -1.
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    return rmdir(path.c_str());
  }
  return unlink(path.c_str());
}

bool read_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // False only when the file cannot be opened; a later read error ends the loop and returns true
  // with what was read so far.
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  // Loops because write may take fewer bytes than asked; a zero-byte write counts as failure so
  // the loop cannot spin.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

static long long now_ms() {
  struct timespec ts;
  // Monotonic, so a change of the wall clock cannot shorten or stretch a child's deadline.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

ChildResult run_child(const std::vector<std::string>& argv, int timeout_ms) {
  ChildResult r;
  int outp[2], errp[2];
  // If the pipes cannot be made, the defaults come back: status -1 and exit_code -1.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copies while the original pipe ends close at exec. execv
    // takes argv[0] as a path with no PATH search; 127 means it could not run.
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  long long deadline = now_ms() + timeout_ms;
  bool killed = false;
  while (open_fds > 0) {
    long long left = deadline - now_ms();
    // At the deadline the child gets SIGKILL once, then the loop waits up to one more second for
    // both pipes to reach end of file. One poll over both keeps a child filling one pipe from
    // stalling.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int n = poll(fds, 2, static_cast<int>(left > 0 ? left : 1000));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (killed) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t k = read(fds[i].fd, buf, sizeof(buf));
      if (k <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = status;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

std::vector<std::string> as_nobody(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) {
  // Example: as_nobody({"/bin/id"}, {"A=1"}) ends in -- /usr/bin/env A=1 /bin/id; env applies the
  // leading NAME=value words, then runs the rest.
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--", "/usr/bin/env"};
  all.insert(all.end(), env.begin(), env.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

std::string self_dir() {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, hence the spare byte. An unreadable link or a path without a
  // slash gives ".".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace test
}  // namespace nubix
