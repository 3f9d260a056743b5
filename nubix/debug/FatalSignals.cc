#include "nubix/debug/FatalSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nubix/debug/Breaker.h"
#include "nubix/debug/Log.h"
#include "nubix/debug/StackTrace.h"
#include "nubix/thread/Thread.h"

namespace nubix {

const char* FatalSignals::appname_ = "(unknown app)";
const char* FatalSignals::core_dir_ = nullptr;
bool FatalSignals::in_abort_handler_ = false;

namespace {
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT};
}

void FatalSignals::init(const char* appname) {
  appname_ = appname;
  StackTrace::warm_up();
  for (int sig : kFatalSignals) signal(sig, FatalSignals::handler);
}

void FatalSignals::cancel() {
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
}

void FatalSignals::set_core_dir(const char* dir) { core_dir_ = dir; }

void FatalSignals::die() {
  Breaker::break_here();
  if (Log::instance_ != nullptr) Log::instance_->flush_for_crash();
  StackTrace::print_current_trace(false);
  if (core_dir_ != nullptr) {
    fprintf(stderr, "fatal handler chdir'ing to core dir '%s'\n", core_dir_);
    if (chdir(core_dir_) != 0) {
      // The core goes to the current directory instead.
    }
  }
  cancel();
  fflush(stderr);
  abort();
}

void FatalSignals::handler(int sig) {
  const char* signame;
  switch (sig) {
    case SIGQUIT: signame = "SIGQUIT"; break;
    case SIGILL: signame = "SIGILL"; break;
    case SIGABRT: signame = "SIGABRT"; break;
    case SIGBUS: signame = "SIGBUS"; break;
    case SIGFPE: signame = "SIGFPE"; break;
    case SIGSEGV: signame = "SIGSEGV"; break;
    default:
      fprintf(stderr, "ERROR: UNEXPECTED FATAL SIGNAL %d\n", sig);
      exit(1);
  }

  if (!in_abort_handler_ && Log::instance_ != nullptr) Log::instance_->flush_for_crash();
  fprintf(stderr, "ERROR: %s (pid %d) got fatal %s - will dump core\n", appname_,
          static_cast<int>(getpid()), signame);
  if (!in_abort_handler_ && core_dir_ != nullptr) {
    fprintf(stderr, "fatal handler chdir'ing to core dir '%s'\n", core_dir_);
    if (chdir(core_dir_) != 0) {
      // The core goes to the current directory instead.
    }
  }
  StackTrace::print_current_trace(true);
  fflush(stderr);

  if (sig != SIGABRT && sig != SIGQUIT) {
    signal(sig, SIG_DFL);
    return;
  }

  if (in_abort_handler_) return;
  in_abort_handler_ = true;
  for (int i = 0; i < Thread::max_live_threads_; ++i) {
    Thread* t = Thread::all_threads_[i];
    if (t == nullptr) continue;
    ThreadId_t tid = t->thread_id();
    if (pthread_equal(tid, Thread::current())) continue;
    fprintf(stderr, "fatal handler sending signal to thread %p\n", reinterpret_cast<void*>(tid));
    fflush(stderr);
    pthread_kill(tid, sig);
    sleep(1);
  }
  fprintf(stderr, "fatal handler dumping core\n");
  fflush(stderr);
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
}

}  // namespace nubix
