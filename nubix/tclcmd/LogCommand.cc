#include "nubix/tclcmd/LogCommand.h"

#include <cstring>

#include "nubix/debug/Log.h"

namespace nubix {

LogCommand::LogCommand() : TclCommand("log", nullptr) {
  Log* log = Log::instance();
  bind_var(new StringOpt("logfile", &log->logfile_, "file", "The pathname to the logfile.",
                         nullptr));
  bind_var(new StringOpt("debug_file", &log->debug_path_, "file",
                         "The pathname to the log rules file.", nullptr));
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
  if (argc == 2 && (strcmp(argv[1], "reparse_debug_file") == 0 || strcmp(argv[1], "reparse") == 0)) {
    log->parse_debug_file(nullptr);
    return TCL_OK;
  }
  if (argc != 4) {
    wrong_num_args(argc, argv, 1, 4, 4);
    return TCL_ERROR;
  }
  log_level_t level = str2level(argv[2]);
  if (level == LOG_INVALID) {
    resultf("invalid log level %s", argv[2]);
    return TCL_ERROR;
  }
  logf(argv[1], level, "%s", argv[3]);
  return TCL_OK;
}

}  // namespace nubix
