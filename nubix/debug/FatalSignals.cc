/*
 * Installs handlers for the fatal signals and, on a signal or a failure, writes a report and stack
 * trace to standard error. It also flushes the log, may move into a core directory, and ends the
 * process with a core. init must run before a signal can be handled. register_threads publishes a
 * thread table that the abort path walks to pass the signal on to the other threads. Handlers
 * write only through CrashWriter and read static state set earlier from normal code.
 */
#include "nubix/debug/FatalSignals.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>

#include "nubix/debug/Breaker.h"
#include "nubix/debug/CrashWriter.h"
#include "nubix/debug/Log.h"
#include "nubix/debug/StackTrace.h"

namespace nubix {

const char* FatalSignals::appname_ = "(unknown app)";
const char* FatalSignals::core_dir_ = nullptr;
// Set by the first SIGABRT or SIGQUIT handled; later ones skip the log flush, the chdir and the
// forwarding.
bool FatalSignals::in_abort_handler_ = false;

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT};

// Stored with release order after the count and id function, so a handler loading it with acquire
// also sees them.
void* const* g_threads = nullptr;
int g_thread_count = 0;
FatalSignals::thread_id_fn_t g_thread_id = nullptr;

void change_to_core_dir(const char* dir) {
  // Written through CrashWriter because this can run inside a signal handler.
  CrashWriter(2).str("fatal handler chdir'ing to core dir '").str(dir).str("'\n");
  if (chdir(dir) != 0) {
    // The core goes to the current directory instead.
  }
}

// The interrupted instruction, from the signal's machine context.
const void* fault_pc_of(const void* uctx) {
#if defined(__x86_64__)
  return uctx != nullptr
             ? reinterpret_cast<const void*>(
                   static_cast<const ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP])
             : nullptr;
#elif defined(__aarch64__)
  return uctx != nullptr
             ? reinterpret_cast<const void*>(static_cast<const ucontext_t*>(uctx)->uc_mcontext.pc)
             : nullptr;
#else
  (void)uctx;
  // On other architectures no fault address is known, and handle falls back to the current trace.
  return nullptr;
#endif
}

}  // namespace

void FatalSignals::init(const char* appname) {
  appname_ = appname;
  StackTrace::warm_up();
  struct sigaction sa;
  sa.sa_sigaction = &FatalSignals::on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_SIGINFO makes the kernel pass siginfo and the machine context to on_signal. Without
  // SA_RESETHAND the handler stays installed, so handle resets dispositions itself.
  sa.sa_flags = SA_SIGINFO;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

void FatalSignals::cancel() {
  // Default dispositions make the abort in die end the process instead of entering handle again.
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
}

void FatalSignals::set_core_dir(const char* dir) { core_dir_ = dir; }

void FatalSignals::register_threads(void* const* table, int count, thread_id_fn_t thread_id) {
  g_thread_id = thread_id;
  g_thread_count = count;
  __atomic_store_n(&g_threads, table, __ATOMIC_RELEASE);
}

void FatalSignals::die() {
  Breaker::break_here();
  if (Log::instance_ != nullptr) Log::instance_->flush_for_crash();
  StackTrace::print_current_trace(false);
  if (core_dir_ != nullptr) change_to_core_dir(core_dir_);
  cancel();
  abort();
}

void FatalSignals::handler(int sig) { handle(sig, nullptr, nullptr); }

void FatalSignals::on_signal(int sig, siginfo_t* info, void* uctx) {
  handle(sig, info, fault_pc_of(uctx));
}

void FatalSignals::handle(int sig, const siginfo_t* info, const void* fault_pc) {
  const char* signame;
  switch (sig) {
    case SIGQUIT: signame = "SIGQUIT"; break;
    case SIGILL: signame = "SIGILL"; break;
    case SIGABRT: signame = "SIGABRT"; break;
    case SIGBUS: signame = "SIGBUS"; break;
    case SIGFPE: signame = "SIGFPE"; break;
    case SIGSEGV: signame = "SIGSEGV"; break;
    default:
      CrashWriter(2).str("ERROR: UNEXPECTED FATAL SIGNAL ").dec(sig).str("\n");
      // An unexpected signal exits with status 1 and leaves no core.
      exit(1);
  }

  if (!in_abort_handler_ && Log::instance_ != nullptr) Log::instance_->flush_for_crash();
  CrashWriter(2).str("ERROR: ").str(appname_).str(" (pid ").dec(getpid()).str(") got fatal ")
      .str(signame).str(" - will dump core\n");
  if (!in_abort_handler_ && core_dir_ != nullptr) change_to_core_dir(core_dir_);
  // Calls through handler() have no context, so their trace starts from the current frame.
  if (fault_pc != nullptr) StackTrace::print_signal_trace(fault_pc);
  else StackTrace::print_current_trace(true);

  if (sig != SIGABRT && sig != SIGQUIT) {
    signal(sig, SIG_DFL);
    // A faulting instruction runs again on return and faults for good. A
    // signal that was sent (si_code not above 0: kill, raise, tgkill,
    // sigqueue) would not come back: send it again, to be delivered with
    // the default action once the handler returns.
    if (info != nullptr && info->si_code <= 0) raise(sig);
    return;
  }

  // A second abort, such as one forwarded to another thread, returns at once, so only the first
  // dumps.
  if (in_abort_handler_) return;
  in_abort_handler_ = true;
  forward_to_threads(sig);
  CrashWriter(2).str("fatal handler dumping core\n");
  // The default disposition is restored before kill, so the re-sent signal ends the process with a
  // core.
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
}

void FatalSignals::forward_to_threads(int sig) {
  // Null until register_threads has published a table.
  void* const* table = __atomic_load_n(&g_threads, __ATOMIC_ACQUIRE);
  if (table == nullptr) return;
  pthread_t self = pthread_self();
  for (int i = 0; i < g_thread_count; ++i) {
    const void* t = __atomic_load_n(&table[i], __ATOMIC_ACQUIRE);
    if (t == nullptr) continue;
    pthread_t tid = g_thread_id(t);
    // The calling thread is skipped so it does not signal itself.
    if (pthread_equal(tid, self)) continue;
    CrashWriter(2).str("fatal handler sending signal to thread ")
        .ptr(reinterpret_cast<const void*>(tid)).str("\n");
    pthread_kill(tid, sig);
    // Pauses one second per signalled thread, so forwarding to three threads delays the core by
    // about three seconds.
    sleep(1);
  }
}

}  // namespace nubix
