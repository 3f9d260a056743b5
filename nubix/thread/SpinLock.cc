#include "nubix/thread/SpinLock.h"

#include <sched.h>
#include <time.h>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

// Backoff of a waiter: pause spins, then yields, then sleeps that double
// from kMinSleepNs up to kMaxSleepNs.
const int kSpins = 100;
const int kYields = 20;
const long kMinSleepNs = 2 * 1000;
const long kMaxSleepNs = 1000 * 1000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

int SpinLock::lock_contended(const char* lock_user) {
  if (is_locked_by_me()) {
    note_recursive_hold();
    debug_note_hold();
    return 0;
  }
  int round = 0;
  long sleep_ns = kMinSleepNs;
  for (;;) {
    // Read before trying so that waiters do not keep stealing the cache
    // line from the holder.
    if (__atomic_load_n(&lock_word_.value, __ATOMIC_RELAXED) == 0 && try_acquire()) break;
    if (round < kSpins) {
      cpu_relax();
    } else if (round < kSpins + kYields) {
      sched_yield();
    } else {
      struct timespec ts = {0, sleep_ns};
      nanosleep(&ts, nullptr);
      sleep_ns = sleep_ns * 2 > kMaxSleepNs ? kMaxSleepNs : sleep_ns * 2;
    }
    ++round;
  }
  note_first_hold(lock_user);
  debug_note_hold();
  return 0;
}

void SpinLock::unlock_by_non_holder() {
  ASSERTF(is_locked_by_me(), "SpinLock class=%s unlocked by a thread that does not hold it",
          class_);
}

}  // namespace nubix
