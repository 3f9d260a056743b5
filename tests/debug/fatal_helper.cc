// A process that dies in the way its first argument names, for the
// fatal-signal tests: segv, quit (with two more live threads), abort,
// assert, coredir <dir>, doublefree (heap corruption found by the C library
// while it holds its allocator lock, with one more live thread), send
// <kill|raise|tgkill> <signal number> (a fault signal sent, not raised by a
// fault), libcframe (a fault in a callback called by the C library).
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/FatalSignals.h"
#include "nubix/debug/Log.h"
#include "nubix/thread/Thread.h"

namespace {

std::atomic<int> g_ready{0};

class Sleeper : public nubix::Thread {
 public:
  Sleeper() : Thread("sleeper", CREATE_JOINABLE) {}

 protected:
  void run() override {
    g_ready.fetch_add(1);
    for (;;) pause();
  }
};

__attribute__((noinline)) void crash_here(volatile int* p) { *p = 1; }

volatile int* g_bad = nullptr;

int crashing_compare(const void* a, const void* b) {
  crash_here(g_bad);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Too big for the per-thread caches and the fast bins, and not next to the
// top of the heap: the second free is caught with the arena locked. A C++
// function, so that the trace has a name to demangle.
__attribute__((noinline)) void free_twice() {
  char* volatile p = static_cast<char*>(malloc(64 * 1024));
  char* volatile guard = static_cast<char*>(malloc(64 * 1024));
  p[0] = guard[0] = 1;
  free(p);
  free(p);
  fprintf(stderr, "double free survived\n");
}

void start_sleepers(Sleeper* s, int n) {
  for (int i = 0; i < n; ++i) s[i].start();
  while (g_ready.load() < n) usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  struct rlimit rl = {0, 0};
  setrlimit(RLIMIT_CORE, &rl);  // no core files in the test directory
  if (argc < 2) return 2;
  nubix::Log::init("-", nubix::LOG_INFO, "", "");
  nubix::FatalSignals::init("fatal_helper");
  if (strcmp(argv[1], "segv") == 0) {
    // A small non-null address: a real fault that no sanitizer check intercepts.
    crash_here(reinterpret_cast<volatile int*>(static_cast<uintptr_t>(argc) * 8));
  } else if (strcmp(argv[1], "quit") == 0 || strcmp(argv[1], "abort") == 0) {
    Sleeper s[2];
    start_sleepers(s, 2);
    raise(strcmp(argv[1], "quit") == 0 ? SIGQUIT : SIGABRT);
  } else if (strcmp(argv[1], "doublefree") == 0) {
    Sleeper s[1];
    start_sleepers(s, 1);
    free_twice();
  } else if (strcmp(argv[1], "send") == 0 && argc > 3) {
    int sig = atoi(argv[3]);
    if (strcmp(argv[2], "kill") == 0) kill(getpid(), sig);
    else if (strcmp(argv[2], "raise") == 0) raise(sig);
    else syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
    fprintf(stderr, "carried on after signal %d\n", sig);
  } else if (strcmp(argv[1], "libcframe") == 0) {
    int v[64];
    for (int i = 0; i < 64; ++i) v[i] = 64 - i;
    g_bad = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(argc) * 8);
    qsort(v, 64, sizeof(int), crashing_compare);
  } else if (strcmp(argv[1], "assert") == 0) {
    int buf_ = 0;
    ASSERT(buf_ != 0);
  } else if (strcmp(argv[1], "coredir") == 0 && argc > 2) {
    nubix::FatalSignals::set_core_dir(argv[2]);
    PANIC("going down in %s", "style");
  } else if (strcmp(argv[1], "unexpected") == 0) {
    // Route a signal number the handler does not know through it.
    struct Peek : nubix::FatalSignals {
      static void call(int s) { handler(s); }
    };
    Peek::call(SIGUSR2);
  }
  return 3;
}
