#include "nubix/util/App.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/FatalSignals.h"
#include "nubix/util/Random.h"

namespace nubix {

App::App(const char* classname, const char* name, const char* version)
    : Logger(classname, "%s", name),
      name_(name),
      version_(version),
      extra_usage_(""),
      random_seed_(0),
      random_seed_set_(false),
      print_version_(false),
      loglevelstr_(""),
      loglevel_(LOG_INFO),
      logfile_("-"),
      debugpath_("~/.debug"),
      daemonize_(false),
      conf_file_(""),
      conf_file_set_(false),
      ignore_sigpipe_(true) {}

App::~App() {}

void App::fill_options() { fill_default_options(0); }

void App::fill_default_options(int flags) {
  opts_.addopt(new BoolOpt('v', "version", &print_version_, "print version information and exit"));
  opts_.addopt(new StringOpt('o', "output", &logfile_, "<output>",
                             "file name for logging output (default - indicates stdout)"));
  opts_.addopt(new StringOpt('l', nullptr, &loglevelstr_, "<level>",
                             "default log level [debug|warn|info|crit]"));
  opts_.addopt(new IntOpt('s', "seed", &random_seed_, "<seed>", "random number generator seed",
                          &random_seed_set_));
  if (flags & DAEMONIZE_OPT) {
    opts_.addopt(new BoolOpt('d', "daemonize", &daemonize_, "run as a daemon"));
  }
  if (flags & CONF_FILE_OPT) {
    opts_.addopt(new StringOpt('c', "conf", &conf_file_, "<conf>", "set the configuration file",
                               &conf_file_set_));
  }
}

void App::validate_options(int argc, char* const* argv, int remainder) {
  if (remainder != argc) {
    fprintf(stderr, "invalid argument '%s'\n", argv[remainder]);
    print_usage_and_exit();
  }
}

void App::print_usage_and_exit() {
  opts_.usage(name_, extra_usage_);
  exit(1);
}

void App::notify_and_exit(char status) {
  daemonizer_.notify_parent(status);
  exit(status);
}

void App::open_standard_descriptors() {
  // A descriptor 0, 1 or 2 left closed by whoever started the program would
  // be the next file opened (the log file, say), which standard input,
  // output or error would then name. Each closed one is opened on
  // /dev/null, lowest first, so that open() hands out exactly that number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nfd = open("/dev/null", O_RDWR);
    if (nfd >= 0 && nfd != fd) {
      dup2(nfd, fd);
      close(nfd);
    }
  }
}

void App::init_app(int argc, char* const* argv) {
  open_standard_descriptors();
  fill_options();
  int remainder = opts_.getopt(argv[0], argc, argv, extra_usage_);
  if (print_version_) {
    printf("%s version %s\n", name_.c_str(), version_.c_str());
    exit(0);
  }
  validate_options(argc, argv, remainder);
  init_log();
  init_signals();
  init_random();
  if (daemonize_) daemonizer_.daemonize(true);
}

void App::init_log() {
  if (!loglevelstr_.empty()) {
    loglevel_ = str2level(loglevelstr_.c_str());
    if (loglevel_ == LOG_INVALID) {
      fprintf(stderr,
              "invalid level value '%s' for -l option, expected debug | info | warning | error | "
              "crit\n",
              loglevelstr_.c_str());
      notify_and_exit(1);
    }
  }
  Log::init(logfile_.c_str(), loglevel_, "", debugpath_.c_str());
  if (daemonize_) {
    if (logfile_ == "-") {
      fprintf(stderr, "daemon mode requires setting of -o <logfile>\n");
      notify_and_exit(1);
    }
    // A detached daemon has no other place for its lines.
    if (int err = Log::instance()->open_errno()) {
      fprintf(stderr, "daemon mode cannot open its log file '%s': %s\n", logfile_.c_str(),
              strerror(err));
      notify_and_exit(1);
    }
    Log::instance()->redirect_stdio();
  }
}

void App::init_signals() {
  FatalSignals::init(name_.c_str());
  Log::instance()->add_reparse_handler(SIGHUP);
  Log::instance()->add_rotate_handler(SIGUSR1);
  if (ignore_sigpipe_) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "ignoring SIGPIPE");
    signal(SIGPIPE, SIG_IGN);
  }
}

void App::init_random() {
  if (!random_seed_set_) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    random_seed_ = static_cast<int>(tv.tv_usec);
  }
  if (log_enabled(LOG_NOTICE)) {
    logf(LOG_NOTICE, "random seed is %u\n", static_cast<unsigned int>(random_seed_));
  }
  Random::seed(static_cast<unsigned int>(random_seed_));
}

}  // namespace nubix
