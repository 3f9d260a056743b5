#include "nubix/util/Daemonizer.h"

#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubix {

void Daemonizer::daemonize(bool wait_for_notify) {
  fclose(stdin);

  if (wait_for_notify && pipe(pipe_) != 0) {
    fprintf(stderr, "error creating pipe for daemonize process: %s\n", strerror(errno));
    exit(1);
  }

  // Buffered output would otherwise be written by both processes.
  fflush(stdout);
  fflush(stderr);

  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "error forking daemon process: %s\n", strerror(errno));
    exit(1);
  }

  if (pid > 0) {
    if (!wait_for_notify) exit(0);
    close(pipe_[1]);
    pipe_[1] = -1;
    int32_t status = 0;
    ssize_t n;
    do {
      n = read(pipe_[0], &status, sizeof(status));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(status))) {
      // errno says nothing when the daemon closed the pipe without a word.
      const char* why = n < 0 ? strerror(errno)
                        : n == 0 ? "daemon exited without reporting its status"
                                 : "short status message";
      dprintf(parent_stderr_ >= 0 ? parent_stderr_ : 2, "error reading from daemon pipe: %s\n",
              why);
      exit(1);
    }
    close(pipe_[0]);
    pipe_[0] = -1;
    if (status != 0 && !failure_note_.empty()) {
      dprintf(parent_stderr_ >= 0 ? parent_stderr_ : 2, "%s\n", failure_note_.c_str());
    }
    exit(status);
  }

  if (wait_for_notify) {
    close(pipe_[0]);
    pipe_[0] = -1;
  }
  if (parent_stderr_ >= 0) {
    close(parent_stderr_);
    parent_stderr_ = -1;
  }
  setsid();
}

void Daemonizer::notify_parent(int status) {
  if (pipe_[1] < 0) return;

  // A parent that has gone must not kill the daemon through SIGPIPE: keep
  // the signal blocked for the write and swallow the one it raised.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  int32_t msg = status;
  ssize_t n;
  do {
    n = write(pipe_[1], &msg, sizeof(msg));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  close(pipe_[1]);
  pipe_[1] = -1;
}

}  // namespace nubix
