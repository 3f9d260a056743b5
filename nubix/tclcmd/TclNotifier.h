// The Tcl event notifier of the process: waits for file events, timers and
// alerts with poll() on the waiting thread itself. Tcl's own notifier for
// threaded builds watches descriptors from a helper thread and hands every
// file event over to the waiting thread, two extra thread wake-ups per
// event; a console round trip costs several times a plain socket round
// trip that way.
//
// install() puts it in place of Tcl's; it must run before any other Tcl
// call of the process (TclCommandInterp::init does it). Each thread that
// uses Tcl events gets its own state (handlers, alert pipe); file handlers
// belong to the thread that created them, as with Tcl's notifier.
#ifndef NUBIX_TCLCMD_TCLNOTIFIER_H
#define NUBIX_TCLCMD_TCLNOTIFIER_H

namespace nubix {

class TclNotifier {
 public:
  static void install();
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_TCLNOTIFIER_H
