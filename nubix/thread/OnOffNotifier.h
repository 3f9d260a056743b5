// A level-triggered wake-up flag: signal() makes it active, clear() makes it
// inactive, and wait() returns at once while it is active or blocks, up to a
// time limit, until it becomes active. The level is mirrored in a pipe (one
// byte in it while active), so read_fd() can also be watched by any poll
// loop. wait() can give up a lock the caller holds while it blocks and take
// it back before returning, like a condition variable.
//
// The object owns both pipe descriptors. signal() and clear() may be called
// from any thread at any time; only one thread may wait at a time (a second
// concurrent waiter is a fatal error).
#ifndef NUBIX_THREAD_ONOFFNOTIFIER_H
#define NUBIX_THREAD_ONOFFNOTIFIER_H

#include "nubix/debug/Logger.h"
#include "nubix/thread/SpinLock.h"

namespace nubix {

class OnOffNotifier : public Logger {
 public:
  // logpath null gives "/notifier"; otherwise "/notifier" is appended.
  // quiet suppresses the debug lines.
  explicit OnOffNotifier(const char* logpath = nullptr, bool quiet = false);
  ~OnOffNotifier();

  OnOffNotifier(const OnOffNotifier&) = delete;
  OnOffNotifier& operator=(const OnOffNotifier&) = delete;

  // True when the notifier is (or became) active, false when timeout
  // milliseconds passed first (a negative timeout waits without limit).
  // lock, when not null, is held by the caller; it is released while
  // blocked and held again on return. wait() does not clear the level.
  bool wait(Lock* lock = nullptr, int timeout = -1);

  void signal();
  void clear();

  // Readable exactly while the notifier is active.
  int read_fd() const { return pipe_[0]; }

  bool active() const { return __atomic_load_n(&active_, __ATOMIC_ACQUIRE); }

 private:
  bool waiter_;
  bool quiet_;
  SpinLock notifier_lock_;
  bool active_;
  int pipe_[2];
};

}  // namespace nubix

#endif  // NUBIX_THREAD_ONOFFNOTIFIER_H
