// The lock debugger: hold counts, entry order, its text, the checks and
// their "/lock" lines, and how SpinLock / Mutex feed it; TLS<T>.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "nubix/thread/LockDebugger.h"
#include "nubix/thread/Mutex.h"
#include "nubix/thread/SpinLock.h"
#include "nubix/thread/TLS.h"
#include "nubix/thread/Thread.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// What the test log gained since the fixture was built.
typedef test::LogWatch LogTail;

// Builds one bracketed entry as format() writes it: the lock's address, its hold count and the
// name given when it was locked, such as "[0x...: 2 C::hold]".
std::string entry(Lock* l, int count, const char* name) {
  char buf[128];
  snprintf(buf, sizeof(buf), "[%p: %d %s]", static_cast<void*>(l), count, name);
  return buf;
}

// With a buffer that is big enough, format() must return exactly the length it wrote.
std::string text_of(const LockDebugger& d) {
  char buf[512];
  int n = d.format(buf, sizeof(buf));
  EXPECT_EQ(static_cast<int>(strlen(buf)), n);
  return buf;
}

// Each test gets its own three spin locks, one class each, and an empty debugger.
class LockDebuggerTest : public ::testing::Test {
 protected:
  LockDebuggerTest() : a_("CLASS_A"), b_("CLASS_B"), c_("CLASS_C") {}
  SpinLock a_, b_, c_;
  LockDebugger d_;
};

// A second add of the same lock raises the count on its one record, and each remove lowers it; the
// record goes when the count reaches zero.
TEST_F(LockDebuggerTest, CountsHoldsPerLock) {
  d_.add_lock(&a_);
  d_.add_lock(&a_);
  ASSERT_EQ(1u, d_.locks_held().size());
  EXPECT_EQ(2, d_.locks_held()[0].count_);
  d_.remove_lock(&a_);
  ASSERT_EQ(1u, d_.locks_held().size());
  EXPECT_EQ(1, d_.locks_held()[0].count_);
  d_.remove_lock(&a_);
  EXPECT_TRUE(d_.locks_held().empty());
}

TEST_F(LockDebuggerTest, ReleaseKeepsOrderAndFormatShowsEntries) {
  // The locks are really taken so that the entries carry the names given here.
  a_.lock("A::hold");
  b_.lock("B::hold");
  c_.lock("C::hold");
  d_.add_lock(&a_);
  d_.add_lock(&b_);
  d_.add_lock(&c_);
  d_.add_lock(&c_);
  // Removing the middle record leaves the others in the order they were added.
  d_.remove_lock(&b_);
  ASSERT_EQ(2u, d_.locks_held().size());
  EXPECT_EQ(&a_, d_.locks_held()[0].lock());
  EXPECT_EQ(&c_, d_.locks_held()[1].lock());
  EXPECT_EQ(entry(&a_, 1, "A::hold") + " " + entry(&c_, 2, "C::hold"), text_of(d_));

  // Cut short: what fits is written, the full length is returned.
  std::string full = text_of(d_);
  // Ten bytes hold nine characters and the closing NUL; the return value is still the full length,
  // as with snprintf.
  char small[10];
  int n = d_.format(small, sizeof(small));
  EXPECT_EQ(static_cast<int>(full.size()), n);
  EXPECT_EQ(full.substr(0, sizeof(small) - 1), std::string(small));
  a_.unlock();
  b_.unlock();
  c_.unlock();
}

TEST_F(LockDebuggerTest, EmptyFormatIsEmpty) {
  // Even with no records, the buffer is overwritten with an empty string.
  char buf[8] = "junk";
  EXPECT_EQ(0, d_.format(buf, sizeof(buf)));
  EXPECT_STREQ("", buf);
}

TEST_F(LockDebuggerTest, CheckExactSetOfLocks) {
  LogTail tail;
  // With nothing recorded and nothing expected, check() passes and logs nothing.
  EXPECT_TRUE(d_.check());
  EXPECT_EQ("", tail.since());

  a_.lock("A::hold");
  b_.lock("B::hold");
  d_.add_lock(&a_);
  d_.add_lock(&b_);
  EXPECT_TRUE(d_.check(&a_, &b_));
  // The expected locks may be given in any order.
  EXPECT_TRUE(d_.check(&b_, &a_));
  // check_class passes when a recorded lock has that class.
  EXPECT_TRUE(d_.check_class("CLASS_B"));
  EXPECT_FALSE(d_.check_class("CLASS_C"));

  LogTail t1;
  EXPECT_FALSE(d_.check(&a_));
  std::string expect = "Holding 2 locks but expected 1. Lock vector: " + entry(&a_, 1, "A::hold") +
                       " " + entry(&b_, 1, "B::hold");
  EXPECT_NE(std::string::npos, t1.since().find(expect)) << t1.since();

  LogTail t2;
  EXPECT_FALSE(d_.check());
  EXPECT_NE(std::string::npos, t2.since().find("Holding 2 locks but expected 0. Lock vector: "))
      << t2.since();

  // A free lock among the expected ones names its class.
  LogTail t3;
  // c_ is free, so the failure report names its class.
  EXPECT_FALSE(d_.check(&a_, &b_, &c_));
  EXPECT_NE(std::string::npos,
            t3.since().find("Lock class=CLASS_C should be held, but instead is held by"))
      << t3.since();

  // The record is unchanged by failed checks.
  EXPECT_EQ(2u, d_.locks_held().size());
  b_.unlock();
  a_.unlock();
}

TEST_F(LockDebuggerTest, SameLockTwiceCountsOnce) {
  a_.lock("A::hold");
  a_.lock("A::again");
  d_.add_lock(&a_);
  d_.add_lock(&a_);
  LogTail tail;
  // Two records are expected, but the same lock added twice is one record with count 2.
  EXPECT_FALSE(d_.check(&a_, &a_));
  EXPECT_NE(std::string::npos, tail.since().find("Holding 1 locks but expected 2."))
      << tail.since();
  EXPECT_TRUE(d_.check(&a_));
  a_.unlock();
  a_.unlock();
}

TEST_F(LockDebuggerTest, LockHeldByAnotherThreadFailsWithItsHolder) {
  // stage first makes this thread wait until the other thread holds a_, then keeps a_ held until
  // the check is done.
  std::atomic<int> stage(0);
  std::thread other([&] {
    a_.lock("Other::run");
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    a_.unlock();
  });
  while (stage.load() != 1) std::this_thread::yield();
  // The debugger has a_ on record, but this thread does not hold it, so the check fails and names
  // the holder's lock name.
  d_.add_lock(&a_);  // recorded here but not held by this thread
  LogTail tail;
  EXPECT_FALSE(d_.check(&a_));
  EXPECT_NE(std::string::npos,
            tail.since().find("Lock class=CLASS_A should be held, but instead is held by "
                              "Other::run in a different thread."))
      << tail.since();
  stage = 2;
  other.join();
  // The record is taken out so the fixture's debugger ends empty.
  d_.remove_lock(&a_);
}

TEST_F(LockDebuggerTest, HeldButNotRecordedFails) {
  a_.lock("A::hold");
  // The lock is held, but the debugger has no record of it, so the check fails.
  EXPECT_FALSE(d_.check(&a_));
  a_.unlock();
}

TEST_F(LockDebuggerTest, RemovingUnknownLockStops) {
  // remove_lock asserts that the lock is on record; the regular expression escapes the parentheses
  // of that assertion text.
  EXPECT_DEATH(d_.remove_lock(&a_), "ASSERTION FAILED \\(i != locks_held_.end\\(\\)\\)");
}

// SpinLock and Mutex report to the calling thread's installed debugger.
TEST(LockDebuggerFeedTest, LocksFeedTheThreadsDebugger) {
  // A new thread starts with no debugger installed, and installing one there leaves the main
  // thread as it was.
  std::thread t([] {
    ASSERT_EQ(nullptr, Thread::lock_debugger());
    LockDebugger* d = new LockDebugger();
    Thread::set_lock_debugger(d);
    ASSERT_EQ(d, Thread::lock_debugger());
    SpinLock s("GENERIC");
    // The recursive mutex taken twice gives one record with count 2, and that record comes first
    // because m was locked before s.
    Mutex m("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC");
    {
      ScopeLock l1(&m, "Feed::outer");
      ScopeLock l2(&s, "Feed::spin");
      ScopeLock l3(&m, "Feed::inner");
      EXPECT_TRUE(d->check(&m, &s));
      ASSERT_EQ(2u, d->locks_held().size());
      EXPECT_EQ(&m, d->locks_held()[0].lock());
      EXPECT_EQ(2, d->locks_held()[0].count_);
      EXPECT_EQ(1, d->locks_held()[1].count_);
      // Releasing the spin lock early takes it off the record while m stays on it.
      l2.unlock();
      EXPECT_TRUE(d->check(&m));
      // A try_lock that succeeds returns 0 and is recorded in the same way as lock().
      EXPECT_EQ(0, s.try_lock("Feed::try"));
      EXPECT_TRUE(d->check(&m, &s));
      s.unlock();
    }
    EXPECT_TRUE(d->check());
    // Removing it deletes it; later locks are not recorded anywhere.
    Thread::set_lock_debugger(nullptr);
    EXPECT_EQ(nullptr, Thread::lock_debugger());
    // With no debugger installed, taking a lock still works.
    ScopeLock l(&s, "Feed::after");
  });
  t.join();
}

// Counts constructions and destructions to show per-thread ownership.
struct Tracked {
  // live rises on each construction and falls on each destruction, so it counts the objects that
  // still exist.
  static std::atomic<int> live;
  Tracked() { live++; }
  ~Tracked() { live--; }
  int value = 0;
};
std::atomic<int> Tracked::live(0);

TEST(TLSTest, EachThreadHasItsOwnObjectDeletedAtExit) {
  EXPECT_EQ(nullptr, TLS<Tracked>::get());
  Tracked* mine = new Tracked();
  mine->value = 1;
  // The main thread's object stays in place until it is set to nullptr at the end of the test.
  TLS<Tracked>::set(mine);
  std::thread t([] {
    // A new thread starts with no object, whatever the main thread has set.
    EXPECT_EQ(nullptr, TLS<Tracked>::get());
    TLS<Tracked>::set(new Tracked());
    TLS<Tracked>::get()->value = 2;
    TLS<Tracked>::set(new Tracked());  // the first one is deleted
    EXPECT_EQ(0, TLS<Tracked>::get()->value);
    EXPECT_EQ(2, Tracked::live.load());  // main's + this thread's current
  });
  t.join();
  // The thread's object went with the thread.
  EXPECT_EQ(1, Tracked::live.load());
  // The main thread's own object is still the one it set, with value 1.
  EXPECT_EQ(1, TLS<Tracked>::get()->value);
  // Setting nullptr deletes the object that was set, which brings live back to 0.
  TLS<Tracked>::set(nullptr);
  EXPECT_EQ(0, Tracked::live.load());
}

}  // namespace
}  // namespace nubix
