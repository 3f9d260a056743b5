// A Lock whose operations do nothing, for code that takes a Lock* where no
// mutual exclusion is needed. Its count stays 0, so is_locked() and
// is_locked_by_me() are false even between lock() and unlock(). Any thread.
#ifndef NUBIX_THREAD_NOLOCK_H
#define NUBIX_THREAD_NOLOCK_H

#include "nubix/thread/Lock.h"

namespace nubix {

class NoLock : public Lock {
 public:
  explicit NoLock(const char* lock_class = "NOLOCK") : Lock(lock_class) {}

  int lock(const char* lock_user) override;
  int unlock() override;
  int try_lock(const char* lock_user) override;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_NOLOCK_H
