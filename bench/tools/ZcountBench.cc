// zcount against its peer, `gzip -6 -c <file> | wc -c`, over the same
// 256 MiB of mixed text (log-like lines: words, numbers, timestamps and a
// little random base64), both run as real processes. Each iteration is one
// whole run; the benchmark time is wall time, and the processes' own CPU
// time (user + system, from wait4) and peak resident size are printed too,
// since other builds on the machine disturb wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"

namespace nubix {
namespace {

const size_t kDataBytes = size_t{256} << 20;
std::string data_path;

// Writes kDataBytes of mixed text to path; false on failure.
bool make_data(const std::string& path) {
  static const char* const kWords[] = {
      "the",     "request", "from",   "client", "accepted", "connection", "closed", "timeout",
      "server",  "session", "user",   "error",  "warning",  "info",       "queue",  "message",
      "deliver", "retry",   "policy", "store",  "object",   "table",      "index",  "commit"};
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  uint64_t x = 88172645463325252ULL;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string line;
  size_t written = 0;
  unsigned long long t = 1700000000000ULL;
  while (written < kDataBytes) {
    line.clear();
    t += next() % 5000;
    line += std::to_string(t / 1000) + "." + std::to_string(t % 1000) + " ";
    int words = 4 + static_cast<int>(next() % 12);
    for (int i = 0; i < words; ++i) {
      uint64_t r = next();
      // Skewed towards the first words, like real text.
      size_t w = static_cast<size_t>((r % 24) * ((r >> 8) % 24) / 24);
      line += kWords[w];
      line += (r >> 20) % 7 == 0 ? " id=" + std::to_string((r >> 24) % 100000) + " " : " ";
    }
    if (next() % 8 == 0) {
      for (int i = 0; i < 24; ++i) line += kB64[next() % 64];
    }
    line += '\n';
    size_t n = std::min(line.size(), kDataBytes - written);
    if (fwrite(line.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    written += n;
  }
  return fclose(f) == 0;
}

struct RunResult {
  bool ok = false;
  std::string out;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

// Runs argv with standard output on a pipe; CPU time and peak resident size
// from wait4 (which include the children the process itself waited for).
RunResult run(const std::vector<std::string>& argv) {
  RunResult r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st;
  struct rusage ru;
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec * 1e-6; };
  r.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  r.peak_rss_kib = ru.ru_maxrss;
  return r;
}

struct Best {
  double cpu_seconds = 1e300;
  long peak_rss_kib = 0;
  std::string out;
};
Best best_zcount, best_gzip;

void run_bench(benchmark::State& state, const std::vector<std::string>& argv, Best* best) {
  for (auto _ : state) {
    RunResult r = run(argv);
    if (!r.ok) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      return;
    }
    best->cpu_seconds = std::min(best->cpu_seconds, r.cpu_seconds);
    best->peak_rss_kib = std::max(best->peak_rss_kib, r.peak_rss_kib);
    best->out = r.out;
    state.counters["cpu_s"] = r.cpu_seconds;
    state.counters["peak_rss_KiB"] = static_cast<double>(r.peak_rss_kib);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

void BM_Zcount(benchmark::State& state) {
  run_bench(state, {NUBIX_ZCOUNT, "-l", "6", data_path}, &best_zcount);
}

void BM_GzipWc(benchmark::State& state) {
  run_bench(state, {"/bin/sh", "-c", "gzip -6 -c \"$0\" | wc -c", data_path}, &best_gzip);
}

BENCHMARK(BM_Zcount)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipWc)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nubix

int main(int argc, char** argv) {
  using namespace nubix;
  benchmark::Initialize(&argc, argv);
  data_path = bench::bench_tmp_path("zcount-mixed");
  if (!make_data(data_path)) {
    fprintf(stderr, "cannot write %s\n", data_path.c_str());
    return 1;
  }
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  unlink(data_path.c_str());
  rep.ratio("zcount -l 6 vs gzip -6 -c | wc -c, wall time (goal <= 1)", "BM_Zcount", "BM_GzipWc",
            bench::REAL_TIME);
  if (best_zcount.cpu_seconds < 1e300 && best_gzip.cpu_seconds < 1e300) {
    printf("ratio zcount vs gzip | wc, CPU time of the processes: %.2fx (%.2f s, %.2f s)\n",
           best_zcount.cpu_seconds / best_gzip.cpu_seconds, best_zcount.cpu_seconds,
           best_gzip.cpu_seconds);
    printf("peak resident size: zcount %ld KiB, gzip | wc (largest process) %ld KiB\n",
           best_zcount.peak_rss_kib, best_gzip.peak_rss_kib);
    printf("zcount: %s", best_zcount.out.c_str());
    printf("gzip | wc -c: %s", best_gzip.out.c_str());
  }
  return 0;
}
