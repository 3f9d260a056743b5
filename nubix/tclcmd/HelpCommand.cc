/*
 * Lists help text: with no argument it joins the help of every registered command, and with one
 * argument it shows that command's help.
 */
#include "nubix/tclcmd/HelpCommand.h"

namespace nubix {

HelpCommand::HelpCommand() : TclCommand("help", nullptr) {
  add_to_help("[command]", "Show the help of every command, or of one command");
}

int HelpCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  (void)interp;
  TclCommandInterp* ti = TclCommandInterp::instance();
  if (argc == 1) {
    // Sorted by name: the registry is a map.
    StringBuffer buf(1024);
    for (const auto& c : ti->commands()) buf.append(c.second->help_string());
    set_result(buf.c_str());
    return TCL_OK;
  }
  if (argc != 2) {
    wrong_num_args(argc, argv, 1, 1, 2);
    return TCL_ERROR;
  }
  // Looked up by the registry's full name, so a command in a namespace must be asked for as
  // "ns::name".
  TclCommand* cmd = ti->lookup(argv[1]);
  if (cmd == nullptr) {
    resultf("help: no command %s", argv[1]);
    return TCL_ERROR;
  }
  set_result(cmd->help_string());
  return TCL_OK;
}

}  // namespace nubix
