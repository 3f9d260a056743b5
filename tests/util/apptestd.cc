// A small program on App for the AppTest cases. Besides the standard
// options (all of them, or only the basic set when APPTESTD_BASIC is set
// in the environment) it takes
//   -t <ms>      how long to run the work loop; -1 until SIGTERM / SIGINT
//   -n <status>  0: serve; above 0: fail start-up with that status;
//                -1: return 0 without ever saying it serves
// After start-up it logs its pid and two random numbers, writes a line to
// standard output and one to standard error, and logs a tick (info) and a
// detail line (debug, under /apptestd/work) every 20 ms; SIGHUP logs
// "reload <n>".
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "nubix/debug/Log.h"
#include "nubix/util/App.h"

namespace {

class AppTestd : public nubix::App {
 public:
  AppTestd() : App("AppTestd", "apptestd", "1.2.3") {}

  void fill_options() override {
    if (getenv("APPTESTD_BASIC") != nullptr) {
      fill_default_options(0);
      return;
    }
    fill_default_options(DAEMONIZE_OPT | CONF_FILE_OPT);
    opts_.addopt(new nubix::IntOpt('t', "run-ms", &run_ms_, "<ms>", "run time, -1 for ever"));
    opts_.addopt(new nubix::IntOpt('n', "notify", &notify_, "<status>", "start-up status"));
  }

  void on_stop(int sig) override {
    stop_signal_ = sig;
    App::on_stop(sig);
  }

  void on_reload() override {
    nubix::logf("/apptestd/work", nubix::LOG_NOTICE, "reload %d", ++reloads_);
  }

  int run() override {
    logf(nubix::LOG_NOTICE, "pid %d sid %d", static_cast<int>(getpid()),
         static_cast<int>(getsid(0)));
    long r1 = random();
    int r2 = rand();
    logf(nubix::LOG_NOTICE, "random %ld rand %d", r1, r2);
    printf("stdout line from %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    fprintf(stderr, "stderr line from %d\n", static_cast<int>(getpid()));
    if (notify_ != 0) return notify_ > 0 ? notify_ : 0;
    if (serving() != 0) return 1;

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int tick = 0; !stopping(); ++tick) {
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
    logf(nubix::LOG_NOTICE, "exiting (signal %d)", stop_signal_.load());
    return 0;
  }

 private:
  int run_ms_ = 0;
  int notify_ = 0;
  std::atomic<int> stop_signal_{0};
  int reloads_ = 0;  // signal thread only
};

}  // namespace

int main(int argc, char** argv) {
  static AppTestd app;
  return app.main(argc, argv);
}
