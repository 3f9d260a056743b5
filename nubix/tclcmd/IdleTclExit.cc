#include "nubix/tclcmd/IdleTclExit.h"

#include <sched.h>

#include <cstdint>

#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

IdleTclExit::IdleTclExit(u_int interval)
    : Timer(DELETE_ON_CANCEL),
      Logger("IdleTclExit", "/command/idle_exit"),
      notifier_("/command/idle_exit", false),
      interval_(interval),
      channel_(nullptr),
      start_pending_(false),
      in_timeout_(false) {
  TclCommandInterp* ti = TclCommandInterp::instance();
  channel_ = ti->register_file_channel(
      reinterpret_cast<ClientData>(static_cast<intptr_t>(notifier_.read_fd())), TCL_READABLE);
  int ret = -1;
  if (channel_ != nullptr) {
    StringBuffer cmd("fileevent %s readable exit_event_loop", Tcl_GetChannelName(channel_));
    ret = ti->exec_command(cmd.c_str());
  }
  if (ret != 0 && log_enabled(LOG_ERR)) logf(LOG_ERR, "error setting up file event");
  // Scheduled once the event loop runs, not here: the derived part of the
  // object, whose is_idle() the timer thread calls, is not built yet.
  Tcl_DoWhenIdle(start_timer, this);
  start_pending_ = true;
}

void IdleTclExit::start_timer(ClientData data) {
  IdleTclExit* self = static_cast<IdleTclExit*>(data);
  self->start_pending_ = false;
  self->reschedule();
}

IdleTclExit::~IdleTclExit() {
  if (start_pending_) Tcl_CancelIdleCall(start_timer, this);
  while (in_timeout_.load(std::memory_order_acquire)) sched_yield();
  // The channel has a descriptor of its own; closing it also drops the
  // file event.
  if (channel_ != nullptr && TclCommandInterp::initialized()) {
    TclCommandInterp::instance()->unregister_channel(channel_);
  }
}

void IdleTclExit::timeout(const timeval& now) {
  in_timeout_.store(true, std::memory_order_release);
  if (is_idle(now)) {
    if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "idle timer triggered shutdown time");
    notifier_.notify(nullptr);
  } else {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "idle time not reached");
    reschedule();
  }
  // Nothing of this object is touched after this store.
  in_timeout_.store(false, std::memory_order_release);
}

}  // namespace nubix
