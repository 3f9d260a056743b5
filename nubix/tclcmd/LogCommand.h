// The "log" command: lets a script write log lines, change the line
// prefix, reopen the log file, show and re-read the log rules, and read or
// set the log file name ("logfile") and the rules file path ("debug_file"),
// which take effect at the next rotate / reparse.
//
//   log <path> <level> <string>   one line at level on path
//   log prefix <prefix>           the prefix of every later line
//   log rotate                    reopen the log file
//   log dump_rules                the rules, as text
//   log reparse                   re-read the rules file
//   log set|info ...              the bound variables (TclCommand)
//
// The log must be initialised first. The two variables are the log's own
// settings, read and set through its operations, which guard them against
// the threads that rotate the log or re-read the rules meanwhile. Runs on
// the interpreter's thread; owned by the interpreter.
#ifndef NUBIX_TCLCMD_LOGCOMMAND_H
#define NUBIX_TCLCMD_LOGCOMMAND_H

#include "nubix/tclcmd/TclCommand.h"

namespace nubix {

class LogCommand : public TclCommand {
 public:
  LogCommand();
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_LOGCOMMAND_H
