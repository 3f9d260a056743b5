/*
 * Prints the current time of day as seconds and microseconds, and refuses any word after the
 * command name.
 */
#include "nubix/tclcmd/GettimeofdayCommand.h"

#include <sys/time.h>

namespace nubix {

GettimeofdayCommand::GettimeofdayCommand() : TclCommand("gettimeofday", nullptr) {
  add_to_help("gettimeofday", "Print the result of gettimeofday() in secs.usecs format");
}

int GettimeofdayCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  (void)interp;
  if (argc != 1) {
    // With min and max both 1 and one word parsed, the message reads "takes no arguments".
    wrong_num_args(argc, argv, 1, 1, 1);
    return TCL_ERROR;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  resultf("%lu.%lu", static_cast<unsigned long>(tv.tv_sec),
          static_cast<unsigned long>(tv.tv_usec));
  return TCL_OK;
}

}  // namespace nubix
