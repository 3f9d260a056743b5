/*
 * Refuses every use of "debug" with an error: a missing sub-command, and any sub-command, which is
 * named back in the message.
 */
#include "nubix/tclcmd/DebugCommand.h"

namespace nubix {

DebugCommand::DebugCommand() : TclCommand("debug", nullptr) {}

int DebugCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  (void)interp;
  if (argc <= 1) {
    set_result("need a subcommand");
    return TCL_ERROR;
  }
  resultf("unimplemented debug subcommand: %s", argv[1]);
  return TCL_ERROR;
}

}  // namespace nubix
