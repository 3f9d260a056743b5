// Messages per second through the SMTP engine, each figure next to its peer
// measured in the same run:
// - server side: 8 concurrent smtplib clients (separate processes, one
//   connection each) send 4 KiB messages to SMTPServer with a handler that
//   stores nothing, and to aiosmtpd with an equally empty handler;
// - client side: SMTPClient sends 4 KiB messages to aiosmtpd, a new
//   connection per message, and smtplib does the same from one process.
// The load generator times its own sending phase (its start-up is left
// out); that time is the benchmark's manual time. The servers' CPU time
// per message (user + system, of this process or of the aiosmtpd process)
// is reported beside it: on a loaded machine it moves less than the rate.
// The closing lines print the rates, the CPU costs and their ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "bench/smtp/LoadGenerator.h"
#include "bench/smtp/SMTPBenchSupport.h"
#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/smtp/PeerProcess.h"

namespace {

using nubix::test::PeerProcess;

const std::string kPython = NUBIX_PYTHON3;
const std::string kSink = NUBIX_SMTP_PEERS_DIR "/smtp_sink.py";
const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

const int kClients = 8;
const int kPerClient = 250;        // messages per client per iteration
const int kSerialMessages = 200;   // smtplib, connection per message, per iteration
const int kMessageBytes = 4096;

using nubix::bench::NullFactory;
using nubix::bench::self_cpu;

// Runs the load generator; the seconds of its sending phase, or -1 when it
// failed or lost messages. Adds the clients' CPU seconds to *client_cpu.
double run_load(u_int16_t port, int clients, int per_client, bool per_message,
                double* client_cpu) {
  nubix::bench::GeneratorRun run;
  std::vector<std::string> options;
  if (per_message) options.push_back("--connection-per-message");
  if (!nubix::bench::run_generator("bench_smtp", port, clients, per_client, kMessageBytes, options,
                                   &run)) {
    return -1;
  }
  *client_cpu += run.cpu;
  return run.elapsed;
}

// The do-nothing aiosmtpd, for as long as the object lives.
class Sink {
 public:
  Sink() : proc_({kPython, kSink, "--quiet"}) {
    std::string l = proc_.line();
    port_ = l.compare(0, 5, "port ") == 0 ? static_cast<u_int16_t>(std::stoi(l.substr(5))) : 0;
  }
  pid_t pid() const { return proc_.pid(); }
  // Its port; 0 (and the benchmark skipped) when it did not start.
  u_int16_t port(benchmark::State& state) {
    if (port_ == 0) state.SkipWithError("aiosmtpd did not start");
    return port_;
  }

 private:
  PeerProcess proc_;
  u_int16_t port_;
};

// CPU seconds (user + system) used so far by process pid, or -1.
double proc_cpu(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The fields after the command name, which ends at the last ')'.
  const char* p = strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p == nullptr ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Server and client CPU seconds and messages of all runs, by benchmark.
struct CpuTotal {
  double seconds = 0;
  double client_seconds = 0;
  double messages = 0;
};
std::map<std::string, CpuTotal> g_cpu;

// Runs the load once per iteration; cpu (may be null) measures the
// server's CPU time, reported per message as the counter "cpu_us_per_msg"
// and added to g_cpu[name].
void timed_loads(benchmark::State& state, const char* name, u_int16_t port, int clients,
                 int per_client, bool per_message, const std::function<double()>& cpu) {
  double cpu0 = cpu ? cpu() : 0;
  double client_cpu = 0;
  for (auto _ : state) {
    double e = run_load(port, clients, per_client, per_message, &client_cpu);
    if (e <= 0) {
      state.SkipWithError("load generator failed");
      return;
    }
    state.SetIterationTime(e);
  }
  const double messages = static_cast<double>(state.iterations()) * clients * per_client;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  if (cpu) {
    double used = cpu() - cpu0;
    state.counters["cpu_us_per_msg"] = used * 1e6 / messages;
    g_cpu[name].seconds += used;
    g_cpu[name].client_seconds += client_cpu;
    g_cpu[name].messages += messages;
  }
}

void BM_ServerNubix(benchmark::State& state) {
  NullFactory factory;
  nubix::SMTPServerParams params;
  params.domain_ = "bench.test";
  nubix::SMTPServer server(&factory, params);
  if (server.start(kLoopback, 0) != 0) {
    state.SkipWithError("server did not start");
    return;
  }
  timed_loads(state, "BM_ServerNubix", server.port(), kClients, kPerClient, false, self_cpu);
  server.stop();
}

void BM_ServerAiosmtpd(benchmark::State& state) {
  Sink sink;
  u_int16_t port = sink.port(state);
  if (port == 0) return;
  timed_loads(state, "BM_ServerAiosmtpd", port, kClients, kPerClient, false,
              [&sink] { return proc_cpu(sink.pid()); });
}

void BM_ClientNubix(benchmark::State& state) {
  Sink sink;
  u_int16_t port = sink.port(state);
  if (port == 0) return;
  std::string text = "From: load@x.test\r\nTo: sink@y.test\r\nSubject: load\r\n\r\n";
  while (text.size() < kMessageBytes) text += std::string(70, 'x') + "\r\n";
  nubix::BasicSMTPMsg msg("load@x.test", "sink@y.test", text);
  nubix::BasicSMTPSender sender("bench.test", &msg);
  nubix::SMTPClient client;
  for (auto _ : state) {
    if (client.send(&sender, kLoopback, port) != nubix::SMTPClient::SENT) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientSmtplib(benchmark::State& state) {
  Sink sink;
  u_int16_t port = sink.port(state);
  if (port == 0) return;
  timed_loads(state, "BM_ClientSmtplib", port, 1, kSerialMessages, true, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nubix::bench::initialize_interleaved(argc, argv);
  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  benchmark::RegisterBenchmark("BM_ServerNubix", BM_ServerNubix)
      ->UseManualTime()->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ServerAiosmtpd", BM_ServerAiosmtpd)
      ->UseManualTime()->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ClientNubix", BM_ClientNubix)
      ->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ClientSmtplib", BM_ClientSmtplib)
      ->UseManualTime()->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);

  // Messages per second from the median time per iteration.
  auto rate = [&rep](const char* name, double per_iteration) {
    return rep.has(name) ? per_iteration * 1e9 / rep.ns(name, nubix::bench::REAL_TIME) : 0.0;
  };
  const double server_ours = rate("BM_ServerNubix", kClients * kPerClient);
  const double server_peer = rate("BM_ServerAiosmtpd", kClients * kPerClient);
  const double client_ours = rate("BM_ClientNubix", 1);
  const double client_peer = rate("BM_ClientSmtplib", kSerialMessages);
  if (server_ours > 0 && server_peer > 0) {
    printf("server messages/s: nubix %.0f, aiosmtpd %.0f\n", server_ours, server_peer);
    printf("ratio server rate nubix / aiosmtpd: %.2fx (goal: at least 3x)\n",
           server_ours / server_peer);
  }
  const CpuTotal& cpu_ours = g_cpu["BM_ServerNubix"];
  const CpuTotal& cpu_peer = g_cpu["BM_ServerAiosmtpd"];
  if (cpu_ours.messages > 0 && cpu_peer.messages > 0 && cpu_ours.seconds > 0) {
    double ours = cpu_ours.seconds * 1e6 / cpu_ours.messages;
    double peer = cpu_peer.seconds * 1e6 / cpu_peer.messages;
    printf("server CPU per message: nubix %.1f us, aiosmtpd %.1f us\n", ours, peer);
    printf("ratio server CPU per message aiosmtpd / nubix: %.2fx\n", peer / ours);
    printf("smtplib clients' CPU per message (start-up included): %.1f us with nubix, "
           "%.1f us with aiosmtpd\n",
           cpu_ours.client_seconds * 1e6 / cpu_ours.messages,
           cpu_peer.client_seconds * 1e6 / cpu_peer.messages);
  }
  if (client_ours > 0 && client_peer > 0) {
    printf("client messages/s to aiosmtpd, one connection each: nubix %.0f, smtplib %.0f\n",
           client_ours, client_peer);
    printf("ratio client rate nubix / smtplib: %.2fx\n", client_ours / client_peer);
  }
  benchmark::Shutdown();
  return 0;
}
