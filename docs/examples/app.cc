// A program on the application skeleton: App gives it the standard
// options (-v -o -l -s, and here -d and -c), the log, fatal-signal
// handling with stack traces, SIGHUP / SIGUSR1 for the log, and daemon
// mode; the program adds its own option and checks its arguments.
//
//   app [-v] [-o <output>] [-l <level>] [-s <seed>] [-d] [-c <conf>] [-n <count>] [word...]
#include <cstdio>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/util/App.h"
#include "nubix/util/Opt.h"

namespace {

class CountApp : public nubix::App {
 public:
  // Class name, program name (also its log path "/count") and version.
  CountApp() : App("CountApp", "count", "1.0") {}

  void fill_options() override {
    fill_default_options(DAEMONIZE_OPT | CONF_FILE_OPT);
    opts_.addopt(new nubix::IntOpt('n', "count", &count_, "<count>", "how far to count"));
  }

  // Called after the options with the index of the first other argument.
  // A bad argument ends the program through print_usage_and_exit()
  // (status 1), before anything else has started.
  void validate_options(int argc, char* const* argv, int remainder) override {
    if (count_ < 1) print_usage_and_exit();
    for (int i = remainder; i < argc; ++i) words_.push_back(argv[i]);
  }

  int run() {
    // The App is a Logger: its lines carry its path and class.
    logf(nubix::LOG_INFO, "counting to %d over %zu words", count_, words_.size());
    long sum = 0;
    for (int i = 1; i <= count_; ++i) sum += i;
    // In daemon mode (-d) the shell that started the program waits for
    // this report; a foreground program goes on without it.
    if (daemonize_) daemonizer_.notify_parent(0);
    printf("sum %ld\n", sum);
    return sum == static_cast<long>(count_) * (count_ + 1) / 2 ? 0 : 1;
  }

 private:
  int count_ = 10;
  std::vector<std::string> words_;
};

}  // namespace

int main(int argc, char** argv) {
  // init_app() keeps pointers into the App for the fatal-signal handler:
  // the App lives as long as the process.
  static CountApp app;
  app.init_app(argc, argv);  // returns only in the process that goes on
  return app.run();
}
