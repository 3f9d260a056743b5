// The rate estimator: the smoothing arithmetic on samples at chosen times,
// and a run on the real timer service against a counter that grows with
// the clock.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "nubix/util/RateEstimator.h"

namespace nubix {
namespace {

const int kHour = 3600 * 1000;

timeval at(long sec, long usec = 0) {
  timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  return tv;
}

// An estimator whose timer is far away, fed samples by hand; cancel()
// deletes it.
struct Manual {
  int counter = 0;
  RateEstimator* est;
  explicit Manual(double weight) : est(new RateEstimator(&counter, kHour, weight)) {}
  ~Manual() { EXPECT_TRUE(est->cancel()); }
  void sample(long sec, long usec = 0) { est->timeout(at(sec, usec)); }
};

TEST(RateEstimatorTest, WeightOneTakesEachNewRate) {
  Manual m(1.0);
  EXPECT_TRUE(m.est->pending());
  m.counter = 5000;
  m.sample(100);  // baseline only
  EXPECT_EQ(0.0, m.est->rate());
  m.counter += 1000;
  m.sample(101);
  EXPECT_DOUBLE_EQ(1000.0, m.est->rate());
  m.counter += 300;
  m.sample(101, 500000);  // half a second
  EXPECT_DOUBLE_EQ(600.0, m.est->rate());
  m.sample(102, 500000);  // no change: down to 0 at once
  EXPECT_DOUBLE_EQ(0.0, m.est->rate());
  EXPECT_TRUE(m.est->pending());  // each sample schedules the next
}

TEST(RateEstimatorTest, WeightHalfApproachesTheRate) {
  Manual m(0.5);
  m.sample(10);
  const double expect[] = {500, 750, 875, 937.5};
  for (int i = 0; i < 4; ++i) {
    m.counter += 1000;
    m.sample(11 + i);
    EXPECT_DOUBLE_EQ(expect[i], m.est->rate()) << i;
  }
  m.sample(15);  // unchanged counter: decays
  EXPECT_DOUBLE_EQ(468.75, m.est->rate());
}

TEST(RateEstimatorTest, OddSamples) {
  Manual m(1.0);
  m.sample(10);
  m.counter = 100;
  m.sample(10);  // same time stamp: skipped, the change is kept for later
  EXPECT_EQ(0.0, m.est->rate());
  m.sample(11);
  EXPECT_DOUBLE_EQ(100.0, m.est->rate());
  m.counter = 200;
  m.sample(5);  // clock stepped back: new baseline, rate kept
  EXPECT_DOUBLE_EQ(100.0, m.est->rate());
  m.counter = 250;
  m.sample(6);
  EXPECT_DOUBLE_EQ(50.0, m.est->rate());
  m.counter = INT_MAX - 9;
  m.sample(7);
  m.counter = INT_MIN + 10;  // wrapped: 20 more
  m.sample(8);
  EXPECT_DOUBLE_EQ(20.0, m.est->rate());
}

// A counter of 10 per millisecond of real time, updated by its own thread.
class ClockCounter {
 public:
  ClockCounter() : start_(std::chrono::steady_clock::now()), thread_([this] { run(); }) {}
  ~ClockCounter() {
    stop_.store(true);
    thread_.join();
  }
  int* var() { return &value_; }

 private:
  void run() {
    while (!stop_.load()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start_).count();
      __atomic_store_n(&value_, static_cast<int>(ms * 10), __ATOMIC_RELAXED);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  int value_ = 0;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

TEST(RateEstimatorTest, SamplesOnTheTimerService) {
  for (double weight : {1.0, 0.5}) {
    ClockCounter counter;
    RateEstimator* est = new RateEstimator(counter.var(), 200, weight);
    EXPECT_EQ(0.0, est->rate());  // nothing before the second sample
    // Six samples: with weight 0.5 the start from 0 has faded to 3%. Long
    // intervals keep a stalled counter thread from skewing a sample much.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    double r = est->rate();
    EXPECT_TRUE(est->cancel());  // deletes it
    // Wide bounds: a counter thread starved on a loaded machine lags, but a
    // wrong unit or interval is off by far more.
    EXPECT_GT(r, 10000 * 0.4) << weight;
    EXPECT_LT(r, 10000 * 1.6) << weight;
  }
}

}  // namespace
}  // namespace nubix
