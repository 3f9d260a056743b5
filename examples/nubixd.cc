// nubixd: a small daemon built on App.
//
//   nubixd [-v] [-o <output>] [-l <level>] [-s <seed>] [-d] [-c <conf>]
//
// The configuration file (-c) holds name=value settings, one or more per
// line, "#" starting a comment:
//   interval=<ms>    time between two batches of work (default 500)
//   batch=<n>        items per batch (default 4)
//   rules=<path>     the log rules file (default ~/.debug)
// The daemon handles a few items per batch (hashing some bytes), logs each
// batch with the rate of items per second, and stops on SIGTERM or SIGINT.
// SIGHUP re-reads the log rules, SIGUSR1 reopens the log file.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"
#include "nubix/util/App.h"
#include "nubix/util/HexDumpBuffer.h"
#include "nubix/util/OptParser.h"
#include "nubix/util/Random.h"
#include "nubix/util/RateEstimator.h"
#include "nubix/util/jenkins_hash.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int sig) { g_stop = sig; }

// Handles the items of one batch; logs under /nubixd/worker.
class Worker : public nubix::Logger {
 public:
  Worker() : Logger("Worker", "/nubixd/worker"), items_(0) {}

  void work(int batch, int count) {
    for (int i = 0; i < count; ++i) {
      char item[32];
      int len = snprintf(item, sizeof(item), "item %d.%d/%u", batch, i, nubix::Random::rand(1000));
      u_int32_t hash = nubix::jenkins_hash(reinterpret_cast<u_int8_t*>(item),
                                           static_cast<u_int32_t>(len), 0);
      if (log_enabled(nubix::LOG_DEBUG)) {
        nubix::HexDumpBuffer dump(64);
        dump.append(reinterpret_cast<const u_char*>(item), static_cast<size_t>(len));
        logf(nubix::LOG_DEBUG, "%s hashes to 0x%08x:\n%s", item, hash, dump.hexify().c_str());
      }
      __atomic_add_fetch(&items_, 1, __ATOMIC_RELAXED);
    }
  }

  int* counter() { return &items_; }
  int items() const { return __atomic_load_n(&items_, __ATOMIC_RELAXED); }

 private:
  int items_;
};

class Nubixd : public nubix::App {
 public:
  Nubixd() : App("Nubixd", "nubixd", "0.1.0"), interval_ms_(500), batch_(4) {}

  void fill_options() override { fill_default_options(DAEMONIZE_OPT | CONF_FILE_OPT); }

  void validate_options(int argc, char* const* argv, int remainder) override {
    App::validate_options(argc, argv, remainder);
    if (conf_file_set_ && read_conf() != 0) notify_and_exit(1);
  }

  int run() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // Items per second, sampled every second and smoothed. Its timer thread
    // starts here, after the fork.
    nubix::RateEstimator* rate =
        new nubix::RateEstimator(worker_.counter(), 1000, 0.5);
    logf(nubix::LOG_NOTICE, "nubixd %s started, pid %d, batches of %d every %d ms",
         version_.c_str(), static_cast<int>(getpid()), batch_, interval_ms_);
    if (daemonize_) daemonizer_.notify_parent(0);

    for (int batch = 1; g_stop == 0; ++batch) {
      worker_.work(batch, batch_);
      if (log_enabled(nubix::LOG_INFO)) {
        logf(nubix::LOG_INFO, "batch %d done, %d items so far, %.1f items/s", batch,
             worker_.items(), rate->rate());
      }
      // A signal (SIGHUP, SIGUSR1) cuts the sleep short; sleep out the rest
      // unless it was a signal to stop.
      struct timespec pause = {interval_ms_ / 1000, (interval_ms_ % 1000) * 1000000L};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR && g_stop == 0) {
      }
    }
    rate->cancel();  // the timer service deletes it
    logf(nubix::LOG_NOTICE, "nubixd stopping on signal %d after %d items",
         static_cast<int>(g_stop), worker_.items());
    return 0;
  }

 private:
  // Reads the name=value settings of conf_file_; 0 or -1 after a message.
  int read_conf() {
    nubix::OptParser parser;
    parser.addopt(new nubix::IntOpt("interval", &interval_ms_, "<ms>", "time between batches"));
    parser.addopt(new nubix::IntOpt("batch", &batch_, "<n>", "items per batch"));
    parser.addopt(new nubix::StringOpt("rules", &debugpath_, "<path>", "log rules file"));
    std::string error;
    int ret = parser.parse_file(conf_file_.c_str(), &error);
    if (ret != 0) fprintf(stderr, "nubixd: %s\n", error.c_str());
    if (ret == 0 && (interval_ms_ < 1 || batch_ < 0)) {
      fprintf(stderr, "nubixd: %s: interval must be at least 1 and batch not negative\n",
              conf_file_.c_str());
      ret = -1;
    }
    return ret;
  }

  Worker worker_;
  int interval_ms_;
  int batch_;
};

}  // namespace

int main(int argc, char** argv) {
  static Nubixd app;  // lives until the process ends
  app.init_app(argc, argv);
  return app.run();
}
