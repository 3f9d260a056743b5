// MailCommand: the console's "mail" command over a MailDrop (count, list,
// show, xml).
//
// Runs on the console's (Tcl) thread; the mail drop is not owned and must
// outlive the command.
#ifndef NUBIXD_MAILCOMMAND_H
#define NUBIXD_MAILCOMMAND_H

#include "nubix/tclcmd/TclCommand.h"

namespace nubixd {

class MailDrop;

class MailCommand : public nubix::TclCommand {
 public:
  explicit MailCommand(MailDrop* drop);
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;

 private:
  int wrong(int argc, const char** argv, int min, int max);

  MailDrop* const drop_;
};

}  // namespace nubixd

#endif  // NUBIXD_MAILCOMMAND_H
