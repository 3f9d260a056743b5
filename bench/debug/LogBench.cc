// The cost of a disabled log statement and the rate of enabled lines to a
// file, against spdlog in the same run (when it is installed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"

#ifdef NUBIX_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// Directory made by mkdtemp in main; it holds the rules file, the nubix log and spdlog's file, and
// main removes it at the end.
std::string g_dir;

// Writes nrules warn rules on the paths /app/area0/sub to /app/area<nrules-1>/sub, plus one debug
// rule for /app/chatty when debug_somewhere is set, then initialises the log at INFO with that
// file; each nubix benchmark calls it before its loop.
void init_log(int nrules, bool debug_somewhere) {
  std::string rules = g_dir + "/rules";
  FILE* f = fopen(rules.c_str(), "w");
  for (int i = 0; i < nrules; ++i) fprintf(f, "/app/area%d/sub warn\n", i);
  if (debug_somewhere) fprintf(f, "/app/chatty debug\n");
  fclose(f);
  nubix::Log::init((g_dir + "/log").c_str(), nubix::LOG_INFO, "", rules.c_str());
}

// Disabled debug statement, no rule reaches debug: the bounds answer.
void BM_nubix_disabled_bounds(benchmark::State& state) {
  init_log(static_cast<int>(state.range(0)), false);
  // With 1000 rules, /app/area7/sub has a warn rule over this path; with 1 rule only area0 exists,
  // so no rule covers it.
  nubix::Logger l("Worker", "/app/area7/sub/worker");
  int i = 0;
  for (auto _ : state) {
    // The log_enabled guard means a disabled statement costs only the check; logf is never
    // reached.
    if (l.log_enabled(nubix::LOG_DEBUG)) l.logf(nubix::LOG_DEBUG, "value %d", i);
    benchmark::DoNotOptimize(++i);
  }
}
// The argument is the rule count, so the two runs show whether the disabled check grows with the
// number of rules.
BENCHMARK(BM_nubix_disabled_bounds)->Arg(1)->Arg(1000);

// Disabled debug statement while another path enables debug: the indexed
// path lookup answers.
void BM_nubix_disabled_lookup(benchmark::State& state) {
  // The /app/chatty debug rule does not cover the queried path, so the check still answers
  // disabled.
  init_log(static_cast<int>(state.range(0)), true);
  int i = 0;
  for (auto _ : state) {
    if (nubix::log_enabled(nubix::LOG_DEBUG, "/app/area7/sub/worker"))
      nubix::logf("/app/area7/sub/worker", nubix::LOG_DEBUG, "value %d", i);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_nubix_disabled_lookup)->Arg(1)->Arg(1000);

void BM_nubix_file_line(benchmark::State& state) {
  init_log(0, false);
  int i = 0;
  // INFO meets the INFO level given to init, and no rules are written, so each iteration writes
  // one line.
  for (auto _ : state) nubix::logf("/app/worker", nubix::LOG_INFO, "request %d done in %d us", ++i, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_nubix_file_line);

void BM_nubix_file_line_buffered(benchmark::State& state) {
  init_log(0, false);
  nubix::Log::instance()->set_buffered(true);
  int i = 0;
  for (auto _ : state) nubix::logf("/app/worker", nubix::LOG_INFO, "request %d done in %d us", ++i, 42);
  nubix::Log::instance()->set_buffered(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_nubix_file_line_buffered);

#ifdef NUBIX_HAVE_SPDLOG
void BM_spdlog_disabled(benchmark::State& state) {
  // spdlog refuses a second logger with a taken name, so the name carries the argument and drop
  // frees it at the end.
  auto logger = spdlog::null_logger_mt("null" + std::to_string(state.range(0)));
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    logger->debug("value {}", i);
    benchmark::DoNotOptimize(++i);
  }
  spdlog::drop(logger->name());
}
// Arg(0) only gives the name the "/0" suffix that main pairs against.
BENCHMARK(BM_spdlog_disabled)->Arg(0);

void BM_spdlog_file_line(benchmark::State& state) {
  // The final true truncates the file, so each run starts empty.
  auto logger = spdlog::basic_logger_mt("file", g_dir + "/spdlog.log", true);
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) logger->info("request {} done in {} us", ++i, 42);
  // The flush falls after the timed loop, so its cost is outside the measured time.
  logger->flush();
  state.SetItemsProcessed(state.iterations());
  spdlog::drop("file");
}
BENCHMARK(BM_spdlog_file_line);
#endif

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/nubix-logbench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  // The last run of each benchmark, in wall-clock time.
  nubix::bench::RatioCollector rep(nubix::bench::PICK_LAST);
  benchmark::RunSpecifiedBenchmarks(&rep);
#ifdef NUBIX_HAVE_SPDLOG
  const nubix::bench::time_base_t real = nubix::bench::REAL_TIME;
  double ours, sd;
  // ours / sd above 1 means the nubix check is slower than spdlog's disabled debug call.
  for (const char* n : {"BM_nubix_disabled_bounds/1", "BM_nubix_disabled_bounds/1000",
                        "BM_nubix_disabled_lookup/1", "BM_nubix_disabled_lookup/1000"}) {
    if (rep.pair(n, "BM_spdlog_disabled/0", real, &ours, &sd)) {
      printf("ratio %s / spdlog disabled: %.2fx (%.2f ns vs %.2f ns)\n", n, ours / sd, ours, sd);
    }
  }
  // Lines per second: the peer's time over ours.
  double sf;
  // The ratio inverts the times into rates: 100 ns for nubix and 200 ns for spdlog per line prints
  // 2.00x.
  if (rep.pair("BM_nubix_file_line", "BM_spdlog_file_line", real, &ours, &sf)) {
    printf("ratio file lines per second nubix (a write per line) / spdlog: "
           "%.2fx (%.0f ns vs %.0f ns per line)\n",
           sf / ours, ours, sf);
  }
  if (rep.pair("BM_nubix_file_line_buffered", "BM_spdlog_file_line", real, &ours, &sf)) {
    printf("ratio file lines per second nubix (buffered) / spdlog: "
           "%.2fx (%.0f ns vs %.0f ns per line)\n",
           sf / ours, ours, sf);
  }
#else
  printf("spdlog not installed: no ratios\n");
#endif
  std::string cmd = "rm -rf " + g_dir;
  // A failed removal makes the exit status 1.
  if (system(cmd.c_str()) != 0) return 1;
  return 0;
}
