// A process that dies in the way its first argument names, for the
// fatal-signal tests: segv, quit (with two more live threads), abort,
// assert, coredir <dir>.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
    Sleeper a, b;
    a.start();
    b.start();
    while (g_ready.load() < 2) usleep(1000);
    raise(strcmp(argv[1], "quit") == 0 ? SIGQUIT : SIGABRT);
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
