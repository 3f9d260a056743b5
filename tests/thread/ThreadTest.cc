// Thread: start / join / detach, the all_threads_ table as threads come and
// go, current() / thread_id() / current_thread(), DELETE_ON_EXIT and
// LOCK_DEBUG.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "nubix/thread/LockDebugger.h"
#include "nubix/thread/Thread.h"
#include "tests/support/Gate.h"

namespace nubix {
namespace {

using Latch = test::Gate;

// The function checks every slot up to max_live_threads_ and returns the index holding t, or -1
// when t has no slot.
int slot_of(const Thread* t) {
  for (int i = 0; i < Thread::max_live_threads_; ++i) {
    // Read as the fatal-signal handler does, without the table's lock.
    if (__atomic_load_n(&Thread::all_threads_[i], __ATOMIC_ACQUIRE) == t) return i;
  }
  return -1;
}

// run() records, from inside the new thread, what current(), current_thread(), the table and
// lock_debugger() report. It then blocks on the latch, so the test can look at the thread while it
// is still running. The optional counter is raised by the destructor, which shows when
// DELETE_ON_EXIT has deleted the object.
class Waiter : public Thread {
 public:
  Waiter(Latch* release, int flags = CREATE_JOINABLE, std::atomic<int>* deleted = nullptr)
      : Thread("waiter", flags), release_(release), deleted_(deleted) {}
  ~Waiter() override {
    if (deleted_ != nullptr) (*deleted_)++;
  }
  void run() override {
    self_id_ = Thread::current();
    current_is_self_ = pthread_equal(Thread::current(), pthread_self()) != 0;
    current_thread_ = Thread::current_thread();
    in_table_ = slot_of(this) >= 0;
    had_debugger_ = Thread::lock_debugger() != nullptr;
    release_->wait();
  }
  Latch* release_;
  std::atomic<int>* deleted_;
  pthread_t self_id_{};
  Thread* current_thread_ = nullptr;
  bool in_table_ = false;
  bool current_is_self_ = false;
  bool had_debugger_ = false;
};

// The test's own thread is not a Thread object, so current_thread() returns null there. A started
// Waiter adds one to live_count() and holds a slot until join(). After join(), both the count and
// the table are back to where they started.
TEST(ThreadTest, RunsAndIsRegisteredWhileRunning) {
  int base = Thread::live_count();
  EXPECT_EQ(nullptr, Thread::current_thread());
  Latch release;
  Waiter w(&release);
  EXPECT_FALSE(w.started());
  ASSERT_EQ(0, w.start());
  // start() returned after the thread took its slot.
  EXPECT_TRUE(w.is_running());
  EXPECT_GE(slot_of(&w), 0);
  EXPECT_EQ(base + 1, Thread::live_count());
  EXPECT_FALSE(pthread_equal(w.thread_id(), Thread::current()));
  release.open();
  ASSERT_EQ(0, w.join());
  EXPECT_FALSE(w.is_running());
  EXPECT_TRUE(pthread_equal(w.thread_id(), w.self_id_));
  EXPECT_TRUE(w.current_is_self_);
  EXPECT_TRUE(pthread_equal(Thread::current(), pthread_self()));
  EXPECT_EQ(&w, w.current_thread_);
  EXPECT_TRUE(w.in_table_);
  EXPECT_FALSE(w.had_debugger_);
  EXPECT_EQ(-1, slot_of(&w));
  EXPECT_EQ(base, Thread::live_count());
}

// A thread given a callable runs it as a registered thread of its own,
// joinable or deleting itself at the end.
TEST(ThreadTest, CallableRunsAsARegisteredThread) {
  // A Thread built with a callable sees itself through current_thread() and holds a table slot
  // while the callable runs, just like a subclass that overrides run().
  int base = Thread::live_count();
  Thread* seen = nullptr;
  bool in_table = false;
  Thread t("callable", [&] {
    seen = Thread::current_thread();
    in_table = slot_of(seen) >= 0;
  });
  ASSERT_EQ(0, t.start());
  ASSERT_EQ(0, t.join());
  EXPECT_EQ(&t, seen);
  EXPECT_TRUE(in_table);

  Latch done;
  std::atomic<int> runs{0};
  Thread* self_deleting = new Thread("oneshot", [&] {
    runs++;
    done.open();
  }, Thread::DELETE_ON_EXIT);
  ASSERT_EQ(0, self_deleting->start());
  done.wait();
  EXPECT_EQ(1, runs.load());
  // It leaves the table (and deletes itself) after the callable returns.
  for (int i = 0; i < 5000 && Thread::live_count() != base; ++i) usleep(1000);
  EXPECT_EQ(base, Thread::live_count());
}

// Each round starts 64 threads. The test expects 64 distinct slots, none of them -1, and
// live_count() at base + 64, then back to base after the joins. Three rounds check that freed
// slots are handed out again cleanly.
TEST(ThreadTest, TableStaysExactAsManyThreadsComeAndGo) {
  int base = Thread::live_count();
  for (int round = 0; round < 3; ++round) {
    Latch release;
    std::vector<std::unique_ptr<Waiter>> ws;
    for (int i = 0; i < 64; ++i) {
      ws.emplace_back(new Waiter(&release));
      ASSERT_EQ(0, ws.back()->start());
    }
    EXPECT_EQ(base + 64, Thread::live_count());
    std::set<int> slots;
    for (auto& w : ws) slots.insert(slot_of(w.get()));
    EXPECT_EQ(64u, slots.size());
    EXPECT_EQ(0u, slots.count(-1));
    release.open();
    for (auto& w : ws) ASSERT_EQ(0, w->join());
    EXPECT_EQ(base, Thread::live_count());
  }
}

// With DELETE_ON_EXIT the thread deletes its own object after run(). The test never touches w
// after start() and only watches the destructor's counter.
TEST(ThreadTest, DeleteOnExitDeletesTheObject) {
  std::atomic<int> deleted(0);
  Latch release;
  Waiter* w = new Waiter(&release, Thread::DELETE_ON_EXIT, &deleted);
  ASSERT_EQ(0, w->start());
  release.open();
  for (int i = 0; i < 5000 && deleted.load() == 0; ++i) usleep(1000);
  EXPECT_EQ(1, deleted.load());
}

// w lives on the stack, so the test waits, for up to about 5 s, until is_running() turns false
// before w goes out of scope.
TEST(ThreadTest, DetachedThreadFinishesOnItsOwn) {
  Latch release;
  Waiter w(&release);
  int base = Thread::live_count();
  ASSERT_EQ(0, w.start());
  ASSERT_EQ(0, w.detach());
  release.open();
  for (int i = 0; i < 5000 && w.is_running(); ++i) usleep(1000);
  EXPECT_FALSE(w.is_running());
  EXPECT_EQ(base, Thread::live_count());
}

// A thread that ends inside run() through pthread_exit() leaves the table
// too (the fatal-signal handler must never meet a slot of a gone thread),
// and a DELETE_ON_EXIT object is still deleted.
class Exiter : public Thread {
 public:
  Exiter(int flags, std::atomic<int>* deleted) : Thread("exiter", flags), deleted_(deleted) {}
  ~Exiter() override {
    if (deleted_ != nullptr) (*deleted_)++;
  }
  // pthread_exit() ends the thread inside run(), so run() never returns normally. The thread must
  // still give up its slot and honour DELETE_ON_EXIT.
  void run() override { pthread_exit(nullptr); }
  std::atomic<int>* deleted_;
};

TEST(ThreadTest, PthreadExitFromRunLeavesTheTable) {
  int base = Thread::live_count();
  Exiter e(Thread::CREATE_JOINABLE, nullptr);
  ASSERT_EQ(0, e.start());
  ASSERT_EQ(0, e.join());
  EXPECT_FALSE(e.is_running());
  EXPECT_EQ(-1, slot_of(&e));
  EXPECT_EQ(base, Thread::live_count());

  std::atomic<int> deleted(0);
  Exiter* d = new Exiter(Thread::DELETE_ON_EXIT, &deleted);
  ASSERT_EQ(0, d->start());
  for (int i = 0; i < 5000 && deleted.load() == 0; ++i) usleep(1000);
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(base, Thread::live_count());
}

// The latch is opened before start(), so run() returns at once. Unlike the plain Waiter in the
// first test, which saw no debugger, LOCK_DEBUG makes lock_debugger() non-null inside the thread.
TEST(ThreadTest, LockDebugFlagInstallsADebugger) {
  Latch release;
  release.open();
  Waiter w(&release, Thread::CREATE_JOINABLE | Thread::LOCK_DEBUG);
  ASSERT_EQ(0, w.start());
  ASSERT_EQ(0, w.join());
  EXPECT_TRUE(w.had_debugger_);
}

}  // namespace
}  // namespace nubix
