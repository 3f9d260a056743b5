// Messages per second through SMTPServer over STARTTLS beside the same
// load in plain text, measured in one run:
// - the smtplib load generator (smtp_load.py: 8 client processes, 4 KiB
//   messages) sends one message per session (connect, EHLO, [STARTTLS,
//   handshake, EHLO,] MAIL, RCPT, DATA, QUIT) and 100 messages per session;
//   each of the four loads runs three times, interleaved, and the median
//   rate is printed.
// - the server: default SMTPServerParams with a TLS context made from a
//   P-256 certificate (made here with the openssl command); the handler
//   keeps nothing (BasicSMTPHandler, message_recvd returning 0). The
//   clients do not check the certificate, and Python's ssl module offers
//   TLS 1.3 with its default ciphers, as the server does.
// - the server's CPU per message (this process's user + system time over
//   the run; the clients are other processes) is printed beside each rate.
// The generator times its sending phase only (process start-up left out).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/smtp/LoadGenerator.h"
#include "bench/smtp/SMTPBenchSupport.h"
#include "nubix/debug/Log.h"
#include "nubix/io/TLSContext.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPServer.h"

namespace {

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);
const int kClients = 8;
const int kMessageBytes = 4096;
const int kRuns = 3;

using nubix::bench::NullFactory;
using nubix::bench::self_cpu;

struct Load {
  const char* name;
  int per_client;   // messages per client process
  int per_session;  // messages per connection
  bool tls;
  std::vector<double> rates;
  std::vector<double> cpu_us;
};

// One run of the generator; false when it failed or lost messages.
bool run_once(u_int16_t port, Load* l) {
  std::vector<std::string> options = {"--per-session", std::to_string(l->per_session)};
  if (l->tls) options.push_back("--starttls");
  const double cpu0 = self_cpu();
  nubix::bench::GeneratorRun run;
  if (!nubix::bench::run_generator(l->name, port, kClients, l->per_client, kMessageBytes, options,
                                   &run)) {
    return false;
  }
  l->rates.push_back(run.messages / run.elapsed);
  l->cpu_us.push_back((self_cpu() - cpu0) * 1e6 / run.messages);
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  char dir[] = "/tmp/nubix-tls-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string d = dir;
  const std::string cert = d + "/cert.pem", key = d + "/key.pem";
  if (!run("/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
           "-keyout " + key + " -out " + cert + " -days 2 -subj /CN=localhost "
           "-addext subjectAltName=DNS:localhost 2>/dev/null")) {
    fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  std::string why;
  std::unique_ptr<nubix::TLSContext> tls(nubix::TLSContext::new_server(cert, key, &why));
  run("rm -rf " + d);
  if (tls == nullptr) {
    fprintf(stderr, "TLS context: %s\n", why.c_str());
    return 1;
  }

  NullFactory factory;
  nubix::SMTPServerParams params;
  params.domain_ = "bench.test";
  params.tls_ = tls.get();
  nubix::SMTPServer server(&factory, params);
  if (server.start(kLoopback, 0) != 0) return 1;

  std::vector<Load> loads = {
      {"plain, 1 message per session", 100, 1, false, {}, {}},
      {"STARTTLS, 1 message per session", 100, 1, true, {}, {}},
      {"plain, 100 messages per session", 300, 100, false, {}, {}},
      {"STARTTLS, 100 messages per session", 300, 100, true, {}, {}},
  };
  for (int r = 0; r < kRuns; ++r) {
    for (Load& l : loads) {
      if (!run_once(server.port(), &l)) return 1;
    }
  }
  server.stop();

  printf("%d smtplib clients, %d-byte messages, median of %d runs:\n", kClients, kMessageBytes,
         kRuns);
  for (const Load& l : loads) {
    printf("  %-36s %7.0f msg/s, server CPU %6.1f us/msg\n", l.name, median(l.rates),
           median(l.cpu_us));
  }
  for (size_t i = 0; i + 1 < loads.size(); i += 2) {
    printf("ratio %s / %s: %.2f\n", loads[i + 1].name, loads[i].name,
           median(loads[i + 1].rates) / median(loads[i].rates));
  }
  return 0;
}
