/*
 * Prints a start message, records the time of day, and on done() prints the done text with the
 * time elapsed since then. The constructor and start() both go through vstart().
 */
#include "nubix/util/ProgressPrinter.h"

#include <cstdarg>
#include <cstdio>

namespace nubix {

ProgressPrinter::ProgressPrinter(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vstart(fmt, ap);
  va_end(ap);
}

void ProgressPrinter::start(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vstart(fmt, ap);
  va_end(ap);
}

void ProgressPrinter::vstart(const char* fmt, va_list ap) {
  if (fmt != nullptr) {
    vprintf(fmt, ap);
    // Flushes so the message is visible before the step runs, since its line is only finished by
    // done().
    fflush(stdout);
  }
  gettimeofday(&start_, nullptr);
}

u_int32_t ProgressPrinter::elapsed_ms(const timeval& start, const timeval& end) {
  long long ms = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000 +
                 (static_cast<long long>(end.tv_usec) - start.tv_usec) / 1000;
  return static_cast<u_int32_t>(ms);
}

void ProgressPrinter::done(const char* fmt, ...) {
  timeval end;
  // The clock is read before printing, so the time of the vprintf below is not counted.
  gettimeofday(&end, nullptr);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  u_int32_t ms = elapsed_ms(start_, end);
  printf(" (%lu.%.3lu secs)\n", static_cast<unsigned long>(ms / 1000),
         static_cast<unsigned long>(ms % 1000));
}

}  // namespace nubix
