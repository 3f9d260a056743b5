/*
 * Implements the failure operations behind ASSERT, ASSERTF, PANIC and NOTIMPLEMENTED. Each writes
 * its line to standard error, building any printf-style message through format_args, then ends in
 * stop. stop flushes stderr, passes the breakpoint hook and hands over to FatalSignals::die, which
 * never returns.
 */
#include "nubix/debug/Assert.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "nubix/debug/Breaker.h"
#include "nubix/debug/FatalSignals.h"
#include "nubix/debug/Log.h"

namespace nubix {

namespace {

// Formats fmt through the log formatter (so "*%p" works in failure texts).
std::string format_args(const char* fmt, va_list ap) {
  char buf[1024];
  va_list ap2;
  // The first format call uses up ap, so a copy is kept for a second pass when the text does not
  // fit.
  va_copy(ap2, ap);
  int n = log_vsnprintf(buf, sizeof(buf), fmt, ap);
  std::string s;
  // A negative result means formatting failed, so the raw format string is reported instead.
  if (n < 0) {
    s = fmt;
  } else if (static_cast<size_t>(n) < sizeof(buf)) {
    s.assign(buf, static_cast<size_t>(n));
  } else {
    // n excludes the terminator: a 1500-character message needs 1501 bytes to format, and the
    // string is then cut back to 1500.
    s.resize(static_cast<size_t>(n) + 1);
    log_vsnprintf(&s[0], s.size(), fmt, ap2);
    s.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return s;
}

[[noreturn]] void stop() {
  fflush(stderr);
  Breaker::break_here();
  FatalSignals::die();
}

}  // namespace

void assert_failed(const char* cond, const char* file, int line) {
  fprintf(stderr, "ASSERTION FAILED (%s) at %s:%d\n", cond, file, line);
  stop();
}

void assertf_failed(const char* cond, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = format_args(fmt, ap);
  va_end(ap);
  fprintf(stderr, "ASSERTION FAILED (%s) at %s:%d: %s\n", cond, file, line, msg.c_str());
  stop();
}

void panic_at(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = format_args(fmt, ap);
  va_end(ap);
  fprintf(stderr, "PANIC at %s:%d: %s\n", file, line, msg.c_str());
  stop();
}

void not_implemented(const char* func, const char* file, int line) {
  fprintf(stderr, "%s NOT IMPLEMENTED at %s:%d\n", func, file, line);
  stop();
}

}  // namespace nubix
