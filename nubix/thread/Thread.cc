#include "nubix/thread/Thread.h"

#include <sched.h>

#include <mutex>

#include "nubix/debug/Assert.h"

namespace nubix {

Thread* Thread::all_threads_[Thread::max_live_threads_];

namespace {
std::mutex g_table_lock;
thread_local Thread* t_current = nullptr;
thread_local LockDebugger* t_lock_debugger = nullptr;
}  // namespace

Thread::Thread(const char* name, int flags)
    : name_(name), flags_(flags), thread_id_(), handle_(), slot_(-1), started_(false),
      running_(false), joined_or_detached_(false) {}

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
  int err = pthread_create(&handle_, &attr, &Thread::thread_main, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    started_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
  }
  return err;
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
      all_threads_[i] = this;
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
    all_threads_[slot_] = nullptr;
    slot_ = -1;
  }
}

void* Thread::thread_main(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  t_current = t;
  t->register_self();
  t->run();
  t->unregister_self();
  t_current = nullptr;
  bool del = (t->flags_ & DELETE_ON_EXIT) != 0;
  t->running_.store(false, std::memory_order_release);
  if (del) delete t;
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

LockDebugger* Thread::lock_debugger() { return t_lock_debugger; }
void Thread::set_lock_debugger(LockDebugger* ld) { t_lock_debugger = ld; }

void Thread::yield() { sched_yield(); }

void Thread::spin_yield() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  sched_yield();
#endif
}

}  // namespace nubix
