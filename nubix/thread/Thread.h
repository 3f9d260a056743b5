// The library's thread class: start() runs run() on a new thread. Either a
// subclass overrides run(), or the thread is given a callable, which the
// default run() calls:
//
//   Thread worker("worker", [&] { serve(conn); });
//   worker.start();
//   ...
//   worker.join();
// While a Thread runs it occupies a slot of all_threads_,
// the table the fatal-signal handler walks to forward SIGABRT / SIGQUIT.
//
// The Thread object must outlive its thread unless DELETE_ON_EXIT is given,
// in which case the thread deletes the object when run() returns (and the
// thread is detached). start() returns once the new thread has taken its
// slot, so thread_id() is valid from then on; the slot is freed when run()
// returns.
//
// start(), join() and detach() are for the thread that owns the object; the
// static operations may be called from any thread.
#ifndef NUBIX_THREAD_THREAD_H
#define NUBIX_THREAD_THREAD_H

#include <pthread.h>

#include <atomic>
#include <functional>

#include "nubix/thread/TLS.h"

namespace nubix {

class LockDebugger;

typedef pthread_t ThreadId_t;

class Thread {
 public:
  enum thread_flags_t {
    CREATE_JOINABLE = 1 << 0,  // join() must be called
    DELETE_ON_EXIT = 1 << 1,   // the thread deletes the object (detached)
    LOCK_DEBUG = 1 << 2,       // the thread gets a LockDebugger at start
  };

  static const int max_live_threads_ = 256;
  static Thread* all_threads_[max_live_threads_];

  explicit Thread(const char* name = "thread", int flags = CREATE_JOINABLE);
  // A thread that runs fn (which must not be empty). name is kept by
  // pointer.
  Thread(const char* name, std::function<void()> fn, int flags = CREATE_JOINABLE);
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread. Returns 0, or the pthread_create error.
  int start();

  // Waits for a joinable thread to finish. Returns 0 or the pthread error.
  int join();

  // Lets a joinable thread finish on its own.
  int detach();

  // pthread_self() of the calling thread, kept in a thread-local word after
  // the first call (async-signal-safe; locks read it on every operation).
  static ThreadId_t current() {
    ThreadId_t id = tl_self_;
    if (__builtin_expect(id == 0, 0)) id = tl_self_ = pthread_self();
    return id;
  }
  ThreadId_t thread_id() const { return thread_id_; }
  const char* name() const { return name_; }

  bool started() const { return started_.load(std::memory_order_acquire); }
  bool is_running() const { return running_.load(std::memory_order_acquire); }

  // Number of occupied slots in all_threads_.
  static int live_count();

  // The Thread object running on the calling thread, or null for threads
  // the library did not start.
  static Thread* current_thread();

  // The calling thread's lock debugger, or null when it has none. SpinLock
  // and Mutex report every hold and release of the calling thread to it.
  static LockDebugger* lock_debugger() { return tl_lock_debugger_; }
  // Installs ld (owned by the thread's slot of lock_debugger_ from now on,
  // deleted at thread exit; null removes and deletes the current one).
  static void set_lock_debugger(LockDebugger* ld);
  // Called by ~LockDebugger so that the fast pointer never dangles.
  static void forget_lock_debugger(LockDebugger* ld) {
    if (tl_lock_debugger_ == ld) tl_lock_debugger_ = nullptr;
  }

  // Owner of each thread's LockDebugger.
  static TLS<LockDebugger> lock_debugger_;

  static void yield();
  static void spin_yield();

 protected:
  // Calls the callable given at construction; a subclass made without one
  // must override it.
  virtual void run();

 private:
  struct StartSync;

  static void* thread_main(void* arg);
  void register_self();
  void unregister_self();

  const char* name_;
  const std::function<void()> fn_;
  int flags_;
  ThreadId_t thread_id_;  // written by the thread itself, under the table lock
  pthread_t handle_;      // written by start(), used by join() / detach()
  int slot_;
  std::atomic<bool> started_;
  std::atomic<bool> running_;
  bool joined_or_detached_;
  StartSync* start_sync_;  // valid only while start() waits

  // Fast copy of the pointer kept by lock_debugger_ (read on every lock).
  // initial-exec: one %fs-relative load even in position-independent code.
  static inline thread_local LockDebugger* tl_lock_debugger_
      __attribute__((tls_model("initial-exec"))) = nullptr;
  static inline thread_local ThreadId_t tl_self_
      __attribute__((tls_model("initial-exec"))) = 0;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_THREAD_H
