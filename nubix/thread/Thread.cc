#include "nubix/thread/Thread.h"

#include <sched.h>

#include <condition_variable>
#include <mutex>

#include "nubix/debug/Assert.h"
#include "nubix/debug/FatalSignals.h"
#include "nubix/thread/LockDebugger.h"

namespace nubix {

Thread* Thread::all_threads_[Thread::max_live_threads_];
TLS<LockDebugger> Thread::lock_debugger_;

// start() waits on this (on its own stack) until the new thread has taken
// its slot. The new thread signals under the mutex and never touches it
// afterwards, so start() may return and destroy it at once.
struct Thread::StartSync {
  std::mutex mu;
  std::condition_variable cv;
  bool registered = false;
};

namespace {
std::mutex g_table_lock;
thread_local Thread* t_current = nullptr;

pthread_t thread_id_of(const void* t) { return static_cast<const Thread*>(t)->thread_id(); }

// The fatal-signal handler (a layer below) forwards SIGABRT and SIGQUIT to
// the threads of this table.
struct RegisterWithFatalSignals {
  RegisterWithFatalSignals() {
    FatalSignals::register_threads(reinterpret_cast<void* const*>(Thread::all_threads_),
                                   Thread::max_live_threads_, &thread_id_of);
  }
} g_register_with_fatal_signals;
}  // namespace

Thread::Thread(const char* name, int flags)
    : name_(name), flags_(flags), thread_id_(), handle_(), slot_(-1), started_(false),
      running_(false), joined_or_detached_(false), start_sync_(nullptr) {}

Thread::Thread(const char* name, std::function<void()> fn, int flags)
    : name_(name), fn_(std::move(fn)), flags_(flags), thread_id_(), handle_(), slot_(-1),
      started_(false), running_(false), joined_or_detached_(false), start_sync_(nullptr) {
  ASSERTF(static_cast<bool>(fn_), "thread %s made without a function to run", name);
}

void Thread::run() {
  ASSERTF(static_cast<bool>(fn_), "thread %s has neither a run() nor a function", name_);
  fn_();
}

Thread::~Thread() {
  // A joinable thread that was started must have been joined or detached,
  // or it would run on with a dangling object.
  if (started() && !(flags_ & DELETE_ON_EXIT)) {
    ASSERT(joined_or_detached_ || !is_running());
  }
  if (started() && !joined_or_detached_ && !(flags_ & DELETE_ON_EXIT)) {
    pthread_detach(handle_);
  }
}

int Thread::start() {
  ASSERT(!started());
  started_.store(true, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (flags_ & DELETE_ON_EXIT) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    joined_or_detached_ = true;
  }
  StartSync sync;
  start_sync_ = &sync;
  int err = pthread_create(&handle_, &attr, &Thread::thread_main, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    start_sync_ = nullptr;
    started_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    return err;
  }
  std::unique_lock<std::mutex> g(sync.mu);
  sync.cv.wait(g, [&sync] { return sync.registered; });
  return 0;
}

int Thread::join() {
  ASSERT(started() && !(flags_ & DELETE_ON_EXIT) && !joined_or_detached_);
  joined_or_detached_ = true;
  return pthread_join(handle_, nullptr);
}

int Thread::detach() {
  ASSERT(started() && !joined_or_detached_);
  joined_or_detached_ = true;
  return pthread_detach(handle_);
}

void Thread::register_self() {
  std::lock_guard<std::mutex> g(g_table_lock);
  thread_id_ = pthread_self();
  for (int i = 0; i < max_live_threads_; ++i) {
    if (all_threads_[i] == nullptr) {
      // Atomic stores: the fatal-signal handler reads the table unlocked.
      __atomic_store_n(&all_threads_[i], this, __ATOMIC_RELEASE);
      slot_ = i;
      return;
    }
  }
  // More live threads than slots: the thread runs, but fatal signals will
  // not be forwarded to it.
  slot_ = -1;
}

void Thread::unregister_self() {
  std::lock_guard<std::mutex> g(g_table_lock);
  if (slot_ >= 0) {
    __atomic_store_n(&all_threads_[slot_], nullptr, __ATOMIC_RELEASE);
    slot_ = -1;
  }
}

void* Thread::thread_main(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  t_current = t;
  t->register_self();
  if (t->flags_ & LOCK_DEBUG) set_lock_debugger(new LockDebugger());
  StartSync* sync = t->start_sync_;
  t->start_sync_ = nullptr;
  {
    std::lock_guard<std::mutex> g(sync->mu);
    sync->registered = true;
    sync->cv.notify_one();
  }
  // The thread leaves its slot when run() returns, and also when it ends
  // inside run() through pthread_exit() or cancellation, whose unwinding
  // runs this destructor.
  struct Leave {
    Thread* t;
    ~Leave() {
      t->unregister_self();
      t_current = nullptr;
      bool del = (t->flags_ & DELETE_ON_EXIT) != 0;
      t->running_.store(false, std::memory_order_release);
      if (del) delete t;
    }
  } leave{t};
  t->run();
  return nullptr;
}

int Thread::live_count() {
  std::lock_guard<std::mutex> g(g_table_lock);
  int n = 0;
  for (int i = 0; i < max_live_threads_; ++i) {
    if (all_threads_[i] != nullptr) ++n;
  }
  return n;
}

Thread* Thread::current_thread() { return t_current; }

void Thread::set_lock_debugger(LockDebugger* ld) {
  lock_debugger_.set(ld);  // deletes (and forgets) a previous one
  tl_lock_debugger_ = ld;
}

void Thread::yield() { sched_yield(); }

void Thread::spin_yield() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  sched_yield();
#endif
}

}  // namespace nubix
