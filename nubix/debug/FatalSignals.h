// Handler of fatal signals and the final step of every failure operation.
//
// init() hooks SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGQUIT. A fatal
// signal writes one error line and a stack trace; SIGABRT and SIGQUIT are
// forwarded once to every other registered thread so that each prints its
// own trace, then the process dumps core. A fault signal that was sent
// (kill, raise, tgkill) rather than raised by a faulting instruction is sent
// again with the default action, so that it too ends in a core.
//
// The handler and die() neither allocate nor take a lock that the
// interrupted code may hold: they write with write(2) and name frames from
// tables read by init(). The strings given to init() and set_core_dir() are
// kept by pointer and must outlive the process's use.
#ifndef NUBIX_DEBUG_FATALSIGNALS_H
#define NUBIX_DEBUG_FATALSIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace nubix {

class FatalSignals {
 public:
  static void init(const char* appname);
  static void cancel();
  static void set_core_dir(const char* dir);
  [[noreturn]] static void die();

  // The threads that SIGABRT and SIGQUIT are forwarded to. A layer above
  // (the thread library) registers its table of live threads here: count
  // slots, each null or a pointer from which thread_id reads the thread's
  // id. The table is read without a lock, slot by slot, with atomic loads.
  typedef pthread_t (*thread_id_fn_t)(const void* thread);
  static void register_threads(void* const* table, int count, thread_id_fn_t thread_id);

  static const char* appname_;
  static const char* core_dir_;
  static bool in_abort_handler_;

 protected:
  static void handler(int sig);

 private:
  static void on_signal(int sig, siginfo_t* info, void* uctx);
  static void handle(int sig, const siginfo_t* info, const void* fault_pc);
  static void forward_to_threads(int sig);
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_FATALSIGNALS_H
