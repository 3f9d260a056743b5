// A pipe-based wake-up: notify() writes a byte into a pipe, so the read end
// becomes readable and any poll loop (or wait()) watching it wakes up. The
// notification stays pending until it is consumed by wait(), clear() or an
// IO helper that returned IOINTR because of it; several notifications before
// that count as one.
//
// The object owns both pipe descriptors. notify() may be called from any
// thread, also while holding a spin lock (it never blocks); wait() and
// clear() belong to the thread being woken.
#ifndef NUBIX_IO_NOTIFIER_H
#define NUBIX_IO_NOTIFIER_H

#include "nubix/debug/Logger.h"

namespace nubix {

class SpinLock;

class Notifier : public Logger {
 public:
  // logpath: the log path of the owner (null or "" gives "/notifier");
  // quiet suppresses the debug lines of notify() and wait().
  explicit Notifier(const char* logpath, bool quiet = false);
  virtual ~Notifier();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Readable while a notification is pending.
  int read_fd() const { return pipe_[0]; }
  int write_fd() const { return pipe_[1]; }

  // Makes a notification pending. lock, when not null, must be held by the
  // caller (it guards the state being published); notify() neither takes
  // nor releases it and never blocks, so it is safe to call with it held.
  void notify(SpinLock* lock = nullptr);

  // Waits up to timeout_ms (negative: without limit) for a notification.
  // Returns true when one was pending or arrived, consuming it when drain
  // is true; false when the time ran out.
  bool wait(int timeout_ms = -1, bool drain = true);

  // Consumes a pending notification, if any, without blocking.
  void clear();

  // True when a notification is pending (does not consume it).
  bool pending() const;

 private:
  int pipe_[2];
  bool quiet_;
};

}  // namespace nubix

#endif  // NUBIX_IO_NOTIFIER_H
