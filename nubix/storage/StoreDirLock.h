// StoreDirLock: the exclusive hold of one process on a store directory.
// Every store takes it in init, before it reads or changes anything in the
// directory, and keeps it for its whole life, so a second process (or a
// second store in the same process) opening a live directory is refused
// instead of running recovery under the first one's feet.
//
// The lock is an flock(2) on the file LOCK_FILE in the directory, which
// also holds the holder's process id as text (for the refusal's message).
// The kernel drops the lock when the holder dies, however it dies, so a
// killed process never leaves a stale lock behind; the file itself stays.
//
// One thread uses the object; it owns the descriptor.
#ifndef NUBIX_STORAGE_STOREDIRLOCK_H
#define NUBIX_STORAGE_STOREDIRLOCK_H

#include <sys/types.h>

#include <string>

#include "nubix/debug/Logger.h"

namespace nubix {

class StoreDirLock {
 public:
  static const char LOCK_FILE[];  // ".lock"

  StoreDirLock();
  ~StoreDirLock();  // release()

  StoreDirLock(const StoreDirLock&) = delete;
  StoreDirLock& operator=(const StoreDirLock&) = delete;

  // Takes the lock on the existing directory dir: DS_OK; DS_BUSY when
  // another holder has it, with the one line "store directory <dir> is in
  // use by process <pid>" at LOG_ERR through log; DS_ERR (logged) when the
  // lock file cannot be opened or locked. A lock already held is released
  // first.
  int acquire(const std::string& dir, const Logger& log);
  void release();
  bool held() const { return fd_ >= 0; }

  // The process id written in dir's lock file, or 0 when there is none.
  static pid_t holder(const std::string& dir);

 private:
  int fd_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_STOREDIRLOCK_H
