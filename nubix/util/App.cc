#include "nubix/util/App.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/FatalSignals.h"
#include "nubix/thread/Lock.h"
#include "nubix/thread/Thread.h"
#include "nubix/util/Random.h"

namespace nubix {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Children (a command run from the console, a helper program) start with
// the signals that only the signal thread may take unblocked again.
void unblock_stop_signals_in_child() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

// Leaves the App's list when the I/O object that owns it deletes it, so a
// stop request never notifies a notifier that is gone.
class App::StopNotifier : public Notifier {
 public:
  StopNotifier(App* app, const char* logpath) : Notifier(logpath, true), app_(app) {}
  ~StopNotifier() override { app_->forget_stop_notifier(this); }

 private:
  App* const app_;
};

App::App(const char* classname, const char* name, const char* version)
    : Logger(classname, "%s", name),
      name_(name),
      version_(version),
      extra_usage_(""),
      random_seed_(0),
      random_seed_set_(false),
      print_version_(false),
      print_help_(false),
      loglevelstr_(""),
      loglevel_(LOG_INFO),
      logfile_("-"),
      debugpath_(DEFAULT_RULES_PATH),
      daemonize_(false),
      conf_file_(""),
      conf_file_set_(false),
      ignore_sigpipe_(true),
      stopping_(false),
      served_(false),
      pid_fd_(-1),
      signal_fd_(-1) {}

// A program that ends through exit() (notify_and_exit() from run(), say)
// leaves the signal thread running; it ends here, with the static App.
App::~App() {
  if (signal_thread_ && Thread::current_thread() != signal_thread_.get()) stop_signal_thread();
}

void App::fill_options() { fill_default_options(0); }

void App::fill_default_options(int flags) {
  opts_.addopt(new BoolOpt('v', "version", &print_version_, "print version information and exit"));
  opts_.addopt(new BoolOpt('h', "help", &print_help_, "print this help and exit"));
  opts_.addopt(new StringOpt('o', "output", &logfile_, "<output>",
                             "file name for logging output (default - indicates stdout)"));
  opts_.addopt(new StringOpt('l', nullptr, &loglevelstr_, "<level>",
                             "default log level [debug|warn|info|crit]"));
  // Options keep their help text by pointer.
  static const std::string rules_help =
      std::string("log rules file (default ") + DEFAULT_RULES_PATH + ")";
  opts_.addopt(new StringOpt("rules", &debugpath_, "<rules>", rules_help.c_str()));
  opts_.addopt(new IntOpt('s', "seed", &random_seed_, "<seed>", "random number generator seed",
                          &random_seed_set_));
  if (flags & DAEMONIZE_OPT) {
    opts_.addopt(new BoolOpt('d', "daemonize", &daemonize_, "run as a daemon"));
    opts_.addopt(new StringOpt("pid-file", &pid_file_, "<path>",
                               "write the process id there while serving"));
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
  stopped_.reset(new Notifier("/nubix/app/stop", true));
  fill_options();
  int remainder = opts_.getopt(argv[0], argc, argv, extra_usage_);
  if (print_version_) {
    printf("%s version %s\n", name_.c_str(), version_.c_str());
    exit(0);
  }
  if (print_help_) {
    fputs(opts_.usage_text(name_, extra_usage_).c_str(), stdout);
    exit(0);
  }
  validate_options(argc, argv, remainder);
  init_log();
  init_signals();
  init_random();
  if (daemonize_) {
    daemonizer_.failure_note_ = name_ + ": start-up failed; see the log " + logfile_;
    daemonizer_.daemonize(true);
  }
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
    // The shell process still reports to the terminal it was started from.
    daemonizer_.parent_stderr_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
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

int App::main(int argc, char* const* argv) {
  init_app(argc, argv);
  start_signal_thread();
  int status = run();
  stop_signal_thread();
  if (status != 0) {
    report("%s: run() failed with status %d", name_.c_str(), status);
  } else if (!served_) {
    report("%s: run() returned without calling serving(); the program never served",
           name_.c_str());
    status = 1;
  }
  // Nothing happens when serving() told the parent already.
  daemonizer_.notify_parent(status);
  remove_pid_file();
  return status;
}

int App::run() {
  if (serving() != 0) return 1;
  wait_for_stop();
  return 0;
}

void App::report(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // In daemon mode standard error is the log file: one line is enough.
  if (!daemonize_) fprintf(stderr, "%s\n", msg);
  if (log_enabled(LOG_ERR)) logf(LOG_ERR, "%s", msg);
}

void App::start_signal_thread() {
  // Only the signal thread takes SIGTERM, SIGINT and SIGHUP: blocked here, while
  // this is the only thread, so that every thread started later inherits
  // the mask.
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
  pthread_once(&atfork_once, [] { pthread_atfork(nullptr, nullptr, unblock_stop_signals_in_child); });
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) PANIC("signalfd: %s", strerror(errno));
  quit_signals_.reset(new Notifier("/nubix/app/signals", true));
  signal_thread_.reset(new Thread("signals", [this] { signal_loop(); }));
  int err = signal_thread_->start();
  if (err != 0) PANIC("cannot start the signal thread: %s", strerror(err));
}

void App::signal_loop() {
  for (;;) {
    struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {quit_signals_->read_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PANIC("poll on the signal descriptor: %s", strerror(errno));
    }
    if (fds[1].revents != 0) return;
    struct signalfd_siginfo si;
    if (read(signal_fd_, &si, sizeof(si)) != static_cast<ssize_t>(sizeof(si))) continue;
    int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGHUP) {
      // What the log's own handler does in a program without this thread.
      Log::instance()->parse_debug_file(nullptr);
      if (log_enabled(LOG_NOTICE)) {
        logf(LOG_NOTICE, "signal %d (%s): reloading", sig, strsignal(sig));
      }
      on_reload();
      continue;
    }
    if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "signal %d (%s): stopping", sig, strsignal(sig));
    on_stop(sig);
  }
}

void App::stop_signal_thread() {
  if (!signal_thread_) return;
  quit_signals_->notify();
  signal_thread_->join();
  signal_thread_.reset();
  close(signal_fd_);
  signal_fd_ = -1;
}

void App::on_reload() {}

void App::on_stop(int sig) {
  (void)sig;
  request_stop();
}

void App::request_stop() {
  ScopeLock g(&stop_lock_, "App::request_stop");
  stopping_.store(true, std::memory_order_release);
  if (stopped_) stopped_->notify();
  for (StopNotifier* n : stop_notifiers_) n->notify();
}

void App::wait_for_stop() {
  while (!stopping()) stopped_->wait(-1, false);
}

Notifier* App::new_stop_notifier() {
  StopNotifier* n = new StopNotifier(this, logpath());
  ScopeLock g(&stop_lock_, "App::new_stop_notifier");
  stop_notifiers_.push_back(n);
  if (stopping()) n->notify();
  return n;
}

void App::forget_stop_notifier(StopNotifier* n) {
  ScopeLock g(&stop_lock_, "App::forget_stop_notifier");
  stop_notifiers_.erase(std::remove(stop_notifiers_.begin(), stop_notifiers_.end(), n),
                        stop_notifiers_.end());
}

int App::serving() {
  ASSERTF(!served_, "serving() called twice");
  if (!pid_file_.empty()) {
    int fd = open(pid_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      report("%s: cannot open the pid file %s: %s", name_.c_str(), pid_file_.c_str(),
             strerror(errno));
      return -1;
    }
    // The lock lives as long as the process: a second copy of the program
    // finds it taken, and a file left by a crash is free again.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      char held[32] = "";
      ssize_t n = pread(fd, held, sizeof(held) - 1, 0);
      held[n > 0 ? n : 0] = '\0';
      held[strcspn(held, "\n")] = '\0';
      if (err == EWOULDBLOCK) {
        report("%s: the pid file %s is held by running process %s", name_.c_str(),
               pid_file_.c_str(), held[0] != '\0' ? held : "?");
      } else {
        report("%s: cannot lock the pid file %s: %s", name_.c_str(), pid_file_.c_str(),
               strerror(err));
      }
      close(fd);
      return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
      report("%s: cannot write the pid file %s: %s", name_.c_str(), pid_file_.c_str(),
             strerror(errno));
      close(fd);
      return -1;
    }
    pid_fd_ = fd;
  }
  served_ = true;
  if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "serving (pid %d)", static_cast<int>(getpid()));
  daemonizer_.notify_parent(0);
  return 0;
}

void App::remove_pid_file() {
  if (pid_fd_ < 0) return;
  // Removed while still locked, so no other copy can have taken it over.
  unlink(pid_file_.c_str());
  close(pid_fd_);
  pid_fd_ = -1;
}

}  // namespace nubix
