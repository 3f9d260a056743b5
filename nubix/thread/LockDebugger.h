// LockDebugger: one thread's record of the locks it holds, with a hold count
// per lock, so that code which must run with a known set of locks can check
// it. A failed check logs one line under "/lock" at LOG_ERR, calls
// Breaker::break_here() and returns false; the program goes on.
//
// How it is fed: SpinLock and Mutex call add_lock() right after the calling
// thread acquires (or re-acquires) them and remove_lock() right before it
// releases a hold (Lock::debug_note_hold / debug_note_release), whenever
// that thread has a debugger installed (Thread::lock_debugger() not null).
// No thread has one by default; a thread installs one with
// Thread::set_lock_debugger(new LockDebugger()) or is started with the
// Thread::LOCK_DEBUG flag. Install it while the thread holds no lock
// (releasing a hold it did not record stops the process). Threads without
// one pay a single thread-local load per lock operation. The debugger is
// then owned by the thread's slot of Thread::lock_debugger_ and deleted when
// the thread exits.
//
// A LockDebugger is used only by its own thread; nothing here locks.
#ifndef NUBIX_THREAD_LOCKDEBUGGER_H
#define NUBIX_THREAD_LOCKDEBUGGER_H

#include <cstddef>
#include <vector>

#include "nubix/debug/Formatter.h"
#include "nubix/thread/Lock.h"
#include "nubix/thread/Thread.h"

namespace nubix {

class LockDebugger : public Formatter {
 public:
  // One lock the thread holds, with the number of its holds.
  struct Ent {
    Ent(Lock* l, int count) : lock_(l), count_(count) {}
    Lock* lock() const { return lock_; }

    Lock* lock_;  // not owned
    int count_;   // holds of lock_ by this thread, at least 1
  };
  typedef std::vector<Ent> LockVector;

  LockDebugger() {}
  ~LockDebugger() override;

  // One more hold of l (a recursive acquisition adds to the same entry).
  void add_lock(Lock* l);
  // One hold of l ended; the entry goes away with the last hold. l must be
  // recorded (assertion otherwise).
  void remove_lock(Lock* l);

  // True if the thread holds exactly the given locks (each at least once)
  // and no other; check() with no argument: true if it holds none.
  bool check();
  bool check(Lock* l1) { return check_n(1, l1); }
  bool check(Lock* l1, Lock* l2) { return check_n(2, l1, l2); }
  bool check(Lock* l1, Lock* l2, Lock* l3) { return check_n(3, l1, l2, l3); }
  bool check(Lock* l1, Lock* l2, Lock* l3, Lock* l4) {
    return check_n(4, l1, l2, l3, l4);
  }
  bool check(Lock* l1, Lock* l2, Lock* l3, Lock* l4, Lock* l5) {
    return check_n(5, l1, l2, l3, l4, l5);
  }
  bool check(Lock* l1, Lock* l2, Lock* l3, Lock* l4, Lock* l5, Lock* l6) {
    return check_n(6, l1, l2, l3, l4, l5, l6);
  }
  // The worker: the variable arguments are n values of type Lock*.
  bool check_n(unsigned int n, ...);

  // True if any held lock has that lock class.
  bool check_class(const char* lock_class);

  // "[<addr>: <count> <holder name>]" per entry, separated by one blank.
  int format(char* buf, size_t len) const override;

  const LockVector& locks_held() const { return locks_held_; }

 private:
  LockVector::iterator find(Lock* l);

  LockVector locks_held_;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_LOCKDEBUGGER_H
