// What every I/O object carries: the interrupt notifier that wakes its
// blocked calls from another thread, and an optional monitor told about its
// operations. It owns the notifier (deleting it when destroyed) but not the
// monitor. Used as a virtual base, so an object that is both a socket and an
// I/O client has one of each.
//
// interrupt_from_io() may be called from any thread; the rest belong to the
// thread that uses the object.
#ifndef NUBIX_IO_IOHANDLERBASE_H
#define NUBIX_IO_IOHANDLERBASE_H

#include "nubix/io/IO.h"
#include "nubix/io/IOMonitor.h"
#include "nubix/io/Notifier.h"

namespace nubix {

class IOHandlerBase {
 public:
  explicit IOHandlerBase(Notifier* intr = nullptr) : intr_(intr), monitor_(nullptr) {}
  virtual ~IOHandlerBase() {
    delete intr_;
    intr_ = nullptr;
  }

  IOHandlerBase(const IOHandlerBase&) = delete;
  IOHandlerBase& operator=(const IOHandlerBase&) = delete;

  Notifier* get_notifier() const { return intr_; }

  // Takes ownership of intr; a notifier it replaces is deleted.
  void set_notifier(Notifier* intr) {
    if (intr_ != intr) delete intr_;
    intr_ = intr;
  }

  void set_monitor(IOMonitor* monitor) { monitor_ = monitor; }
  IOMonitor* get_monitor() const { return monitor_; }

  // Forwards to the monitor, if one is set.
  void monitor(IO::IO_Op_t op, const IOMonitor::info_t* info) {
    if (monitor_ != nullptr) monitor_->monitor(op, info);
  }

  // Wakes a call of this object blocked in an IO helper: it returns IOINTR.
  // Without a notifier there is nothing to wake.
  void interrupt_from_io() {
    if (intr_ != nullptr) intr_->notify(nullptr);
  }

 protected:
  Notifier* intr_;
  IOMonitor* monitor_;
};

}  // namespace nubix

#endif  // NUBIX_IO_IOHANDLERBASE_H
