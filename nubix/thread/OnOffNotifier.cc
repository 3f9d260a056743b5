/*
 * Implements the notifier with a nonblocking pipe that holds one byte while active_ is true.
 * signal() writes the byte and clear() reads it, both under notifier_lock_ and only when the level
 * changes. wait() tests the level under the spin lock, marks itself as the waiter, then polls the
 * read end with no lock held.
 */
#include "nubix/thread/OnOffNotifier.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace nubix {

namespace {

// Monotonic time, so changes to the wall clock do not move a wait's deadline.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits until fd is readable: 1, or 0 when timeout_ms passed first (a
// negative timeout waits without limit), or -1 with errno. A signal does
// not end the wait early.
int wait_readable(int fd, int timeout_ms) {
  // The deadline is fixed once, and each retry after EINTR polls only for the time left. For
  // example, a 100 ms wait interrupted at 30 ms then polls for 70 ms.
  const long long end = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      long long l = end - now_ms();
      // Clamped at 0, so a passed deadline makes poll return at once.
      left = l > 0 ? static_cast<int>(l) : 0;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

OnOffNotifier::OnOffNotifier(const char* logpath, bool quiet)
    : Logger("OnOffNotifier", "%s", logpath != nullptr ? logpath : ""),
      waiter_(false),
      quiet_(quiet),
      notifier_lock_("GENERIC"),
      active_(false) {
  if (logpath == nullptr) {
    logpathf("/notifier");
  } else {
    logpath_appendf("/notifier");
  }
  if (::pipe(pipe_) != 0) PANIC("can't create pipe for notifier");
  if (!quiet_ && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "created pipe, fds: %d %d", pipe_[0], pipe_[1]);
  }
  // With both ends nonblocking, a read from an empty pipe or a write to a full one returns an
  // error instead of blocking while the spin lock is held.
  for (int i = 0; i < 2; ++i) {
    int fl = ::fcntl(pipe_[i], F_GETFL);
    if (fl < 0 || ::fcntl(pipe_[i], F_SETFL, fl | O_NONBLOCK) != 0) {
      PANIC("error setting fd %d to nonblocking: %s", pipe_[i], strerror(errno));
    }
  }
}

OnOffNotifier::~OnOffNotifier() {
  if (!quiet_ && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "OnOffNotifier shutting down (closing fds %d %d)", pipe_[0], pipe_[1]);
  }
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

bool OnOffNotifier::wait(Lock* lock, int timeout) {
  notifier_lock_.lock("OnOffNotifier::wait");
  if (waiter_) PANIC("OnOffNotifier doesn't support multiple waiting threads");
  if (!quiet_ && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "wait() on %s notifier", active_ ? "active" : "inactive");
  }
  // When the notifier is already active, wait() returns without ever releasing the caller's lock.
  if (active_) {
    notifier_lock_.unlock();
    return true;
  }
  waiter_ = true;
  notifier_lock_.unlock();

  // A signal() from here on leaves its byte in the pipe, so the poll below
  // returns at once: no wake-up is lost.
  if (lock != nullptr) lock->unlock();
  int r = wait_readable(read_fd(), timeout);
  // errno is saved before the lock calls, which may overwrite it.
  int err = errno;
  // The caller's lock is taken back before waiter_ is cleared, and also when the poll failed.
  if (lock != nullptr) lock->lock("OnOffNotifier::wait()");

  notifier_lock_.lock("OnOffNotifier::wait");
  waiter_ = false;
  notifier_lock_.unlock();

  if (r < 0) PANIC("fatal: error return from notifier poll: %s", strerror(err));
  if (r == 0) {
    if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() timeout");
    return false;
  }
  if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() notified");
  return true;
}

void OnOffNotifier::signal() {
  ScopeLock l(&notifier_lock_, "OnOffNotifier::signal");
  // Only a change of level writes, so repeated signal() calls still leave a single byte in the
  // pipe.
  if (!active_) {
    const char b = '+';
    ssize_t cc;
    do {
      cc = ::write(pipe_[1], &b, 1);
    } while (cc < 0 && errno == EINTR);
    ASSERT(cc == 1);
    // This release store pairs with the acquire load in active().
    __atomic_store_n(&active_, true, __ATOMIC_RELEASE);
  }
}

void OnOffNotifier::clear() {
  ScopeLock l(&notifier_lock_, "OnOffNotifier::clear");
  // Reading only while active means the read never meets an empty pipe.
  if (active_) {
    char b;
    ssize_t cc;
    do {
      cc = ::read(pipe_[0], &b, 1);
    } while (cc < 0 && errno == EINTR);
    ASSERT(cc == 1);
    __atomic_store_n(&active_, false, __ATOMIC_RELEASE);
  }
}

}  // namespace nubix
