// A peer program (an SMTP server or load generator of another
// implementation) run in the background with its standard output on a
// pipe, for the SMTP tests and benchmarks. Killed (SIGTERM, then SIGKILL)
// when the object goes. Used from one thread.
#ifndef NUBIX_TESTS_SMTP_PEERPROCESS_H
#define NUBIX_TESTS_SMTP_PEERPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nubix {
namespace test {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    // Everything the child needs is made before fork(): other threads may
    // hold the allocator's lock at that moment.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
  }
  ~PeerProcess() { stop(); }

  // The next line of its output (without "\n"); empty after ms or at the end.
  std::string line(int ms = 10000) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      struct pollfd p = {out_, POLLIN, 0};
      if (out_ < 0 || ::poll(&p, 1, ms) <= 0) return std::string();
      char c[4096];
      ssize_t n = ::read(out_, c, sizeof(c));
      if (n <= 0) return std::string();
      buf_.append(c, static_cast<size_t>(n));
    }
  }

  // Everything it writes until it exits; its exit status in *status.
  std::string rest(int* status, int ms = 30000) {
    std::string all = buf_;
    buf_.clear();
    for (;;) {
      struct pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char c[4096];
      ssize_t n = ::read(out_, c, sizeof(c));
      if (n <= 0) break;
      all.append(c, static_cast<size_t>(n));
    }
    int st = -1;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    *status = st;
    return all;
  }

  void terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SMTP_PEERPROCESS_H
