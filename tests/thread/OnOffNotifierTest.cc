// OnOffNotifier with real threads and its pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "nubix/thread/Mutex.h"
#include "nubix/thread/OnOffNotifier.h"
#include "nubix/thread/SpinLock.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool readable(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

std::string log_text() { return test::LogWatch::all(); }

TEST(OnOffNotifierTest, LevelFollowsSignalAndClear) {
  OnOffNotifier n("/test/onoff");
  EXPECT_FALSE(n.active());
  EXPECT_FALSE(readable(n.read_fd()));
  n.clear();  // inactive: reads nothing, does not block
  EXPECT_FALSE(n.active());

  n.signal();
  EXPECT_TRUE(readable(n.read_fd()));
  n.signal();  // no second byte
  EXPECT_TRUE(n.active());
  n.clear();
  EXPECT_FALSE(n.active());
  EXPECT_FALSE(readable(n.read_fd()));  // the pipe is empty again
}

TEST(OnOffNotifierTest, LogPaths) {
  OnOffNotifier a(nullptr, true);
  EXPECT_STREQ("/notifier", a.logpath());
  OnOffNotifier b("/net/x", true);
  EXPECT_STREQ("/net/x/notifier", b.logpath());
  EXPECT_STREQ("OnOffNotifier", b.classname());
}

TEST(OnOffNotifierTest, WaitOnAnActiveNotifierKeepsTheLock) {
  OnOffNotifier n("/test/onoff");
  Mutex m("/test/onoff/mutex", Mutex::TYPE_FAST, true, "GENERIC");
  n.signal();
  m.lock("test");
  long long t0 = mono_ms();
  EXPECT_TRUE(n.wait(&m, 10000));
  EXPECT_LT(mono_ms() - t0, 5000);
  EXPECT_TRUE(m.is_locked_by_me());
  EXPECT_TRUE(n.active());  // wait does not clear
  m.unlock();
}

TEST(OnOffNotifierTest, TimeoutReleasesTheLockWhileBlocked) {
  OnOffNotifier n("/test/onoff");
  SpinLock lock;
  std::atomic<bool> taken(false);
  lock.lock("test");
  std::thread other([&] {
    // Only possible while the waiter has given the lock up.
    lock.lock("other");
    taken = true;
    lock.unlock();
  });
  long long t0 = mono_ms();
  EXPECT_FALSE(n.wait(&lock, 100));
  EXPECT_GE(mono_ms() - t0, 99);
  EXPECT_TRUE(lock.is_locked_by_me());
  lock.unlock();
  other.join();
  EXPECT_TRUE(taken);
  std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("/test/onoff/notifier debug: wait() on inactive notifier"));
  EXPECT_NE(std::string::npos, log.find("/test/onoff/notifier debug: wait() timeout"));
}

// The caller's lock is free while wait() blocks: another thread takes it and
// signals under it, the condition-variable pattern wait() is made for. Were
// the lock kept, the signal could not come and wait() would time out.
TEST(OnOffNotifierTest, SignalUnderTheWaitersLock) {
  OnOffNotifier n(nullptr, true);
  SpinLock lock;
  std::atomic<bool> returned(false);
  std::atomic<bool> signalled(false);
  lock.lock("test");
  std::thread other([&] {
    while (!returned.load()) {
      if (lock.try_lock("other") == 0) {
        n.signal();
        signalled = true;
        lock.unlock();
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(n.wait(&lock, 10000));
  returned = true;
  EXPECT_TRUE(lock.is_locked_by_me());  // taken back before returning
  lock.unlock();
  other.join();
  EXPECT_TRUE(signalled);
}

TEST(OnOffNotifierTest, SignalFromAnotherThreadWakesTheWaiter) {
  OnOffNotifier n(nullptr, true);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    n.signal();
  });
  EXPECT_TRUE(n.wait(nullptr, 10000));
  t.join();
  EXPECT_TRUE(n.active());
  long long t0 = mono_ms();
  EXPECT_TRUE(n.wait(nullptr, 10000));  // still active: at once
  EXPECT_LT(mono_ms() - t0, 5000);
}

// Many signal / clear rounds racing a waiter: every wait that starts after
// a signal which is not cleared returns true, and the pipe invariant holds.
TEST(OnOffNotifierTest, NoWakeUpIsLost) {
  OnOffNotifier n(nullptr, true);
  std::atomic<int> round(0);
  std::atomic<int> acked(0);
  const int kRounds = 300;
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() <= i) std::this_thread::yield();
      EXPECT_TRUE(n.wait(nullptr, 10000)) << i;
      acked.store(i + 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    n.signal();
    round.store(i + 1);
    while (acked.load() <= i) std::this_thread::yield();
    n.clear();
    EXPECT_FALSE(readable(n.read_fd()));
  }
  waiter.join();
}

TEST(OnOffNotifierTest, Logging) {
  int rfd, wfd;
  {
    OnOffNotifier n("/test/onofflog");
    rfd = n.read_fd();
    wfd = rfd + 1;
    n.signal();
    EXPECT_TRUE(n.wait(nullptr, 0));
  }
  std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("/test/onofflog/notifier debug: created pipe, fds: " +
                                        std::to_string(rfd) + " " + std::to_string(wfd)));
  EXPECT_NE(std::string::npos,
            log.find("/test/onofflog/notifier debug: wait() on active notifier"));
  EXPECT_NE(std::string::npos,
            log.find("/test/onofflog/notifier debug: OnOffNotifier shutting down (closing fds " +
                     std::to_string(rfd) + " " + std::to_string(wfd) + ")"));
  {
    OnOffNotifier q("/test/onoffquiet", true);
    q.signal();
    q.wait(nullptr, 0);
  }
  EXPECT_EQ(std::string::npos, log_text().find("/test/onoffquiet"));
}

TEST(OnOffNotifierDeathTest, SecondWaiterPanics) {
  EXPECT_DEATH(
      {
        OnOffNotifier n(nullptr, true);
        std::thread first([&] { n.wait(nullptr, -1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n.wait(nullptr, -1);
      },
      "OnOffNotifier doesn't support multiple waiting threads");
}

// Runs in a child: uses up every descriptor, then builds a notifier.
void notifier_without_descriptors() {
  { OnOffNotifier warm(nullptr, true); }  // sanitizer type checks need a descriptor once
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = 32;
  setrlimit(RLIMIT_NOFILE, &rl);
  while (dup(0) >= 0) {
  }
  OnOffNotifier n(nullptr, true);
}

TEST(OnOffNotifierDeathTest, NoPipe) {
  EXPECT_DEATH(notifier_without_descriptors(), "PANIC at .*: can't create pipe for notifier");
}

}  // namespace
}  // namespace nubix
