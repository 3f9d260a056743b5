// The "gettimeofday" command: the time of day as "<seconds>.<microseconds>",
// both plain decimal numbers (12 s and 5 us read "12.5"; a script that
// wants a number reads the two parts separately). Runs on the
// interpreter's thread; owned by the interpreter.
#ifndef NUBIX_TCLCMD_GETTIMEOFDAYCOMMAND_H
#define NUBIX_TCLCMD_GETTIMEOFDAYCOMMAND_H

#include "nubix/tclcmd/TclCommand.h"

namespace nubix {

class GettimeofdayCommand : public TclCommand {
 public:
  GettimeofdayCommand();
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_GETTIMEOFDAYCOMMAND_H
