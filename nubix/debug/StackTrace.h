// Writes the calling thread's stack trace to standard error, one frame per
// line with demangled names where the symbol is known. The writer uses
// write(2) on pre-sized buffers so that it can run inside a signal handler.
#ifndef NUBIX_DEBUG_STACKTRACE_H
#define NUBIX_DEBUG_STACKTRACE_H

namespace nubix {

class StackTrace {
 public:
  // in_sig_handler: true when called from a signal handler, where the
  // handler's own frames are skipped.
  static void print_current_trace(bool in_sig_handler);

  // Loads the unwinder so that the first trace taken in a signal handler
  // does not allocate; called by FatalSignals::init().
  static void warm_up();
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_STACKTRACE_H
