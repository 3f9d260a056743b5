// Child processes for the storage tests that need a second process (a
// second opener, a process that dies with a store open): run_in_child runs
// a body to its end; PausedChild runs one, reports how it went, and waits
// to be killed.
#ifndef NUBIX_TESTS_STORAGE_CHILDPROCESS_H
#define NUBIX_TESTS_STORAGE_CHILDPROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nubix {
namespace test {

// Runs body() (returning an int) in a forked child that exits with it;
// the child's exit status, or 100 + the signal that ended it.
template <typename F>
int run_in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A forked child that runs body() (returning bool) and then waits until
// killed; ok() is body's result, as the child reported it.
class PausedChild {
 public:
  template <typename F>
  explicit PausedChild(F body) : pid_(-1), ok_(false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      char ok = body() ? 1 : 0;
      if (write(fds[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(fds[1]);
    char ok = 0;
    ok_ = pid_ > 0 && read(fds[0], &ok, 1) == 1 && ok == 1;
    close(fds[0]);
  }
  ~PausedChild() { kill(); }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // SIGKILL and reap: the child dies as in a crash.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  bool ok_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_STORAGE_CHILDPROCESS_H
