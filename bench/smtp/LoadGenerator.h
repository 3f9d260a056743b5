// One run of the smtplib load generator (smtp_load.py in this folder) for
// the SMTP benchmarks, whose targets define NUBIX_PYTHON3 and
// NUBIX_SMTP_BENCH_DIR.
#ifndef NUBIX_BENCH_SMTP_LOADGENERATOR_H
#define NUBIX_BENCH_SMTP_LOADGENERATOR_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/smtp/PeerProcess.h"

namespace nubix {
namespace bench {

// What one run of the load generator reported.
struct GeneratorRun {
  double elapsed = -1;  // seconds of its sending phase
  int messages = 0;
  double cpu = 0;  // the clients' CPU seconds
};

// Runs the load generator (python, NUBIX_SMTP_BENCH_DIR/smtp_load.py):
// clients processes send per_client messages of message_bytes each to
// port, with its further options. false (its closing line on stderr,
// after what) when it failed or lost a message.
inline bool run_generator(const char* what, u_int16_t port, int clients, int per_client,
                          int message_bytes, const std::vector<std::string>& options,
                          GeneratorRun* run) {
  std::vector<std::string> argv = {NUBIX_PYTHON3, NUBIX_SMTP_BENCH_DIR "/smtp_load.py",
                                   std::to_string(port), std::to_string(clients),
                                   std::to_string(per_client), std::to_string(message_bytes)};
  argv.insert(argv.end(), options.begin(), options.end());
  nubix::test::PeerProcess load(argv);
  std::string line = load.line(10 * 60 * 1000);
  int failed = -1;
  if (sscanf(line.c_str(), "elapsed %lf messages %d failed %d cpu %lf", &run->elapsed,
             &run->messages, &failed, &run->cpu) != 4 ||
      failed != 0 || run->elapsed <= 0 || run->messages <= 0) {
    fprintf(stderr, "%s: load generator: %s\n", what, line.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SMTP_LOADGENERATOR_H
