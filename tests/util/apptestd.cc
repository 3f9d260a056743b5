// A small program on App for the AppTest cases. Besides the standard
// options (all of them, or only the basic four when APPTESTD_BASIC is set
// in the environment) it takes
//   -r <rules>   the log rules file
//   -t <ms>      how long to run the work loop; -1 until SIGTERM / SIGINT
//   -n <status>  the start-up status reported in daemon mode
// After start-up it logs its pid and two random numbers, writes a line to
// standard output and one to standard error, and logs a tick (info) and a
// detail line (debug, under /apptestd/work) every 20 ms.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nubix/debug/Log.h"
#include "nubix/util/App.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int sig) { g_stop = sig; }

class AppTestd : public nubix::App {
 public:
  AppTestd() : App("AppTestd", "apptestd", "1.2.3") {}

  void fill_options() override {
    if (getenv("APPTESTD_BASIC") != nullptr) {
      fill_default_options(0);
      return;
    }
    fill_default_options(DAEMONIZE_OPT | CONF_FILE_OPT);
    opts_.addopt(new nubix::StringOpt('r', "rules", &debugpath_, "<rules>", "log rules file"));
    opts_.addopt(new nubix::IntOpt('t', "run-ms", &run_ms_, "<ms>", "run time, -1 for ever"));
    opts_.addopt(new nubix::IntOpt('n', "notify", &notify_, "<status>", "start-up status"));
  }

  int run() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    logf(nubix::LOG_NOTICE, "pid %d sid %d", static_cast<int>(getpid()),
         static_cast<int>(getsid(0)));
    long r1 = random();
    int r2 = rand();
    logf(nubix::LOG_NOTICE, "random %ld rand %d", r1, r2);
    printf("stdout line from %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    fprintf(stderr, "stderr line from %d\n", static_cast<int>(getpid()));
    if (daemonize_) daemonizer_.notify_parent(notify_);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int tick = 0; g_stop == 0; ++tick) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (run_ms_ >= 0 && elapsed >= run_ms_) break;
      if (nubix::log_enabled(nubix::LOG_INFO, "/apptestd/work")) {
        nubix::logf("/apptestd/work", nubix::LOG_INFO, "tick %d", tick);
      }
      if (nubix::log_enabled(nubix::LOG_DEBUG, "/apptestd/work")) {
        nubix::logf("/apptestd/work", nubix::LOG_DEBUG, "detail %d", tick);
      }
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    logf(nubix::LOG_NOTICE, "exiting (signal %d)", static_cast<int>(g_stop));
    return 0;
  }

 private:
  int run_ms_ = 0;
  int notify_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  static AppTestd app;
  app.init_app(argc, argv);
  return app.run();
}
