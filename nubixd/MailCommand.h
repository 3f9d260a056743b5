// The console's commands over the mail drop and the relay:
//
//   mail count | list ?n? | show <id> | xml <id> | delete <id> | hold <id>
//        | release <id> | flush
//   queue
//
// What comes from outside (addresses, the HELO name, subjects, replies) is
// shown with its control characters escaped ("\x1b"), so that nothing a
// client sent can drive the operator's terminal. "mail xml" carries a field
// that XML cannot hold (control or non-UTF-8 bytes) as base64, with an
// attribute <field>_encoding="base64" saying so.
//
// Run on the console's (Tcl) thread; the mail drop and the relay (null
// without one) are not owned and must outlive the commands.
#ifndef NUBIXD_MAILCOMMAND_H
#define NUBIXD_MAILCOMMAND_H

#include <string>

#include "nubix/tclcmd/TclCommand.h"

namespace nubixd {

class MailDrop;
class Relay;

class MailCommand : public nubix::TclCommand {
 public:
  MailCommand(MailDrop* drop, Relay* relay);
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;

  // s with each byte below 0x20, DEL, each byte from 0x80 and the
  // backslash written as "\xNN".
  static std::string escape(const std::string& s);

 private:
  int wrong(int argc, const char** argv, int min, int max);
  int list(int argc, const char** argv);
  int show(const char* op, u_int64_t id, Tcl_Interp* interp);
  int hold(u_int64_t id, bool held);

  MailDrop* const drop_;
  Relay* const relay_;
};

class QueueCommand : public nubix::TclCommand {
 public:
  QueueCommand(MailDrop* drop, Relay* relay);
  int exec(int argc, const char** argv, Tcl_Interp* interp) override;

 private:
  MailDrop* const drop_;
  Relay* const relay_;
};

}  // namespace nubixd

#endif  // NUBIXD_MAILCOMMAND_H
