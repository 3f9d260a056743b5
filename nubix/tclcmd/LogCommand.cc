/*
 * Implements the "log" command on the process's Log singleton: the fixed sub-command words are
 * tried first, and any other four-word use writes one log line on the given path. The two
 * LogNameOpt objects bound in the constructor expose the log file name and the rules file path to
 * the generic set and info sub-commands, calling Log's getter and setter each time.
 */
#include "nubix/tclcmd/LogCommand.h"

#include <cstring>
#include <string>

#include "nubix/debug/Log.h"

namespace nubix {

namespace {

// A text setting of the log, read and set through the log's own operations:
// other threads rotate the log and re-read the rules while a script sets
// the names, so the fields are never touched directly.
class LogNameOpt : public Opt {
 public:
  typedef std::string (Log::*Getter)() const;
  typedef void (Log::*Setter)(const std::string&);

  LogNameOpt(const char* longopt, Getter getter, Setter setter, const char* desc)
      : Opt(0, longopt, true, "file", desc, nullptr), getter_(getter), setter_(setter) {}

  int set(const char* val, size_t len) override {
    // A null value is refused with -1, which cmd_set turns into its "invalid value" result.
    if (val == nullptr) return -1;
    (Log::instance()->*setter_)(std::string(val, len));
    mark_given();
    return 0;
  }

  bool get(std::string* out) const override {
    *out = (Log::instance()->*getter_)();
    return true;
  }

 private:
  const Getter getter_;
  const Setter setter_;
};

const char USAGE[] =
    "log <path> <level> <message>, log prefix <prefix>, log rotate, log dump_rules or "
    "log reparse";

}  // namespace

LogCommand::LogCommand() : TclCommand("log", nullptr) {
  bind_var(new LogNameOpt("logfile", &Log::logfile, &Log::set_logfile,
                          "The pathname to the logfile."));
  bind_var(new LogNameOpt("debug_file", &Log::debug_path, &Log::set_debug_path,
                          "The pathname to the log rules file."));
  add_to_help("<path> <level> <string>", "Log message string with path, level");
  add_to_help("prefix <prefix>", "Set logging prefix");
  add_to_help("rotate", "Rotate the log file");
  add_to_help("dump_rules", "Show log filter rules");
  add_to_help("reparse", "Reparse the rules file");
}

int LogCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  (void)interp;
  Log* log = Log::instance();
  if (argc == 3 && strcmp(argv[1], "prefix") == 0) {
    log->set_prefix(argv[2]);
    // Logged when debug is enabled either on "/log" or on this command's class name.
    if (nubix::log_enabled(LOG_DEBUG, "/log") || nubix::log_enabled(LOG_DEBUG, classname())) {
      logf("/log", LOG_DEBUG, "set logging prefix to '%s'", argv[2]);
    }
    return TCL_OK;
  }
  if (argc == 2 && strcmp(argv[1], "rotate") == 0) {
    log->rotate();
    return TCL_OK;
  }
  if (argc == 2 && strcmp(argv[1], "dump_rules") == 0) {
    StringBuffer buf(256);
    log->dump_rules(&buf);
    set_result(buf.c_str());
    return TCL_OK;
  }
  // "reparse_debug_file" is accepted as well as "reparse".
  if (argc == 2 && (strcmp(argv[1], "reparse_debug_file") == 0 || strcmp(argv[1], "reparse") == 0)) {
    log->parse_debug_file(nullptr);
    return TCL_OK;
  }
  if (argc != 4) {
    // The count alone does not tell a person which forms there are.
    wrong_num_args(argc, argv, 1, 4, 4);
    // The usage is appended to the text wrong_num_args just set, e.g. for "log x": wrong # args:
    // "log" takes 3 arguments, got 1; use log <path> ...; result() is copied into the buffer
    // before the new result replaces it.
    resultf("%s; use %s", TclCommandInterp::instance()->result(), USAGE);
    return TCL_ERROR;
  }
  log_level_t level = str2level(argv[2]);
  if (level == LOG_INVALID) {
    resultf("invalid log level %s", argv[2]);
    return TCL_ERROR;
  }
  // The message is passed through "%s", so percent signs in the script's text are printed as they
  // are.
  logf(argv[1], level, "%s", argv[3]);
  return TCL_OK;
}

}  // namespace nubix
