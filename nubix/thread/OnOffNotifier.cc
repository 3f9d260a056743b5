#include "nubix/thread/OnOffNotifier.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "nubix/io/IO.h"

namespace nubix {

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
  for (int i = 0; i < 2; ++i) {
    if (IO::set_nonblocking(pipe_[i], true, quiet_ ? nullptr : logpath_) != 0) {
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
  if (active_) {
    notifier_lock_.unlock();
    return true;
  }
  waiter_ = true;
  notifier_lock_.unlock();

  // A signal() from here on leaves its byte in the pipe, so the poll below
  // returns at once: no wake-up is lost.
  if (lock != nullptr) lock->unlock();
  int r = IO::poll_single(read_fd(), POLLIN, nullptr, timeout, nullptr, logpath_);
  int err = errno;
  if (lock != nullptr) lock->lock("OnOffNotifier::wait()");

  notifier_lock_.lock("OnOffNotifier::wait");
  waiter_ = false;
  notifier_lock_.unlock();

  if (r < 0 && r != IOTIMEOUT) {
    PANIC("fatal: error return from notifier poll: %s", strerror(err));
  }
  if (r == IOTIMEOUT) {
    if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() timeout");
    return false;
  }
  if (!quiet_ && log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "wait() notified");
  return true;
}

void OnOffNotifier::signal() {
  ScopeLock l(&notifier_lock_, "OnOffNotifier::signal");
  if (!active_) {
    const char b = '+';
    ssize_t cc;
    do {
      cc = ::write(pipe_[1], &b, 1);
    } while (cc < 0 && errno == EINTR);
    ASSERT(cc == 1);
    __atomic_store_n(&active_, true, __ATOMIC_RELEASE);
  }
}

void OnOffNotifier::clear() {
  ScopeLock l(&notifier_lock_, "OnOffNotifier::clear");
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
