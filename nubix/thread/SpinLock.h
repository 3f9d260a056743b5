// SpinLock: a Lock for short critical sections (a few instructions, at most a
// non-blocking system call). The holding thread may take it again; holds are
// counted in lock_count_ and the lock is free once every hold is given back.
//
// A waiter first spins with the CPU's pause hint, then yields, then sleeps
// in growing steps (up to 1 ms), so a long hold by another thread does not
// burn a core. There is no fairness.
//
// Any thread may call lock() / try_lock(); only the holder may call
// unlock() (assertion otherwise). Holds are reported to the calling
// thread's LockDebugger when it has one (see LockDebugger.h). The
// uncontended paths are inline for callers that hold a SpinLock directly.
#ifndef NUBIX_THREAD_SPINLOCK_H
#define NUBIX_THREAD_SPINLOCK_H

#include "nubix/thread/Lock.h"

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define NUBIX_HAVE_SINGLE_THREADED 1
#endif
#endif

namespace nubix {

class SpinLock final : public Lock {
 public:
  explicit SpinLock(const char* classname = "GENERIC") : Lock(classname), lock_word_(0) {}
  ~SpinLock() override {}

  int lock(const char* lock_user) override {
    if (__builtin_expect(!try_acquire(), 0)) return lock_contended(lock_user);
    note_first_hold(lock_user);
    debug_note_hold();
    return 0;
  }

  // Returns 0 when the lock is now held, -1 when another thread holds it.
  int try_lock(const char* lock_user) override {
    if (try_acquire()) {
      note_first_hold(lock_user);
    } else if (is_locked_by_me()) {
      note_recursive_hold();
    } else {
      return -1;
    }
    debug_note_hold();
    return 0;
  }

  // Returns 0.
  int unlock() override {
    if (__builtin_expect(!is_locked_by_me(), 0)) unlock_by_non_holder();
    debug_note_release();
    if (note_release()) __atomic_store_n(&lock_word_.value, 0, __ATOMIC_RELEASE);
    return 0;
  }

 private:
  bool try_acquire() {
#ifdef NUBIX_HAVE_SINGLE_THREADED
    // While the process has one thread no other can race us (as the C
    // library's own mutexes do); creating a thread is a full barrier.
    if (__libc_single_threaded) {
      if (lock_word_.value != 0) return false;
      lock_word_.value = 1;
      return true;
    }
#endif
    u_int32_t expected = 0;
    return __atomic_compare_exchange_n(&lock_word_.value, &expected, 1, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  }
  // Recursion, or waiting with backoff.
  int lock_contended(const char* lock_user);
  void unlock_by_non_holder();  // stops the process

  atomic_t lock_word_;  // 1 while held (by any number of holds)
};

}  // namespace nubix

#endif  // NUBIX_THREAD_SPINLOCK_H
