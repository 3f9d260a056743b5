// Signal-to-wake latency of OnOffNotifier between two threads: a ping-pong
// over two notifiers (each iteration is one round trip, two wake-ups). The
// reference is the same ping-pong over a mutex-guarded flag and a condition
// variable; the closing line prints the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/thread/OnOffNotifier.h"

namespace {

void BM_OnOffNotifierPingPong(benchmark::State& state) {
  nubix::OnOffNotifier ping(nullptr, true), pong(nullptr, true);
  std::atomic<bool> stop(false);
  std::thread echo([&] {
    for (;;) {
      ping.wait(nullptr, -1);
      ping.clear();
      if (stop.load(std::memory_order_acquire)) break;
      pong.signal();
    }
  });
  for (auto _ : state) {
    ping.signal();
    pong.wait(nullptr, -1);
    pong.clear();
  }
  stop.store(true, std::memory_order_release);
  ping.signal();
  echo.join();
}

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv_ping, cv_pong;
  bool ping = false, pong = false, stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv_ping.wait(l, [&] { return ping || stop; });
      if (stop) break;
      ping = false;
      pong = true;
      cv_pong.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(m);
    ping = true;
    cv_ping.notify_one();
    cv_pong.wait(l, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard<std::mutex> l(m);
    stop = true;
  }
  cv_ping.notify_one();
  echo.join();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nubix::Log::init("/dev/null", nubix::LOG_INFO, "", "");
  benchmark::RegisterBenchmark("BM_OnOffNotifierPingPong", BM_OnOffNotifierPingPong)
      ->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("BM_CondVarPingPong", BM_CondVarPingPong)
      ->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  // The median of the repetitions, in wall-clock time.
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);
  double ours, peer;
  if (rep.pair("BM_OnOffNotifierPingPong", "BM_CondVarPingPong", nubix::bench::REAL_TIME, &ours,
               &peer)) {
    // One iteration is a round trip: two signal-to-wake hand-overs.
    printf("signal_to_wake_latency_ns OnOffNotifier %.0f  condition_variable %.0f\n", ours / 2,
           peer / 2);
    rep.ratio_vs_peer("BM_OnOffNotifierPingPong", "BM_CondVarPingPong", nubix::bench::REAL_TIME);
  }
  benchmark::Shutdown();
  return 0;
}
