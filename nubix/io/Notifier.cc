/*
 * Each notification is one byte in a pipe whose ends are both non-blocking. notify() writes a
 * byte, and a full pipe counts as already notified. clear() reads until the pipe is empty, and
 * pending() looks without reading. wait() polls the read end against a deadline taken once per
 * call, then drains the pipe only if asked. Any failure of the pipe calls other than "would block"
 * or an interrupted poll panics rather than being returned.
 */
#include "nubix/io/Notifier.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nubix/debug/Assert.h"
#include "nubix/thread/SpinLock.h"
#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

// Uses the monotonic clock, so a change of wall-clock time does not stretch or shorten a wait. For
// example, tv_sec 5 and tv_nsec 250000000 give 5250.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Notifier::Notifier(const char* logpath, bool quiet)
    : Logger("Notifier", "%s", logpath != nullptr ? logpath : ""), quiet_(quiet) {
  // A null or empty path gives "/notifier" alone, and any other path gets "/notifier" appended
  // after it.
  if (logpath == nullptr || logpath[0] == '\0') {
    logpathf("/notifier");
  } else {
    logpath_appendf("/notifier");
  }
  // A read on an empty pipe returns EAGAIN, which ends clear(), and a write to a full pipe fails
  // instead of blocking the caller of notify(). O_CLOEXEC keeps both ends out of programs started
  // through exec.
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    PANIC("can't create pipe for notifier: %s", SysCall::error_text());
  }
  if (!quiet_ && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "created pipe, fds: %d %d", pipe_[0], pipe_[1]);
  }
}

Notifier::~Notifier() {
  if (!quiet_ && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "notifier shutting down (closing fds %d %d)", pipe_[0], pipe_[1]);
  }
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void Notifier::notify(SpinLock* lock) {
  // The lock is only checked here, never taken or released.
  ASSERT(lock == nullptr || lock->is_locked_by_me());
  const char b = 'n';
  ssize_t cc = SysCall::retry([&] { return ::write(pipe_[1], &b, 1); });
  // A full pipe already holds pending notifications.
  if (cc != 1 && !(cc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    // Any other failure, or a write that moved no byte, panics.
    PANIC("error writing to notifier pipe %d: %s", pipe_[1], SysCall::error_text());
  }
  if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "notify");
}

void Notifier::clear() {
  char buf[64];
  ssize_t cc;
  // Reads 64 bytes at a time, so a burst of notifications is emptied in a few reads. The loop ends
  // on EAGAIN, an empty pipe.
  do {
    cc = SysCall::retry([&] { return ::read(pipe_[0], buf, sizeof(buf)); });
  } while (cc > 0);
  if (cc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    PANIC("error draining notifier pipe %d: %s", pipe_[0], SysCall::error_text());
  }
}

bool Notifier::pending() const {
  // A zero timeout makes poll only look, and nothing is read, so the notification stays pending.
  struct pollfd pfd = {pipe_[0], POLLIN, 0};
  int r = SysCall::retry([&] { return ::poll(&pfd, 1, 0); });
  return r > 0 && (pfd.revents & POLLIN) != 0;
}

bool Notifier::wait(int timeout_ms, bool drain) {
  const long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  struct pollfd pfd = {pipe_[0], POLLIN, 0};
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      long long left = deadline - now_ms();
      // The time left is measured again on every round. For example, with timeout 100 and an EINTR
      // after 30 ms, the next poll waits 70 ms. A deadline already past gives 0, a bare check.
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = ::poll(&pfd, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;  // the time left is computed again
      PANIC("error polling notifier pipe %d: %s", pipe_[0], SysCall::error_text());
    }
    if (r == 0) {
      if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() timeout");
      return false;
    }
    break;
  }
  // With drain false the byte stays, so a poll loop that later watches read_fd() still wakes.
  if (drain) clear();
  if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() notified");
  return true;
}

}  // namespace nubix
