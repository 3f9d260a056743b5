// Base class of a daemon program's main object. It owns the standard
// command-line options (-v version, -o output, -l level, -s seed, -h help,
// --rules, and on request -d daemonize with --pid-file, and -c conf),
// runs the fixed start-up sequence, and turns SIGTERM and SIGINT into a
// call of on_stop(), so a program needs no signal plumbing of its own.
//
// A program derives from App, overrides fill_options() (calling
// fill_default_options() with the flags it wants, then adding its own
// options to opts_), validate_options() as needed, and run(); its main()
// is one line:
//
//   int main(int argc, char** argv) {
//     static Counterd app;  // lives until the process ends
//     return app.main(argc, argv);
//   }
//
// run() sets the program up, calls serving() once it serves (this writes
// the pid file and, in daemon mode, lets the shell process exit with 0),
// and returns when stopping() becomes true, 0 for an orderly stop. A run()
// that fails returns its status; one that returns 0 without having called
// serving() is a failure too. Either way main() prints why on standard
// error (the log file in daemon mode), and the shell process of a daemon
// exits with the status and names the log.
//
// Reloading: SIGHUP re-reads the log rules, then calls on_reload() on the
// signal thread.
//
// Stopping: the first SIGTERM or SIGINT calls on_stop() on the App's
// signal thread (a nubix::Thread started by main(); these signals and
// SIGHUP are blocked in every other thread). The default on_stop() calls
// request_stop(): stopping() becomes true, wait_for_stop() returns, and
// every notifier made by new_stop_notifier() is notified, so an
// IPListener::accept() or a read that waits on one returns IOINTR. A
// program whose main loop is elsewhere (a Tcl event loop) overrides
// on_stop() to end it.
//
// Threads: init_app() and main() run on the main thread before any other
// thread exists; request_stop(), stopping() and new_stop_notifier() may be
// called from any thread. The App must live until the process ends (the
// fatal-signal handler keeps a pointer to name_).
#ifndef NUBIX_UTIL_APP_H
#define NUBIX_UTIL_APP_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"
#include "nubix/io/Notifier.h"
#include "nubix/thread/Mutex.h"
#include "nubix/util/Daemonizer.h"
#include "nubix/util/Getopt.h"

namespace nubix {

class Thread;

class App : public Logger {
 public:
  enum default_opt_flags_t {
    DAEMONIZE_OPT = 2,  // -d, --daemonize and --pid-file <path>
    CONF_FILE_OPT = 4,  // -c, --conf <conf>
  };

  // The rules file read when --rules is not given.
  static constexpr const char* DEFAULT_RULES_PATH = "~/.nubixdebug";

  // The log path is name; name and version appear in the version line.
  App(const char* classname, const char* name, const char* version);
  virtual ~App();

  // The whole life of the program: init_app(), the signal thread, run(),
  // and the checks and clean-up described above. Returns the exit status.
  int main(int argc, char* const* argv);

  // Returns only in the process that goes on running; every failure ends
  // the process with a message on standard error and status 1 (in daemon
  // mode also a log file that cannot be opened). Descriptors 0-2 that are
  // closed are first opened on /dev/null. main() calls it.
  void init_app(int argc, char* const* argv);

  // Adds the program's options to opts_; the default offers the basic set.
  virtual void fill_options();

  // Checks the arguments from argv[remainder] on, the first that was not
  // an option. The default accepts none.
  virtual void validate_options(int argc, char* const* argv, int remainder);

  // The program's work; see above. The default serves until stopped.
  virtual int run();

  // Called on the signal thread for SIGTERM and SIGINT (sig). The default
  // calls request_stop().
  virtual void on_stop(int sig);

  // Called on the signal thread for SIGHUP, after the log rules were read
  // again: a program reloads what it may change while it serves (a
  // certificate, a password file). The default does nothing. It runs while
  // run() does, and may also come before run() starts or after it returned.
  virtual void on_reload();

  // Ends the program's run: see above. Any thread, any number of times.
  void request_stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Blocks until request_stop() was called.
  void wait_for_stop();

  // A notifier for an I/O object (which takes ownership) whose blocking
  // calls should end when the program stops. Already notified when the
  // stop was requested before; it leaves the App's list when deleted.
  Notifier* new_stop_notifier();

  // Says that the program serves: writes the pid file (when --pid-file
  // was given; the file is locked and removed at exit) and tells the
  // waiting shell process of a daemon that start-up succeeded. Returns 0,
  // or -1 after printing why (the pid file cannot be written, or another
  // running process holds it). Called once, on the main thread.
  int serving();

 protected:
  void fill_default_options(int flags);
  void set_extra_usage(const std::string& extra) { extra_usage_ = extra; }
  [[noreturn]] void print_usage_and_exit();
  // Reports status to the waiting shell process (in daemon mode, after the
  // fork) and exits with it.
  [[noreturn]] void notify_and_exit(char status);

  Getopt opts_;
  std::string name_;
  std::string version_;
  std::string extra_usage_;
  int random_seed_;
  bool random_seed_set_;
  bool print_version_;
  bool print_help_;
  std::string loglevelstr_;
  log_level_t loglevel_;
  std::string logfile_;
  std::string debugpath_;  // the rules file (--rules)
  bool daemonize_;
  Daemonizer daemonizer_;
  std::string conf_file_;
  bool conf_file_set_;
  std::string pid_file_;   // empty: none
  bool ignore_sigpipe_;

 private:
  class StopNotifier;

  static void open_standard_descriptors();
  void init_log();
  void init_signals();
  void init_random();
  void start_signal_thread();
  void stop_signal_thread();
  void signal_loop();
  void forget_stop_notifier(StopNotifier* n);
  void remove_pid_file();
  // Prints a failure of the program's run on standard error and in the log.
  void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::atomic<bool> stopping_;
  bool served_;
  int pid_fd_;
  std::unique_ptr<Notifier> stopped_;  // pending once the stop was requested
  std::unique_ptr<Notifier> quit_signals_;
  std::unique_ptr<Thread> signal_thread_;
  int signal_fd_;
  Mutex stop_lock_;  // guards stop_notifiers_ and the stop request
  std::vector<StopNotifier*> stop_notifiers_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_APP_H
