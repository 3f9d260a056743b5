// Locks: holder bookkeeping, recursion and scope counts, ScopeLock, NoLock,
// mutual exclusion under contention, and the atomic counter operations.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nubix/thread/Atomic.h"
#include "nubix/thread/Lock.h"
#include "nubix/thread/Mutex.h"
#include "nubix/thread/NoLock.h"
#include "nubix/thread/SpinLock.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// Both real locks, built as their users build them.
template <typename L>
L* make_lock();
// The SpinLock gets only a class name. The Mutex gets a log path, TYPE_RECURSIVE, quiet=false and
// the same class, so both report "GENERIC" from lock_class(). TYPE_RECURSIVE is needed because the
// typed tests take the lock twice from one thread.
template <>
SpinLock* make_lock<SpinLock>() {
  return new SpinLock("GENERIC");
}
template <>
Mutex* make_lock<Mutex>() {
  return new Mutex("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC");
}

// Each test gets a fresh lock of type L, owned by the unique_ptr. TYPED_TEST_SUITE runs every
// TYPED_TEST once for SpinLock and once for Mutex. The tests work through a Lock* so that they
// check only the base-class interface.
template <typename L>
class RealLockTest : public ::testing::Test {
 protected:
  RealLockTest() : lock_(make_lock<L>()) {}
  std::unique_ptr<L> lock_;
};
typedef ::testing::Types<SpinLock, Mutex> RealLocks;
TYPED_TEST_SUITE(RealLockTest, RealLocks);

TYPED_TEST(RealLockTest, FreshLockHasNoHolder) {
  Lock* l = this->lock_.get();
  EXPECT_FALSE(l->is_locked());
  EXPECT_FALSE(l->is_locked_by_me());
  EXPECT_EQ(nullptr, l->lock_holder_name());
  EXPECT_STREQ("GENERIC", l->lock_class());
  EXPECT_EQ(0, l->scope_lock_count());
}

// lock_count() counts holds and scope_lock_count() counts live ScopeLocks. Each inner scope adds
// one to both, and each scope exit removes one, so the outer scope's exit brings both back to 0.
TYPED_TEST(RealLockTest, NestedScopeLocksCountHoldsAndScopes) {
  Lock* l = this->lock_.get();
  {
    ScopeLock outer(l, "Test::outer");
    EXPECT_TRUE(l->is_locked_by_me());
    EXPECT_EQ(1u, l->lock_count());
    EXPECT_EQ(1, l->scope_lock_count());
    {
      ScopeLock inner(l, "Test::inner");
      EXPECT_EQ(2u, l->lock_count());
      EXPECT_EQ(2, l->scope_lock_count());
      // The first acquisition names the holder.
      EXPECT_STREQ("Test::outer", l->lock_holder_name());
    }
    EXPECT_EQ(1u, l->lock_count());
    EXPECT_EQ(1, l->scope_lock_count());
    EXPECT_TRUE(l->is_locked_by_me());
  }
  EXPECT_EQ(0u, l->lock_count());
  EXPECT_EQ(0, l->scope_lock_count());
  EXPECT_FALSE(l->is_locked());
  // A free lock is not held by the thread that held it last.
  EXPECT_FALSE(l->is_locked_by_me());
}

// One manual hold plus one ScopeLock gives a count of 2. s.unlock() releases only the ScopeLock's
// own hold and empties it, so lock() returns nullptr. After that, a second unlock() and the
// destructor release nothing, and the manual hold must still be released by hand.
TYPED_TEST(RealLockTest, EarlyScopeUnlockReleasesOnce) {
  Lock* l = this->lock_.get();
  ASSERT_EQ(0, l->lock("Test::manual"));
  {
    ScopeLock s(l, "Test::scope");
    EXPECT_EQ(2u, l->lock_count());
    s.unlock();
    EXPECT_EQ(1u, l->lock_count());
    EXPECT_EQ(0, l->scope_lock_count());
    EXPECT_EQ(nullptr, s.lock());
    s.unlock();  // an empty holder does nothing
    EXPECT_EQ(1u, l->lock_count());
  }
  // The destructor released nothing more.
  EXPECT_TRUE(l->is_locked_by_me());
  EXPECT_EQ(0, l->unlock());
  EXPECT_FALSE(l->is_locked());
}

// A default-built ScopeLock holds nothing until set_lock(), which acquires and names the holder.
// The destructor then releases as if the lock had been given to the constructor.
TYPED_TEST(RealLockTest, EmptyScopeLockThenSetLock) {
  Lock* l = this->lock_.get();
  {
    ScopeLock s;
    EXPECT_FALSE(l->is_locked());
    s.set_lock(l, "Test::set_lock");
    EXPECT_TRUE(l->is_locked_by_me());
    EXPECT_EQ(1, l->scope_lock_count());
  }
  EXPECT_FALSE(l->is_locked());
}

// ScopeLock also accepts a const Lock*, so code that only has a const pointer can still hold the
// lock for a scope.
TYPED_TEST(RealLockTest, ConstScopeLockAcquires) {
  const Lock* cl = this->lock_.get();
  ScopeLock s(cl, "Test::const_method");
  EXPECT_TRUE(cl->is_locked_by_me());
}

// The atomic stage steps the two threads in order. The holder locks and sets 1, the main thread
// checks from outside and sets 2, and the holder unlocks and sets 3. Each check therefore runs
// while the lock is in the state it expects.
TYPED_TEST(RealLockTest, HolderSeenFromOtherThreadAndTryLockFails) {
  Lock* l = this->lock_.get();
  std::atomic<int> stage(0);
  std::thread holder([&] {
    ASSERT_EQ(0, l->lock("Holder::run"));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    l->unlock();
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_TRUE(l->is_locked());
  EXPECT_FALSE(l->is_locked_by_me());
  EXPECT_STREQ("Holder::run", l->lock_holder_name());
  // try_lock() on a lock held by another thread returns nonzero at once. It neither blocks nor
  // takes over the holder name.
  EXPECT_NE(0, l->try_lock("Main::try"));
  EXPECT_FALSE(l->is_locked_by_me());
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  holder.join();
  ASSERT_EQ(0, l->try_lock("Main::try"));
  EXPECT_TRUE(l->is_locked_by_me());
  EXPECT_STREQ("Main::try", l->lock_holder_name());
  // try_lock by the holder counts as one more hold.
  ASSERT_EQ(0, l->try_lock("Main::again"));
  EXPECT_EQ(2u, l->lock_count());
  l->unlock();
  l->unlock();
  EXPECT_FALSE(l->is_locked());
}

// Four threads each take the lock 20000 times and bump a plain counter and flag. If two threads
// were ever inside at once, an increment could be lost or the flag could be seen as set. The
// expected result is 4 × 20000 = 80000 with no overlaps.
TYPED_TEST(RealLockTest, MutualExclusionUnderContention) {
  Lock* l = this->lock_.get();
  const int kThreads = 4;
  const int kIters = 20000;
  long counter = 0;  // plain: the lock is what keeps it exact
  bool inside = false;
  std::atomic<int> overlaps(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        ScopeLock s(l, "Test::contend");
        if (inside) overlaps++;
        inside = true;
        ++counter;
        inside = false;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(static_cast<long>(kThreads) * kIters, counter);
  EXPECT_EQ(0, overlaps.load());
  EXPECT_FALSE(l->is_locked());
}

// EXPECT_DEATH runs the unlock in a child process. Unlocking a lock nobody holds must end that
// process with this message.
TYPED_TEST(RealLockTest, UnlockByNonHolderStops) {
  Lock* l = this->lock_.get();
  EXPECT_DEATH(l->unlock(), "unlocked by a thread that does not hold it");
}

// The four-argument form and the plain one-argument form.
TEST(MutexTest, NonRecursiveRelockStopsInsteadOfDeadlocking) {
  // This case covers both a quiet TYPE_FAST mutex and the one-argument Mutex. For both, a relock
  // by the holder fails instead of counting another hold: try_lock returns nonzero with the count
  // left at 1, and lock() ends the process.
  std::unique_ptr<Mutex> locks[] = {
      std::unique_ptr<Mutex>(new Mutex("/test/mutex", Mutex::TYPE_FAST, true, "GENERIC")),
      std::unique_ptr<Mutex>(new Mutex("/test/mutex")),
  };
  for (auto& m : locks) {
    ASSERT_EQ(0, m->lock("Test::first"));
    EXPECT_NE(0, m->try_lock("Test::second"));
    EXPECT_EQ(1u, m->lock_count());
    // The death happens in a forked child, so the parent still holds the lock exactly once and
    // must release it before the next mutex.
    EXPECT_DEATH(m->lock("Test::second"), "takes a non-recursive lock it already holds");
    m->unlock();
  }
  // A default-built Mutex uses "/lock" as its log path and TYPE_ERRORCHECK as its type.
  Mutex plain;
  EXPECT_STREQ("/lock", plain.logpath());
  EXPECT_EQ(Mutex::TYPE_ERRORCHECK, plain.type());
}

// A Mutex keeps the log path it is given exactly as given. A SpinLock built with only a class name
// falls back to "/lock" and reports "Lock" as its classname.
TEST(MutexTest, LogPathIsTheGivenBase) {
  Mutex m("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC");
  EXPECT_STREQ("/st/filebacked/lock", m.logpath());
  SpinLock s("GENERIC");
  EXPECT_STREQ("/lock", s.logpath());
  EXPECT_STREQ("Lock", s.classname());
}

// A Mutex built not quiet logs each outermost hold, its acquisition and its
// release, when a rule enables LOG_DEBUG for its path or for the class
// "Lock"; rules that enable other paths only, or a quiet Mutex, log nothing.
TEST(MutexTest, LogsHoldsWhenItsPathOrClassEnablesDebug) {
  // Each case is a rules text, the quiet flag, and whether the lock and unlock lines are expected.
  // For example, "* info\nLock debug\n" logs through the class name "Lock". With "*
  // debug\n/st/filebacked info\n", the path rule at info means nothing is expected.
  struct Case {
    const char* rules;
    bool quiet;
    bool logged;
  } cases[] = {
      {"* debug\n", false, true},
      {"* debug\n", true, false},
      {"* info\n", false, false},
      {"* info\n/st/filebacked debug\n", false, true},
      {"* info\n/nubix/io debug\n", false, false},
      {"* info\nLock debug\n", false, true},
      {"* debug\n/st/filebacked info\n", false, false},
  };
  test::TempDir dir;
  const std::string rules = dir.file("rules");
  // Each case rewrites the rules file and parses it before building its mutex. The LogWatch only
  // sees lines written after it is created, so no case counts another case's lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + (c.quiet ? " (quiet)" : ""));
    ASSERT_TRUE(test::write_file(rules, c.rules));
    ASSERT_EQ(0, Log::instance()->parse_debug_file(rules.c_str()));
    test::LogWatch log;
    Mutex m("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, c.quiet, "GENERIC");
    // Two nested holds are taken. Only the outermost acquisition and the final release may log, so
    // "Test::inner" must never appear and the inner unlock logs no "unlocked".
    ASSERT_EQ(0, m.lock("Test::outer"));
    ASSERT_EQ(0, m.lock("Test::inner"));
    m.unlock();
    EXPECT_EQ(0, log.count("unlocked"));
    m.unlock();
    const int n = c.logged ? 1 : 0;
    EXPECT_EQ(n, log.count("/st/filebacked/lock debug: locked by Test::outer"));
    EXPECT_EQ(n, log.count("/st/filebacked/lock debug: unlocked (last holder Test::outer)"));
    EXPECT_EQ(0, log.count("Test::inner"));
  }
  // Back to the test main's setting: no rules, debug everywhere.
  EXPECT_EQ(0, Log::instance()->parse_debug_file(""));
}

// On a NoLock, lock, try_lock and unlock return 0 and the holder queries report nothing held. A
// ScopeLock on it still raises scope_lock_count() to 1 and drops it back to 0.
TEST(NoLockTest, DoesNothing) {
  NoLock n;
  EXPECT_EQ(0, n.lock("Test::nolock"));
  EXPECT_FALSE(n.is_locked());
  EXPECT_FALSE(n.is_locked_by_me());
  EXPECT_EQ(nullptr, n.lock_holder_name());
  EXPECT_EQ(0, n.try_lock("Test::nolock"));
  EXPECT_EQ(0, n.unlock());
  {
    ScopeLock s(&n, "Test::scope");
    EXPECT_EQ(1, n.scope_lock_count());
    EXPECT_FALSE(n.is_locked());
  }
  EXPECT_EQ(0, n.scope_lock_count());
}

// A lock whose lock() fails, to show that ScopeLock insists on success.
class FailingLock : public Lock {
 public:
  // Both lock() and try_lock() return -1, so any ScopeLock built on this lock meets a failed
  // acquisition.
  FailingLock() : Lock("FAILING") {}
  int lock(const char*) override { return -1; }
  int unlock() override { return 0; }
  int try_lock(const char*) override { return -1; }
};

// The message patterns are regexes, which is why the parentheses are escaped. The two cases are a
// null lock and a lock() returning nonzero, and each ends the process in ScopeLock's constructor.
TEST(ScopeLockDeathTest, NullLockAndFailedLockStop) {
  EXPECT_DEATH({ ScopeLock s(static_cast<Lock*>(nullptr), "Test::null"); },
               "ASSERTION FAILED \\(lock_ != NULL\\)");
  FailingLock f;
  EXPECT_DEATH({ ScopeLock s(&f, "Test::failing"); }, "ASSERTION FAILED \\(ret == 0\\)");
}

// atomic_decr_test() returns true only when its own decrement reaches 0. Tracing the cases: 1
// becomes 0 and returns true; 2 becomes 1 and returns false; 0x80000000 becomes 0x7fffffff and
// returns false despite the top bit.
TEST(AtomicTest, DecrTestReportsZeroFromTheDecrement) {
  struct Case {
    u_int32_t start;
    bool zero;
    u_int32_t after;
  } cases[] = {{1, true, 0}, {2, false, 1}, {0x80000000u, false, 0x7fffffffu}};
  for (const Case& c : cases) {
    atomic_t a(c.start);
    EXPECT_EQ(c.zero, atomic_decr_test(&a)) << c.start;
    EXPECT_EQ(c.after, a.value) << c.start;
  }
  atomic_t z(0);
  EXPECT_EQ(0u, z.value);
  atomic_incr(&z);
  atomic_incr(&z);
  EXPECT_EQ(2u, z.value);
}

// Each round builds the count up to 4 × 5000 = 20000 by increments. Four threads then each
// decrement 5000 times, so exactly one of the 20000 decrements may see zero and the count ends at
// 0. Twenty rounds are run to repeat the race.
TEST(AtomicTest, ExactlyOneConcurrentDecrementerSeesZero) {
  const int kThreads = 4;
  const int kPerThread = 5000;
  for (int round = 0; round < 20; ++round) {
    atomic_t count(0);
    for (int i = 0; i < kThreads * kPerThread; ++i) atomic_incr(&count);
    std::atomic<int> zeros(0);
    std::atomic<bool> go(false);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        // Each thread busy-waits here, so all four start decrementing at nearly the same moment
        // once go is set.
        while (!go.load()) {
        }
        for (int i = 0; i < kPerThread; ++i) {
          if (atomic_decr_test(&count)) zeros++;
        }
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    ASSERT_EQ(1, zeros.load()) << "round " << round;
    ASSERT_EQ(0u, atomic_read(&count));
  }
}

// Four threads make 25000 increments each. Any lost update would leave the count below 4 × 25000 =
// 100000.
TEST(AtomicTest, ConcurrentIncrementsAreNotLost) {
  atomic_t count(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25000; ++i) atomic_incr(&count);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(100000u, atomic_read(&count));
}

}  // namespace
}  // namespace nubix
