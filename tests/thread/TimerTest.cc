// The timer service: due order, ties, cancel (with and without delete,
// also of a firing timer), self-rescheduling and self-deleting timers, the
// pending-timer assertion; and the Singleton template.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nubix/thread/Timer.h"
#include "nubix/util/Singleton.h"
#include "tests/support/Gate.h"

namespace nubix {
namespace {

// Firing order, written on the timer thread and read by the test.
class Journal {
 public:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back(s);
    cv_.notify_all();
  }
  // Waits (at most 10 s) until n entries exist.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

using test::Gate;

class NamedTimer : public Timer {
 public:
  NamedTimer(const char* name, Journal* j, cancel_flags_t f = NO_DELETE)
      : Timer(f), name_(name), journal_(j) {}
  void timeout(const timeval& now) override {
    pending_at_fire_ = pending();
    fired_tod_ = now;
    fired_thread_ = pthread_self();
    journal_->add(name_);
  }
  const char* name_;
  Journal* journal_;
  std::atomic<bool> pending_at_fire_{true};
  timeval fired_tod_{0, 0};
  pthread_t fired_thread_{};
};

// Holds the timer thread in timeout() until the gate opens.
class BlockingTimer : public Timer {
 public:
  BlockingTimer(Gate* entered, Gate* release, int reschedule_ms, cancel_flags_t f,
                std::atomic<int>* deleted)
      : Timer(f), entered_(entered), release_(release), reschedule_ms_(reschedule_ms),
        deleted_(deleted) {}
  ~BlockingTimer() override {
    if (deleted_ != nullptr) (*deleted_)++;
  }
  void timeout(const timeval&) override {
    entered_->open();
    release_->wait();
    if (reschedule_ms_ >= 0) system_for_test->schedule_in(reschedule_ms_, this);
  }
  static TimerSystem* system_for_test;
  Gate* entered_;
  Gate* release_;
  int reschedule_ms_;
  std::atomic<int>* deleted_;
};
TimerSystem* BlockingTimer::system_for_test = nullptr;

class TimerTest : public ::testing::Test {
 protected:
  TimerTest() { BlockingTimer::system_for_test = &ts_; }
  TimerSystem ts_;  // built first, destroyed after the test's timers
  Journal journal_;
};

TEST_F(TimerTest, FiresInDueOrderTiesInSchedulingOrder) {
  Gate entered, release;
  BlockingTimer blocker(&entered, &release, -1, Timer::NO_DELETE, nullptr);
  ts_.schedule_immediate(&blocker);
  entered.wait();  // the service thread is now busy; nothing else fires

  struct Case {
    const char* name;
    int ms;
  } cases[] = {{"d40", 40}, {"a10", 10}, {"c30", 30}, {"b10", 10},
               {"z0", 0},   {"c20", 20}, {"e10", 10}, {"y0", 0}};
  std::vector<std::unique_ptr<NamedTimer>> timers;
  for (const Case& c : cases) {
    timers.emplace_back(new NamedTimer(c.name, &journal_));
    ts_.schedule_in(c.ms, timers.back().get());
    EXPECT_TRUE(timers.back()->pending());
  }
  EXPECT_EQ(8u, ts_.num_pending());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  release.open();
  std::vector<std::string> got = journal_.wait_for(8);
  std::vector<std::string> want = {"z0", "y0", "a10", "b10", "e10", "c20", "c30", "d40"};
  EXPECT_EQ(want, got);
  for (auto& t : timers) {
    EXPECT_FALSE(t->pending_at_fire_.load()) << t->name_;
    EXPECT_FALSE(t->pending());
    EXPECT_FALSE(pthread_equal(t->fired_thread_, pthread_self()));
  }
  // Sequence numbers follow scheduling order.
  for (size_t i = 1; i < timers.size(); ++i) {
    EXPECT_LT(timers[i - 1]->seqno(), timers[i]->seqno());
  }
}

// Equal times of day are true ties: they fire in scheduling order, however
// the time of day and the monotonic clock move between the calls. Past
// times are due at once, before every future one.
TEST_F(TimerTest, ScheduleAtTiesFireInSchedulingOrder) {
  Gate entered, release;
  BlockingTimer blocker(&entered, &release, -1, Timer::NO_DELETE, nullptr);
  ts_.schedule_immediate(&blocker);
  entered.wait();

  timeval now;
  gettimeofday(&now, nullptr);
  auto at = [&now](int ms) {
    timeval tv = now;
    int64_t usec = static_cast<int64_t>(tv.tv_usec) + ms * 1000LL;
    tv.tv_sec += usec / 1000000;
    tv.tv_usec = usec % 1000000;
    if (tv.tv_usec < 0) {
      tv.tv_usec += 1000000;
      tv.tv_sec -= 1;
    }
    return tv;
  };
  struct Case {
    char group;  // timers of one group share one time of day
    int ms;      // relative to now; negative is in the past
  } cases[] = {{'f', 250}, {'p', -500}, {'n', 200}, {'q', -100}};
  const int kRounds = 40;  // each group gets kRounds timers, interleaved
  std::vector<std::unique_ptr<NamedTimer>> timers;
  std::vector<std::string> names;
  names.reserve(kRounds * (sizeof(cases) / sizeof(cases[0])));  // timers keep c_str()
  for (int r = 0; r < kRounds; ++r) {
    for (const Case& c : cases) {
      names.push_back(std::string(1, c.group) + std::to_string(r));
      timers.emplace_back(new NamedTimer(names.back().c_str(), &journal_));
      timeval when = at(c.ms);
      ts_.schedule_at(&when, timers.back().get());
    }
  }
  // The past ones fire first, all in scheduling order (past times mean
  // now); then the +200 ms group, then the +250 ms group. (Wide margins:
  // scheduling all of them may take long on a loaded machine.)
  std::vector<std::string> want;
  for (int r = 0; r < kRounds; ++r) {
    want.push_back("p" + std::to_string(r));
    want.push_back("q" + std::to_string(r));
  }
  for (char g : {'n', 'f'}) {
    for (int r = 0; r < kRounds; ++r) want.push_back(g + std::to_string(r));
  }
  release.open();
  EXPECT_EQ(want, journal_.wait_for(want.size()));
}

TEST_F(TimerTest, FiresNotBeforeItsTime) {
  NamedTimer t("t", &journal_);
  auto start = std::chrono::steady_clock::now();
  ts_.schedule_in(50, &t);
  timeval due = t.when();
  journal_.wait_for(1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_FALSE(t.pending());
  // The time of day handed to timeout() is not before the due time.
  EXPECT_TRUE(t.fired_tod_.tv_sec > due.tv_sec ||
              (t.fired_tod_.tv_sec == due.tv_sec && t.fired_tod_.tv_usec >= due.tv_usec));
}

TEST_F(TimerTest, ScheduleAtTimeOfDayAndRescheduleMoves) {
  NamedTimer early("early", &journal_), moved("moved", &journal_);
  timeval when;
  gettimeofday(&when, nullptr);
  when.tv_usec += 30000;
  if (when.tv_usec >= 1000000) {
    when.tv_usec -= 1000000;
    when.tv_sec += 1;
  }
  ts_.schedule_in(10000, &moved);
  ts_.schedule_at(&when, &early);
  EXPECT_EQ(when.tv_sec, early.when().tv_sec);
  EXPECT_EQ(when.tv_usec, early.when().tv_usec);
  ts_.schedule_in(60, &moved);  // moves the pending timer, not a second copy
  EXPECT_EQ(2u, ts_.num_pending());
  std::vector<std::string> got = journal_.wait_for(2);
  EXPECT_EQ((std::vector<std::string>{"early", "moved"}), got);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(2u, journal_.snapshot().size());
}

TEST_F(TimerTest, CancelStopsAPendingTimer) {
  NamedTimer t("cancelled", &journal_);
  EXPECT_FALSE(ts_.cancel(&t));  // never scheduled
  ts_.schedule_in(10000, &t);
  EXPECT_TRUE(t.cancel());
  EXPECT_FALSE(t.pending());
  EXPECT_TRUE(t.cancelled());
  EXPECT_FALSE(t.cancel());  // nothing left to cancel
  EXPECT_EQ(0u, ts_.num_pending());
  EXPECT_TRUE(journal_.snapshot().empty());
  // A cancelled timer can be scheduled again.
  ts_.schedule_in(0, &t);
  EXPECT_FALSE(t.cancelled());
  journal_.wait_for(1);
  EXPECT_EQ(1u, journal_.snapshot().size());
}

TEST_F(TimerTest, DeleteOnCancelDeletesTheTimer) {
  std::atomic<int> deleted(0);
  Gate entered, release;
  BlockingTimer* t = new BlockingTimer(&entered, &release, -1, Timer::DELETE_ON_CANCEL, &deleted);
  ts_.schedule_in(10000, t);
  EXPECT_TRUE(ts_.cancel(t));
  EXPECT_EQ(1, deleted.load());
}

TEST_F(TimerTest, CancelDuringTimeoutUndoesItsRescheduleAndDeletes) {
  std::atomic<int> deleted(0);
  Gate entered, release;
  // Reschedules itself at once from timeout(), like a periodic timer.
  BlockingTimer* t = new BlockingTimer(&entered, &release, 0, Timer::DELETE_ON_CANCEL, &deleted);
  ts_.schedule_immediate(t);
  entered.wait();
  // cancel() waits for timeout(): let it return a little later.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, deleted.load());  // still firing, not deleted yet
    release.open();
  });
  EXPECT_TRUE(ts_.cancel(t));
  // The deferred cancel is complete when cancel() returns.
  EXPECT_EQ(1, deleted.load());
  EXPECT_EQ(0u, ts_.num_pending());
  releaser.join();
}

// The owner cancels a timer from another thread while its timeout() runs
// and deletes it as soon as cancel() returns: timeout() must be over by
// then (under AddressSanitizer, a timeout() still running would write to
// freed memory).
class SlowTimer : public Timer {
 public:
  SlowTimer(Gate* entered, Gate* release) : Timer(NO_DELETE), entered_(entered), release_(release) {}
  void timeout(const timeval&) override {
    entered_->open();
    release_->wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finished_.store(true);
  }
  Gate* const entered_;
  Gate* const release_;
  std::atomic<bool> finished_{false};
};

TEST_F(TimerTest, CancelFromAnotherThreadWaitsForTheRunningTimeout) {
  for (int round = 0; round < 3; ++round) {
    Gate entered, release;
    SlowTimer* t = new SlowTimer(&entered, &release);
    ts_.schedule_immediate(t);
    entered.wait();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      release.open();
    });
    EXPECT_TRUE(t->cancel());
    EXPECT_TRUE(t->finished_.load()) << "cancel() returned while timeout() ran";
    EXPECT_FALSE(t->pending());
    delete t;
    releaser.join();
  }
}

// From its own timeout() a timer's cancel() cannot wait for itself: it
// returns at once and the cancel takes effect when timeout() returns.
class SelfCancellingTimer : public Timer {
 public:
  explicit SelfCancellingTimer(Gate* done) : Timer(NO_DELETE), done_(done) {}
  void timeout(const timeval&) override {
    result_ = cancel();
    done_->open();
  }
  Gate* const done_;
  bool result_ = false;
};

TEST_F(TimerTest, CancelFromItsOwnTimeoutReturnsAtOnce) {
  Gate done;
  SelfCancellingTimer t(&done);
  ts_.schedule_immediate(&t);
  done.wait();
  for (int i = 0; i < 1000 && !t.cancelled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(t.result_);
  EXPECT_TRUE(t.cancelled());
  EXPECT_FALSE(t.pending());
}

class PeriodicTimer : public Timer {
 public:
  PeriodicTimer(TimerSystem* ts, int period, int rounds)
      : Timer(NO_DELETE), ts_(ts), period_(period), rounds_(rounds) {}
  void timeout(const timeval&) override {
    fire_ns_.push_back(TimerSystem::monotonic_ns());
    if (static_cast<int>(fire_ns_.size()) < rounds_) {
      ts_->schedule_in(period_, this);
    } else {
      done_.open();
    }
  }
  TimerSystem* ts_;
  int period_;
  int rounds_;
  std::vector<int64_t> fire_ns_;
  Gate done_;
};

TEST_F(TimerTest, TimerReschedulesItselfFromTimeout) {
  PeriodicTimer p(&ts_, 10, 5);
  ts_.schedule_in(10, &p);
  p.done_.wait();
  ASSERT_EQ(5u, p.fire_ns_.size());
  for (size_t i = 1; i < p.fire_ns_.size(); ++i) {
    EXPECT_GE(p.fire_ns_[i] - p.fire_ns_[i - 1], 10 * 1000000LL);
  }
  EXPECT_FALSE(p.pending());
}

class SelfDeletingTimer : public Timer {
 public:
  SelfDeletingTimer(std::atomic<int>* deleted) : Timer(NO_DELETE), deleted_(deleted) {}
  ~SelfDeletingTimer() override { (*deleted_)++; }
  void timeout(const timeval&) override { delete this; }
  std::atomic<int>* deleted_;
};

TEST_F(TimerTest, TimerMayDeleteItselfInTimeout) {
  std::atomic<int> deleted(0);
  for (int i = 0; i < 10; ++i) ts_.schedule_in(i % 3, new SelfDeletingTimer(&deleted));
  for (int i = 0; i < 1000 && deleted.load() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(10, deleted.load());
}

TEST(TimerDeathTest, DestroyingAPendingTimerStops) {
  EXPECT_DEATH(
      {
        Journal j;
        NamedTimer t("pending", &j);
        t.schedule_in(100000);  // the process-wide service
      },
      "ASSERTION FAILED \\(pending_ == false\\) at thread/Timer.h:[0-9]+: can't delete a "
      "pending timer");
}

TEST(TimerSingletonTest, ScheduleInUsesTheProcessService) {
  Journal j;
  NamedTimer t("singleton", &j);
  t.schedule_in(5);
  EXPECT_EQ(1u, j.wait_for(1).size());
  EXPECT_FALSE(pthread_equal(t.fired_thread_, pthread_self()));
  EXPECT_EQ((Singleton<TimerSystem, true>::instance()), TimerSystem::instance());
}

struct Counted {
  static int made;
  Counted() { ++made; }
};
int Counted::made = 0;

struct Manual : public Singleton<Manual, false> {
  int id = 0;
};

TEST(SingletonTest, AutoCreatesOnceAndManualIsSetByTheProgram) {
  Counted* a = Singleton<Counted, true>::instance();
  Counted* b = Singleton<Counted, true>::instance();
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, Counted::made);

  EXPECT_EQ(nullptr, Manual::instance());
  Manual* m = Manual::create();
  EXPECT_EQ(m, Manual::instance());
  EXPECT_DEATH(Manual::set_instance(new Manual()), "ASSERTION FAILED \\(instance_ == nullptr\\)");
  Manual other;
  Manual::force_set_instance(&other);
  EXPECT_EQ(&other, Manual::instance());
  Manual::force_set_instance(nullptr);
  delete m;
}

}  // namespace
}  // namespace nubix
