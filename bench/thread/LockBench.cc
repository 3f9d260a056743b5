// Lock and unlock cost of SpinLock and Mutex against std::mutex and
// std::recursive_mutex: uncontended on one thread, and two threads
// contending on one lock; and the CPU a SpinLock waiter burns during a long
// hold. The closing lines print each ratio to its peer (time of ours / time
// of the peer; below 1 is faster).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/thread/Lock.h"
#include "nubix/thread/Mutex.h"
#include "nubix/thread/SpinLock.h"

namespace {

using nubix::Mutex;
using nubix::ScopeLock;
using nubix::SpinLock;

// ------------------------------------------------------------ uncontended
// Each runs twice: first while the process has one thread (the C library
// then skips atomic instructions in its mutexes, and SpinLock does the
// same), then with an idle second thread alive, as in a daemon.

void BM_SpinLock(benchmark::State& state) {
  SpinLock l("GENERIC");
  for (auto _ : state) {
    l.lock("bench");
    l.unlock();
  }
}

void BM_SpinLockScope(benchmark::State& state) {
  SpinLock l("GENERIC");
  for (auto _ : state) {
    ScopeLock s(&l, "bench");
  }
}

void BM_Mutex(benchmark::State& state) {
  Mutex l("/bench/lock", Mutex::TYPE_RECURSIVE, true, "GENERIC");
  for (auto _ : state) {
    l.lock("bench");
    l.unlock();
  }
}

// As a file-backed object builds it (not quiet: one log-level check per
// hold, with no rule enabling LOG_DEBUG).
void BM_MutexLogging(benchmark::State& state) {
  Mutex l("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC");
  for (auto _ : state) {
    l.lock("bench");
    l.unlock();
  }
}

// The same while a rule enables LOG_DEBUG under another path only: the
// log's cheap bound no longer settles the test, and the path is looked up.
void BM_MutexLoggingDebugElsewhere(benchmark::State& state) {
  const std::string rules = nubix::bench::bench_tmp_path("lockbench-rules");
  FILE* f = fopen(rules.c_str(), "w");
  if (f == nullptr) {
    state.SkipWithError("cannot write the rules file");
    return;
  }
  fputs("/nubix/io debug\n", f);
  fclose(f);
  nubix::Log::instance()->parse_debug_file(rules.c_str());
  unlink(rules.c_str());
  Mutex l("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC");
  for (auto _ : state) {
    l.lock("bench");
    l.unlock();
  }
  // Back to no rules: the default threshold everywhere.
  nubix::Log::instance()->parse_debug_file("");
}

void BM_StdMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}

void BM_StdRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}

// Makes the process multi-threaded for good: an idle thread that lives
// until exit.
void BM_StartIdleThread(benchmark::State& state) {
  static std::thread* idle = nullptr;
  if (idle == nullptr) {
    idle = new std::thread([] {
      for (;;) pause();
    });
    idle->detach();
  }
  for (auto _ : state) {
  }
}

void register_uncontended(const char* suffix) {
  struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } list[] = {{"BM_SpinLock", BM_SpinLock},
              {"BM_SpinLockScope", BM_SpinLockScope},
              {"BM_Mutex", BM_Mutex},
              {"BM_MutexLogging", BM_MutexLogging},
              {"BM_MutexLoggingDebugElsewhere", BM_MutexLoggingDebugElsewhere},
              {"BM_StdMutex", BM_StdMutex},
              {"BM_StdRecursiveMutex", BM_StdRecursiveMutex}};
  for (auto& b : list) {
    benchmark::RegisterBenchmark((std::string(b.name) + suffix).c_str(), b.fn);
  }
}

// -------------------------------------------------------------- contended

// Two threads take turns on one lock around a tiny critical section. The
// locks are globals so that both threads find them built.
SpinLock g_spin("GENERIC");
Mutex g_mutex("/bench/lock", Mutex::TYPE_RECURSIVE, true, "GENERIC");
std::mutex g_std;
long g_count = 0;

void BM_SpinLockContended(benchmark::State& state) {
  for (auto _ : state) {
    g_spin.lock("bench");
    ++g_count;
    g_spin.unlock();
  }
}

void BM_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock("bench");
    ++g_count;
    g_mutex.unlock();
  }
}

void BM_StdMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    g_std.lock();
    ++g_count;
    g_std.unlock();
  }
}

// Backoff: a waiter on a SpinLock held for 100 ms by another thread. The
// counter waiter_cpu_ms is the CPU time the waiter used meanwhile (a waiter
// that only spun would use about 100 ms).
void BM_SpinLockLongHoldWaiterCpu(benchmark::State& state) {
  double cpu_ms = 0;
  for (auto _ : state) {
    SpinLock l("GENERIC");
    l.lock("holder");
    std::atomic<double> used(0);
    std::thread waiter([&] {
      timespec a, b;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      l.lock("waiter");
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      l.unlock();
      used = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    l.unlock();
    waiter.join();
    cpu_ms += used.load();
  }
  state.counters["waiter_cpu_ms"] = cpu_ms / state.iterations();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Not-quiet mutexes check the log level, so the log must exist.
  nubix::Log::init("/dev/null", nubix::LOG_INFO, "", "");
  // Registration order is run order.
  register_uncontended("_1thread");
  benchmark::RegisterBenchmark("BM_StartIdleThread", BM_StartIdleThread)->Iterations(1)->Repetitions(1);
  register_uncontended("_mt");
  benchmark::RegisterBenchmark("BM_SpinLockContended", BM_SpinLockContended)
      ->Threads(2)->UseRealTime();
  benchmark::RegisterBenchmark("BM_MutexContended", BM_MutexContended)->Threads(2)->UseRealTime();
  benchmark::RegisterBenchmark("BM_StdMutexContended", BM_StdMutexContended)
      ->Threads(2)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SpinLockLongHoldWaiterCpu", BM_SpinLockLongHoldWaiterCpu)
      ->Iterations(3)->Repetitions(1)->Unit(benchmark::kMillisecond);
  // With --benchmark_repetitions the median is used, else the one run.
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Uncontended runs compare CPU time (robust on a loaded machine), the
  // two-thread runs wall time.
  auto ratio = [&rep](const std::string& ours, const std::string& peer,
                      nubix::bench::time_base_t base) {
    rep.ratio_vs_peer(ours, peer, base, 2, 38, 28);
  };
  const nubix::bench::time_base_t cpu = nubix::bench::CPU_TIME;
  for (const char* sfx : {"_1thread", "_mt"}) {
    std::string x(sfx);
    ratio("BM_SpinLock" + x, "BM_StdMutex" + x, cpu);
    ratio("BM_SpinLockScope" + x, "BM_StdMutex" + x, cpu);
    ratio("BM_Mutex" + x, "BM_StdMutex" + x, cpu);
    ratio("BM_Mutex" + x, "BM_StdRecursiveMutex" + x, cpu);
    ratio("BM_MutexLogging" + x, "BM_StdRecursiveMutex" + x, cpu);
    ratio("BM_MutexLoggingDebugElsewhere" + x, "BM_StdRecursiveMutex" + x, cpu);
  }
  ratio("BM_SpinLockContended", "BM_StdMutexContended", nubix::bench::REAL_TIME);
  ratio("BM_MutexContended", "BM_StdMutexContended", nubix::bench::REAL_TIME);
  benchmark::Shutdown();
  return 0;
}
