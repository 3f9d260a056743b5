// Mutex: a blocking Lock (waiters sleep in the kernel) for critical sections
// that may be long or call blocking system calls.
//
// lock_type_t decides what a second lock() by the holding thread does:
// TYPE_RECURSIVE (2) takes the lock again and counts the hold in
// lock_count_ (the lock is free once every hold is given back); TYPE_FAST
// and TYPE_ERRORCHECK treat it as a caller error and stop the process
// instead of deadlocking. With quiet false, every first acquisition is
// logged at LOG_DEBUG under the log path given at construction when that
// level is enabled for the path or the class name "Lock", and so is the
// final release of a hold whose acquisition was logged (the log must be set
// up).
//
// Thread-safe: any thread may call lock() / try_lock(); only the holder may call
// unlock() (assertion otherwise). Holds are reported to the calling
// thread's LockDebugger when it has one (see LockDebugger.h).
#ifndef NUBIX_THREAD_MUTEX_H
#define NUBIX_THREAD_MUTEX_H

#include <pthread.h>

#include "nubix/debug/Log.h"
#include "nubix/thread/Lock.h"

namespace nubix {

class Mutex final : public Lock {
 public:
  enum lock_type_t {
    TYPE_FAST = 0,
    TYPE_ERRORCHECK = 1,
    TYPE_RECURSIVE = 2,
  };

  // logbase: the log path (null or empty keeps "/lock"); lock_class is
  // kept by pointer.
  Mutex(const char* logbase, lock_type_t type, bool quiet, const char* lock_class);
  // The plain form: a non-recursive mutex (a second lock() by the holder
  // stops the process), whose holds are not logged, under the log path
  // logbase (null or empty: "/lock") and the lock class "Mutex".
  explicit Mutex(const char* logbase = nullptr)
      : Mutex(logbase, TYPE_ERRORCHECK, true, "Mutex") {}
  ~Mutex() override;

  int lock(const char* lock_user) override {
    if (is_locked_by_me()) return relock(lock_user);
    int err = pthread_mutex_lock(&mutex_);
    if (__builtin_expect(err != 0, 0)) failed("pthread_mutex_lock", err);
    took(lock_user);
    return 0;
  }

  // Returns 0 when the lock is now held, -1 when another thread holds it
  // (or, for a non-recursive type, when the caller already holds it).
  int try_lock(const char* lock_user) override;

  // Returns 0.
  int unlock() override {
    if (__builtin_expect(!is_locked_by_me(), 0)) unlock_by_non_holder();
    debug_note_release();
    if (note_release()) {
      if (hold_logged_) log_release();
      int err = pthread_mutex_unlock(&mutex_);
      if (__builtin_expect(err != 0, 0)) failed("pthread_mutex_unlock", err);
    }
    return 0;
  }

  lock_type_t type() const { return type_; }

 private:
  void took(const char* lock_user) {
    note_first_hold(lock_user);
    debug_note_hold();
    // The log's inline level test, for the path and then the class name (a
    // rule may name either), on one instance: a few loads when no rule
    // enables LOG_DEBUG. One test per hold: its release is logged when its
    // acquisition was.
    if (quiet_) return;
    Log* log = Log::instance();
    hold_logged_ = log->enabled(LOG_DEBUG, logpath_) || log->enabled(LOG_DEBUG, classname_);
    if (hold_logged_) log_hold(lock_user);
  }
  int relock(const char* lock_user);
  // The lines themselves, once the level test passed.
  void log_hold(const char* lock_user);
  void log_release();
  void unlock_by_non_holder();                       // stops the process
  void failed(const char* call, int err);            // stops the process

  pthread_mutex_t mutex_;
  const lock_type_t type_;
  const bool quiet_;
  bool hold_logged_;  // the current hold's acquisition was logged; holder only
};

}  // namespace nubix

#endif  // NUBIX_THREAD_MUTEX_H
