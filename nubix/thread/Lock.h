// Lock: the abstract base of every lock of the library, with the bookkeeping
// of who holds it (thread and caller name) that debugging code reads.
// ScopeLock: takes a lock when built, gives it back when it goes out of
// scope (or at an early unlock()).
//
// Implementations keep this invariant: while lock_count_ is not 0,
// lock_holder_ is the holding thread and lock_holder_name_ the lock_user
// text of its first acquisition. Only the holding thread writes the holder
// fields and scope_lock_count_. The readers below are exact for the calling
// thread's own holds and advisory otherwise.
//
// Any thread may use any lock. lock_user texts and the lock class are kept
// by pointer (callers pass string literals).
#ifndef NUBIX_THREAD_LOCK_H
#define NUBIX_THREAD_LOCK_H

#include <pthread.h>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Logger.h"
#include "nubix/thread/Atomic.h"
#include "nubix/thread/Thread.h"

namespace nubix {

class Lock;
class ScopeLock;

// Out-of-line halves of the lock debugger's feeding hooks (LockDebugger.cc).
void lock_debugger_add(LockDebugger* d, Lock* l);
void lock_debugger_remove(LockDebugger* d, Lock* l);

class Lock : public Logger {
 public:
  explicit Lock(const char* lock_class)
      : Logger("Lock", "/lock"),
        lock_count_(0),
        lock_holder_(0),
        lock_holder_name_(nullptr),
        class_(lock_class),
        scope_lock_count_(0) {}

  // A lock that is still held is destroyed without complaint.
  virtual ~Lock() {}

  // A lock's identity is its address (holders, the lock debugger).
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Returns when the calling thread holds the lock; 0 on success.
  virtual int lock(const char* lock_user) = 0;
  // Gives up one hold.
  virtual int unlock() = 0;
  // Takes the lock only if that is possible without waiting; 0 when taken.
  virtual int try_lock(const char* lock_user) = 0;

  bool is_locked() const { return atomic_read(&lock_count_) != 0; }

  // A free lock never counts as held by the caller, whatever lock_holder_
  // still contains.
  bool is_locked_by_me() const {
    return is_locked() &&
           pthread_equal(__atomic_load_n(&lock_holder_, __ATOMIC_RELAXED),
                         Thread::current());
  }

  const char* lock_holder_name() const {
    return __atomic_load_n(&lock_holder_name_, __ATOMIC_RELAXED);
  }
  const char* lock_class() const { return class_; }

  // Holds currently taken (more than 1 for a recursive lock taken again).
  u_int32_t lock_count() const { return atomic_read(&lock_count_); }
  // Live ScopeLock objects holding this lock.
  int scope_lock_count() const { return scope_lock_count_; }

 protected:
  // For implementations, called by the thread that has just taken the lock
  // from free: holder fields first, then the count, so that a reader that
  // sees the count also sees the holder.
  void note_first_hold(const char* lock_user) {
    __atomic_store_n(&lock_holder_, Thread::current(), __ATOMIC_RELAXED);
    __atomic_store_n(&lock_holder_name_, lock_user, __ATOMIC_RELAXED);
    __atomic_store_n(&lock_count_.value, 1, __ATOMIC_RELEASE);
  }

  // Feeding of the calling thread's LockDebugger, when it has one: right
  // after each acquisition, right before each release.
  void debug_note_hold() {
    LockDebugger* d = Thread::lock_debugger();
    if (__builtin_expect(d != nullptr, 0)) lock_debugger_add(d, this);
  }
  void debug_note_release() {
    LockDebugger* d = Thread::lock_debugger();
    if (__builtin_expect(d != nullptr, 0)) lock_debugger_remove(d, this);
  }

  // The holder takes the lock again.
  void note_recursive_hold() {
    __atomic_store_n(&lock_count_.value, lock_count_.value + 1, __ATOMIC_RELAXED);
  }

  // The holder gives up one hold; true when that was the last one and the
  // underlying lock must now be released.
  bool note_release() {
    u_int32_t n = lock_count_.value;
    __atomic_store_n(&lock_count_.value, n - 1, __ATOMIC_RELEASE);
    return n == 1;
  }

  atomic_t lock_count_;
  volatile pthread_t lock_holder_;
  const char* lock_holder_name_;
  const char* class_;
  // Maintained by ScopeLock while it holds the lock (no atomics needed: it
  // changes only under the lock).
  int scope_lock_count_;

 private:
  friend class ScopeLock;
};

class ScopeLock {
 public:
  ScopeLock() : lock_(nullptr) {}

  ScopeLock(Lock* l, const char* lock_user) : lock_(l) { do_lock(lock_user); }

  // Lets a const method take a lock member; the lock is acquired all the
  // same.
  ScopeLock(const Lock* l, const char* lock_user) : lock_(const_cast<Lock*>(l)) {
    do_lock(lock_user);
  }

  ~ScopeLock() {
    if (lock_ != nullptr) unlock();
  }

  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;

  // Binds a lock to an empty holder and takes it.
  void set_lock(Lock* l, const char* lock_user) {
    ASSERT(lock_ == nullptr);
    lock_ = l;
    do_lock(lock_user);
  }

  void do_lock(const char* lock_user) {
    ASSERT(lock_ != NULL);
    int ret = lock_->lock(lock_user);
    ASSERT(ret == 0);
    lock_->scope_lock_count_++;
  }

  // Releases at once; the holder then holds nothing.
  void unlock() {
    if (lock_ == nullptr) return;
    lock_->scope_lock_count_--;
    lock_->unlock();
    lock_ = nullptr;
  }

  Lock* lock() const { return lock_; }

 private:
  Lock* lock_;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_LOCK_H
