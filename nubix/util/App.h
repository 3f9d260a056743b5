// Base class of a daemon program's main object. It owns the standard
// command-line options (-v version, -o output, -l level, -s seed, and on
// request -d daemonize and -c conf) and init_app() runs the fixed start-up
// sequence: options, version print, option check, log, signals, random
// seed, and in daemon mode the fork into the background.
//
// A program derives from App, overrides fill_options() (calling
// fill_default_options() with the flags it wants, then adding its own
// options to opts_) and validate_options() as needed, calls init_app()
// from main and then runs its own work. In daemon mode it reports its
// start-up result through daemonizer_.notify_parent() or ends through
// notify_and_exit().
//
// init_app() runs on the main thread before any other thread exists. The
// App must live until the process ends (the fatal-signal handler keeps a
// pointer to name_).
#ifndef NUBIX_UTIL_APP_H
#define NUBIX_UTIL_APP_H

#include <string>

#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"
#include "nubix/util/Daemonizer.h"
#include "nubix/util/Getopt.h"

namespace nubix {

class App : public Logger {
 public:
  enum default_opt_flags_t {
    DAEMONIZE_OPT = 2,  // -d, --daemonize
    CONF_FILE_OPT = 4,  // -c, --conf <conf>
  };

  // The log path is name; name and version appear in the version line.
  App(const char* classname, const char* name, const char* version);
  virtual ~App();

  // Returns only in the process that goes on running; every failure ends
  // the process with a message on standard error and status 1 (in daemon
  // mode also a log file that cannot be opened). Descriptors 0-2 that are
  // closed are first opened on /dev/null.
  void init_app(int argc, char* const* argv);

  // Adds the program's options to opts_; the default offers -v -o -l -s.
  virtual void fill_options();

  // Checks the arguments from argv[remainder] on, the first that was not
  // an option. The default accepts none.
  virtual void validate_options(int argc, char* const* argv, int remainder);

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
  std::string loglevelstr_;
  log_level_t loglevel_;
  std::string logfile_;
  std::string debugpath_;
  bool daemonize_;
  Daemonizer daemonizer_;
  std::string conf_file_;
  bool conf_file_set_;
  bool ignore_sigpipe_;

 private:
  static void open_standard_descriptors();
  void init_log();
  void init_signals();
  void init_random();
};

}  // namespace nubix

#endif  // NUBIX_UTIL_APP_H
