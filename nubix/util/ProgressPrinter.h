// Prints a progress message on standard output when a step starts and,
// when it is done, the done text with the time the step took:
//   ProgressPrinter p("loading %s...", name);  ...  p.done(" done");
// prints "loading x... done (1.234 secs)". Used by one thread at a time.
#ifndef NUBIX_UTIL_PROGRESSPRINTER_H
#define NUBIX_UTIL_PROGRESSPRINTER_H

#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>

namespace nubix {

class ProgressPrinter {
 public:
  // Prints fmt (when not null) and flushes; then starts the clock.
  __attribute__((format(printf, 2, 3)))
  explicit ProgressPrinter(const char* fmt = nullptr, ...);

  // Prints fmt (not null), flushes and restarts the clock.
  __attribute__((format(printf, 2, 3)))
  void start(const char* fmt, ...);

  // Prints fmt, then " (S.MMM secs)\n" with the time since the last start.
  __attribute__((format(printf, 2, 3)))
  void done(const char* fmt, ...);

  // Whole milliseconds from start to end, as done() prints them.
  static u_int32_t elapsed_ms(const timeval& start, const timeval& end);

 protected:
  // Prints fmt (when not null), flushes and starts the clock.
  void vstart(const char* fmt, va_list ap);

  timeval start_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_PROGRESSPRINTER_H
