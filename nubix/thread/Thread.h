// The library's thread class: a subclass overrides run(), start() runs it
// on a new thread. While a Thread runs it occupies a slot of all_threads_,
// the table the fatal-signal handler walks to forward SIGABRT / SIGQUIT.
//
// The Thread object must outlive its thread unless DELETE_ON_EXIT is given,
// in which case the thread deletes the object when run() returns (and the
// thread is detached).
#ifndef NUBIX_THREAD_THREAD_H
#define NUBIX_THREAD_THREAD_H

#include <pthread.h>

#include <atomic>

namespace nubix {

class LockDebugger;

typedef pthread_t ThreadId_t;

class Thread {
 public:
  enum thread_flags_t {
    CREATE_JOINABLE = 1 << 0,  // join() must be called
    DELETE_ON_EXIT = 1 << 1,   // the thread deletes the object (detached)
  };

  static const int max_live_threads_ = 256;
  static Thread* all_threads_[max_live_threads_];

  explicit Thread(const char* name = "thread", int flags = CREATE_JOINABLE);
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread. Returns 0, or the pthread_create error.
  int start();

  // Waits for a joinable thread to finish. Returns 0 or the pthread error.
  int join();

  // Lets a joinable thread finish on its own.
  int detach();

  static ThreadId_t current() { return pthread_self(); }
  ThreadId_t thread_id() const { return thread_id_; }
  const char* name() const { return name_; }

  bool started() const { return started_.load(std::memory_order_acquire); }
  bool is_running() const { return running_.load(std::memory_order_acquire); }

  // Number of occupied slots in all_threads_.
  static int live_count();

  // The Thread object running on the calling thread, or null for threads
  // the library did not start.
  static Thread* current_thread();

  // Per-thread lock debugger slot; the locks code owns what it points to.
  static LockDebugger* lock_debugger();
  static void set_lock_debugger(LockDebugger* ld);

  static void yield();
  static void spin_yield();

 protected:
  virtual void run() = 0;

 private:
  static void* thread_main(void* arg);
  void register_self();
  void unregister_self();

  const char* name_;
  int flags_;
  ThreadId_t thread_id_;  // written by the thread itself, under the table lock
  pthread_t handle_;      // written by start(), used by join() / detach()
  int slot_;
  std::atomic<bool> started_;
  std::atomic<bool> running_;
  bool joined_or_detached_;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_THREAD_H
