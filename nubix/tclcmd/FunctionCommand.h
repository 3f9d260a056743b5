// A Tcl command made of a callable, for a command that needs no class of
// its own: fn gets the words (argv[0] is the command's name), fills
// *result and returns TCL_OK or TCL_ERROR. It runs on the interpreter's
// thread, like every command; what it reaches from other threads it must
// lock itself.
#ifndef NUBIX_TCLCMD_FUNCTIONCOMMAND_H
#define NUBIX_TCLCMD_FUNCTIONCOMMAND_H

#include <functional>
#include <string>
#include <utility>

#include "nubix/tclcmd/TclCommand.h"

namespace nubix {

class FunctionCommand : public TclCommand {
 public:
  typedef std::function<int(int argc, const char** argv, std::string* result)> fn_t;

  // help: one line for the "help" listing.
  FunctionCommand(const char* name, const char* help, fn_t fn)
      : TclCommand(name), fn_(std::move(fn)) {
    add_to_help("", help);
  }

  int exec(int argc, const char** argv, Tcl_Interp* interp) override {
    (void)interp;
    std::string result;
    int code = fn_(argc, argv, &result);
    set_result(result.c_str());
    return code;
  }

 private:
  const fn_t fn_;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_FUNCTIONCOMMAND_H
