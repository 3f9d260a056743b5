// Messages per second that nubixd accepts end to end with durability, next
// to aiosmtpd with a handler that writes each message to a file of its own
// and fsyncs it (nubixd/mail_sink.py --fsync), both on the same disk
// ($TMPDIR, default /tmp) and measured in the same run.
//
// The load: 8 clients, each on one connection (EHLO once), send 4 KiB
// messages one transaction after another: MAIL, RCPT and DATA pipelined,
// then the text and the end mark. A message's latency runs from MAIL to
// the reply to its end mark; an iteration's time is that of the sending
// phase (connections made before it). Closing lines print both rates, the
// ratio, and p50 / p99 latencies.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/SMTPLoad.h"
#include "bench/support/TempPath.h"

namespace {

using nubix::bench::BenchChild;

const nubix::bench::SMTPLoadShape kLoad = {8, 100, 4096};  // clients, per client, bytes
const int kClients = kLoad.clients;
const int kPerClient = kLoad.per_client;
const int kMessageBytes = kLoad.message_bytes;

// Latencies in microseconds, per server, across all iterations.
std::vector<double> g_latencies[2];

void timed(benchmark::State& state, u_int16_t port, int which) {
  if (!nubix::bench::wait_for_listener(port)) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state) {
    double e = nubix::bench::run_smtp_load({port}, kLoad, &g_latencies[which]);
    if (e <= 0) {
      state.SkipWithError("load failed");
      return;
    }
    state.SetIterationTime(e);
  }
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}

void BM_Nubixd(benchmark::State& state) {
  std::string dir = nubix::bench::bench_tmp_path("nubixd-bench");
  mkdir(dir.c_str(), 0700);
  u_int16_t port = nubix::bench::spare_loopback_port();
  {
    std::ofstream conf(dir + "/nubixd.conf");
    conf << "dir=" << dir << "/state listen_port=" << port << " store_type="
         << (state.range(0) == 0 ? "berkeleydb" : "filesysdb") << " rules=" << dir << "/rules\n";
    std::ofstream rules(dir + "/rules");
    rules << "* notice\n";
  }
  {
    BenchChild d({NUBIXD_PATH, "-c", dir + "/nubixd.conf", "-o", dir + "/nubixd.log"},
                 "/dev/null");
    timed(state, port, 0);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

void BM_AiosmtpdFsync(benchmark::State& state) {
  std::string dir = nubix::bench::bench_tmp_path("aiosmtpd-bench");
  u_int16_t port = nubix::bench::spare_loopback_port();
  {
    BenchChild sink({NUBIX_PYTHON3, NUBIXD_SOURCE_DIR "/mail_sink.py", "--fsync", "--dir", dir,
                     "--port", std::to_string(port)},
                    "/dev/null");
    timed(state, port, 1);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_Nubixd", BM_Nubixd)
      ->Arg(0)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AiosmtpdFsync", BM_AiosmtpdFsync)
      ->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);

  auto rate = [&rep](const char* name) {
    return rep.has(name) ? kClients * kPerClient * 1e9 / rep.ns(name, nubix::bench::REAL_TIME)
                         : 0.0;
  };
  const double ours = rate("BM_Nubixd/0");
  const double peer = rate("BM_AiosmtpdFsync");
  if (ours > 0 && peer > 0) {
    printf("messages/s accepted durably, %d clients, %d-byte messages: nubixd %.0f, "
           "aiosmtpd+fsync %.0f\n",
           kClients, kMessageBytes, ours, peer);
    printf("ratio nubixd / aiosmtpd+fsync: %.2fx (goal: at least 2x)\n", ours / peer);
  }
  const char* names[2] = {"nubixd", "aiosmtpd+fsync"};
  for (int i = 0; i < 2; ++i) {
    printf("latency %s: p50 %.2f ms, p99 %.2f ms (%zu messages)\n", names[i],
           nubix::bench::percentile(g_latencies[i], 0.50) / 1000,
           nubix::bench::percentile(g_latencies[i], 0.99) / 1000, g_latencies[i].size());
  }
  benchmark::Shutdown();
  return 0;
}
