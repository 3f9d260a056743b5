// Handler of fatal signals and the final step of every failure operation.
//
// init() hooks SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGQUIT. A fatal
// signal writes one error line and a stack trace; SIGABRT and SIGQUIT are
// forwarded once to every other live Thread so that each prints its own
// trace, then the process dumps core. The strings given to init() and
// set_core_dir() are kept by pointer and must outlive the process's use.
#ifndef NUBIX_DEBUG_FATALSIGNALS_H
#define NUBIX_DEBUG_FATALSIGNALS_H

namespace nubix {

class FatalSignals {
 public:
  static void init(const char* appname);
  static void cancel();
  static void set_core_dir(const char* dir);
  [[noreturn]] static void die();

  static const char* appname_;
  static const char* core_dir_;
  static bool in_abort_handler_;

 protected:
  static void handler(int sig);
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_FATALSIGNALS_H
