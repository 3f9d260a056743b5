// The "help" command: the help text of every registered command, or of the
// one named. Registered by TclCommandInterp::init(); runs on the
// interpreter's thread.
#ifndef NUBIX_TCLCMD_HELPCOMMAND_H
#define NUBIX_TCLCMD_HELPCOMMAND_H

#include "nubix/tclcmd/TclCommand.h"

namespace nubix {

class HelpCommand : public TclCommand {
 public:
  HelpCommand();
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_HELPCOMMAND_H
