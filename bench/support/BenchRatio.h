// RatioCollector: the console reporter of the benchmark programs. Besides
// printing the usual table it keeps, for every benchmark, the CPU time and
// the real time per iteration in ns, so that main() can print ratios of two
// benchmarks measured in the same run. A benchmark is named by its function
// name, with "/<args>" when it has arguments ("BM_XXH32/256"). Runs that
// failed or did no iteration are left out; which of the remaining runs of a
// benchmark counts is fixed at construction (pick_t), and each ratio says
// which time it compares (time_base_t). Used from main()'s thread only.
#ifndef NUBIX_BENCH_SUPPORT_BENCHRATIO_H
#define NUBIX_BENCH_SUPPORT_BENCHRATIO_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace nubix {
namespace bench {

// Initializes Google Benchmark with the runs of all benchmarks interleaved
// at random, so that the machine's load hits each alike (a later flag on
// the command line wins).
inline void initialize_interleaved(int argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
}

enum time_base_t {
  CPU_TIME,   // the process's user + system time: other processes on a busy
              // machine disturb it less
  REAL_TIME,  // wall-clock time: for runs on several threads, or that wait
};

enum pick_t {
  PICK_LAST,    // the last run reported
  PICK_BEST,    // the fastest repetition (for each time base on its own)
  PICK_MEDIAN,  // the median of the repetitions, else the last run reported
};

class RatioCollector : public benchmark::ConsoleReporter {
 public:
  explicit RatioCollector(pick_t pick = PICK_BEST) : pick_(pick) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) record(r);
  }

  bool has(const std::string& name) const { return times_.count(name) != 0; }

  // Time per iteration in ns; requires has(name).
  double ns(const std::string& name, time_base_t base = CPU_TIME) const {
    const Times& t = times_.at(name);
    return base == CPU_TIME ? t.cpu_ns : t.real_ns;
  }

  // Sets the two times per iteration in ns; false (and nothing to print)
  // when either benchmark did not run or its time is not positive.
  bool pair(const std::string& ours, const std::string& peer, time_base_t base, double* ours_ns,
            double* peer_ns) const {
    if (!has(ours) || !has(peer)) return false;
    *ours_ns = ns(ours, base);
    *peer_ns = ns(peer, base);
    return *ours_ns > 0 && *peer_ns > 0;
  }

  // Prints "ratio <what>: <ours / peer>x (<ours> N ns, <peer> N ns per
  // iteration)", the time of ours over the time of the peer.
  void ratio(const char* what, const std::string& ours, const std::string& peer,
             time_base_t base = CPU_TIME) const {
    double a, b;
    if (!pair(ours, peer, base, &a, &b)) return;
    printf("ratio %s: %.2fx (%s %.0f ns, %s %.0f ns per iteration)\n", what, a / b, ours.c_str(),
           a, peer.c_str(), b);
  }

  // Prints "ratio_vs_peer <ours> / <peer> = <ours / peer>", the time of ours
  // over the time of the peer, the names left-aligned in the widths given.
  void ratio_vs_peer(const std::string& ours, const std::string& peer, time_base_t base,
                     int precision = 3, int ours_width = 0, int peer_width = 0) const {
    double a, b;
    if (!pair(ours, peer, base, &a, &b)) return;
    printf("ratio_vs_peer %-*s / %-*s = %.*f\n", ours_width, ours.c_str(), peer_width,
           peer.c_str(), precision, a / b);
  }

 private:
  struct Times {
    double cpu_ns;
    double real_ns;
    bool median;  // from the median aggregate
  };

  void record(const Run& r) {
    if (r.error_occurred || r.iterations <= 0) return;
    bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    if (median ? pick_ != PICK_MEDIAN : r.run_type != Run::RT_Iteration) return;
    std::string name = r.run_name.function_name;
    if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
    // Exact for the factors 1, 1e3, 1e6, 1e9: times in ns stay as they are.
    double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    Times now = {r.GetAdjustedCPUTime() * to_ns, r.GetAdjustedRealTime() * to_ns, median};
    auto it = times_.find(name);
    if (it == times_.end()) {
      times_[name] = now;
      return;
    }
    Times& t = it->second;
    switch (pick_) {
      case PICK_LAST:
        t = now;
        break;
      case PICK_BEST:
        t.cpu_ns = std::min(t.cpu_ns, now.cpu_ns);
        t.real_ns = std::min(t.real_ns, now.real_ns);
        break;
      case PICK_MEDIAN:
        if (median || !t.median) t = now;
        break;
    }
  }

  const pick_t pick_;
  std::map<std::string, Times> times_;
};

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SUPPORT_BENCHRATIO_H
