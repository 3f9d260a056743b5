// Messages per second through the SMTP engine, each figure next to its peer
// measured in the same run:
// - server side: 8 concurrent smtplib clients (separate processes, one
//   connection each) send 4 KiB messages to SMTPServer with a handler that
//   stores nothing, and to aiosmtpd with an equally empty handler;
// - client side: SMTPClient sends 4 KiB messages to aiosmtpd, a new
//   connection per message, and smtplib does the same from one process.
// The load generator times its own sending phase (its start-up is left
// out); that time is the benchmark's manual time. The closing lines print
// the rates and their ratios.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/smtp/PeerProcess.h"

namespace {

using nubix::test::PeerProcess;

const std::string kPython = NUBIX_PYTHON3;
const std::string kLoad = NUBIX_SMTP_BENCH_DIR "/smtp_load.py";
const std::string kSink = NUBIX_SMTP_PEERS_DIR "/smtp_sink.py";
const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

const int kClients = 8;
const int kPerClient = 250;        // messages per client per iteration
const int kSerialMessages = 200;   // smtplib, connection per message, per iteration
const int kMessageBytes = 4096;

class NullHandler : public nubix::BasicSMTPHandler {
 public:
  int message_recvd(const nubix::BasicSMTPMsg&) override { return 0; }
};

class NullFactory : public nubix::SMTPHandlerFactory {
 public:
  nubix::SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new NullHandler(); }
};

// Runs the load generator; the seconds of its sending phase, or -1 when it
// failed or lost messages.
double run_load(u_int16_t port, int clients, int per_client, bool per_message) {
  std::vector<std::string> argv = {kPython, kLoad, std::to_string(port), std::to_string(clients),
                                   std::to_string(per_client), std::to_string(kMessageBytes)};
  if (per_message) argv.push_back("--connection-per-message");
  PeerProcess load(argv);
  std::string line = load.line(10 * 60 * 1000);
  double elapsed = -1;
  int messages = 0, failed = -1;
  if (sscanf(line.c_str(), "elapsed %lf messages %d failed %d", &elapsed, &messages, &failed) !=
          3 ||
      failed != 0) {
    fprintf(stderr, "load generator: %s\n", line.c_str());
    return -1;
  }
  return elapsed;
}

// Starts the do-nothing aiosmtpd; its port, or 0.
u_int16_t sink_port(PeerProcess* sink) {
  std::string l = sink->line();
  return l.compare(0, 5, "port ") == 0 ? static_cast<u_int16_t>(std::stoi(l.substr(5))) : 0;
}

void timed_loads(benchmark::State& state, u_int16_t port, int clients, int per_client,
                 bool per_message) {
  for (auto _ : state) {
    double e = run_load(port, clients, per_client, per_message);
    if (e <= 0) {
      state.SkipWithError("load generator failed");
      return;
    }
    state.SetIterationTime(e);
  }
  state.SetItemsProcessed(state.iterations() * clients * per_client);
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
  timed_loads(state, server.port(), kClients, kPerClient, false);
  server.stop();
}

void BM_ServerAiosmtpd(benchmark::State& state) {
  PeerProcess sink({kPython, kSink, "--quiet"});
  u_int16_t port = sink_port(&sink);
  if (port == 0) {
    state.SkipWithError("aiosmtpd did not start");
    return;
  }
  timed_loads(state, port, kClients, kPerClient, false);
}

void BM_ClientNubix(benchmark::State& state) {
  PeerProcess sink({kPython, kSink, "--quiet"});
  u_int16_t port = sink_port(&sink);
  if (port == 0) {
    state.SkipWithError("aiosmtpd did not start");
    return;
  }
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
  PeerProcess sink({kPython, kSink, "--quiet"});
  u_int16_t port = sink_port(&sink);
  if (port == 0) {
    state.SkipWithError("aiosmtpd did not start");
    return;
  }
  timed_loads(state, port, 1, kSerialMessages, true);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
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
  if (client_ours > 0 && client_peer > 0) {
    printf("client messages/s to aiosmtpd, one connection each: nubix %.0f, smtplib %.0f\n",
           client_ours, client_peer);
    printf("ratio client rate nubix / smtplib: %.2fx\n", client_ours / client_peer);
  }
  benchmark::Shutdown();
  return 0;
}
