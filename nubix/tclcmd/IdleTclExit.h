// Ends the program's Tcl event loop once the program has been idle long
// enough. Every `interval` seconds, on the timer service's thread, it asks
// is_idle(); the first time the answer is yes it writes to a pipe, and a
// Tcl file event on that pipe runs "exit_event_loop" on the interpreter's
// thread. A program derives from it to say what idle means.
//
// Create it on the interpreter's thread after TclCommandInterp::init(). The
// first idle test comes `interval` seconds after the event loop first runs
// (starting the timer in the constructor would let the timer thread call
// is_idle() of an object whose derived part is not built yet). The timer
// is not rescheduled after the idle shutdown. Destroy it only
// while its timer is not pending (after the shutdown was triggered, or
// after cancel(); it is a DELETE_ON_CANCEL timer, so cancel() deletes it),
// and on the interpreter's thread.
#ifndef NUBIX_TCLCMD_IDLETCLEXIT_H
#define NUBIX_TCLCMD_IDLETCLEXIT_H

#include <sys/time.h>
#include <sys/types.h>
#include <tcl.h>

#include <atomic>

#include "nubix/debug/Logger.h"
#include "nubix/io/Notifier.h"
#include "nubix/thread/Timer.h"

namespace nubix {

class IdleTclExit : public Timer, public Logger {
 public:
  explicit IdleTclExit(u_int interval);
  virtual ~IdleTclExit();

  void timeout(const timeval& now) override;

  // Whether the program is idle at now; called on the timer service's
  // thread.
  virtual bool is_idle(const timeval& now) = 0;

 protected:
  void reschedule() { schedule_in(static_cast<int>(interval_ * 1000)); }

  Notifier notifier_;
  u_int interval_;

 private:
  static void start_timer(ClientData data);

  Tcl_Channel channel_;
  bool start_pending_;  // start_timer() not run yet
  // True while timeout() runs: the destructor waits for it, since the
  // event loop may end (and the owner destroy this) before timeout()
  // has returned from notify().
  std::atomic<bool> in_timeout_;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_IDLETCLEXIT_H
