// What the SMTP benchmarks share: a server-side handler that keeps
// nothing (BasicSMTPHandler collecting each message, message_recvd
// returning 0), its factory, and the process's CPU clock.
#ifndef NUBIX_BENCH_SMTP_SMTPBENCHSUPPORT_H
#define NUBIX_BENCH_SMTP_SMTPBENCHSUPPORT_H

#include <sys/resource.h>

#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPServer.h"

namespace nubix {
namespace bench {

class NullHandler : public BasicSMTPHandler {
 public:
  int message_recvd(const BasicSMTPMsg&) override { return 0; }
};

class NullFactory : public SMTPHandlerFactory {
 public:
  SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new NullHandler(); }
};

// CPU seconds (user + system) used so far by this process.
inline double self_cpu() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SMTP_SMTPBENCHSUPPORT_H
