// The "debug" command: the registered name for debugging sub-commands.
// None exists yet, so every use reports an error. Runs on the
// interpreter's thread; owned by the interpreter.
#ifndef NUBIX_TCLCMD_DEBUGCOMMAND_H
#define NUBIX_TCLCMD_DEBUGCOMMAND_H

#include "nubix/tclcmd/TclCommand.h"

namespace nubix {

class DebugCommand : public TclCommand {
 public:
  DebugCommand();
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_DEBUGCOMMAND_H
