// The timer service: schedule 100,000 timers from one thread and let the
// service thread fire them. Reported: timers per second (from the first
// schedule to the last timeout) and the mean lateness of a timeout after its
// due time. "spread_ms" is the range the delays are drawn from (0: all due
// at once, the service's raw throughput).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "nubix/thread/Timer.h"

namespace {

using nubix::Timer;
using nubix::TimerSystem;

const int kTimers = 100000;

struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  int64_t lateness_ns = 0;  // written on the service thread only
  int64_t last_fire_ns = 0;
};

class BenchTimer : public Timer {
 public:
  BenchTimer() : Timer(NO_DELETE), tally_(nullptr) {}
  void timeout(const timeval&) override {
    int64_t now = TimerSystem::monotonic_ns();
    tally_->lateness_ns += now - due_ns();
    tally_->last_fire_ns = now;
    if (++tally_->fired == kTimers) {
      std::lock_guard<std::mutex> g(tally_->mu);
      tally_->cv.notify_all();
    }
  }
  Tally* tally_;
};

void BM_TimerService(benchmark::State& state) {
  const int spread = static_cast<int>(state.range(0));
  TimerSystem ts;
  std::vector<BenchTimer> timers(kTimers);
  double total_s = 0, total_late_ns = 0;
  int64_t fired = 0;
  for (auto _ : state) {
    Tally tally;
    for (BenchTimer& t : timers) t.tally_ = &tally;
    int64_t start = TimerSystem::monotonic_ns();
    for (int i = 0; i < kTimers; ++i) {
      ts.schedule_in(spread == 0 ? 0 : (i * 7919) % spread, &timers[i]);
    }
    {
      std::unique_lock<std::mutex> g(tally.mu);
      tally.cv.wait(g, [&] { return tally.fired == kTimers; });
    }
    total_s += (tally.last_fire_ns - start) / 1e9;
    total_late_ns += static_cast<double>(tally.lateness_ns);
    fired += kTimers;
  }
  state.counters["timers_per_s"] = fired / total_s;
  state.counters["mean_lateness_us"] = total_late_ns / fired / 1000.0;
  printf("timer service, spread %d ms: %.0f timers/s, mean lateness %.1f us\n", spread,
         fired / total_s, total_late_ns / fired / 1000.0);
}
BENCHMARK(BM_TimerService)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
