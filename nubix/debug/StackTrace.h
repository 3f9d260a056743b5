// Writes the calling thread's stack trace to standard error, one frame per
// line: address, function name and offset, and the object it belongs to.
//
// Tracing must work inside a signal handler that interrupted malloc or
// stdio, so it neither allocates nor locks once warm_up() has run: the
// symbols of the program and of the object holding this library are read
// (and C++ names demangled) by warm_up() at start-up; frames in other shared
// objects are named through the dynamic loader (dladdr, exported names
// only, as they stand). Output goes out with write(2).
#ifndef NUBIX_DEBUG_STACKTRACE_H
#define NUBIX_DEBUG_STACKTRACE_H

namespace nubix {

class StackTrace {
 public:
  // in_sig_handler: true when called from a signal handler, where the
  // handler's own frames are skipped.
  static void print_current_trace(bool in_sig_handler);

  // From a signal handler that knows the interrupted instruction: the
  // trace starts at the frame of fault_pc (the handler's frames are
  // skipped whatever their number).
  static void print_signal_trace(const void* fault_pc);

  // Loads the unwinder and reads the symbol tables, so that later traces
  // neither allocate nor lock. Called by FatalSignals::init() on the main
  // thread; a second call does nothing. Without it, traces name frames
  // through the dynamic loader only, and the first may load the unwinder.
  static void warm_up();
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_STACKTRACE_H
