/*
 * Holds the out-of-line parts of Mutex. The inline lock() and unlock() in the header call into
 * these only for re-holds by the holder, debug logging and fatal pthread errors.
 */
#include "nubix/thread/Mutex.h"

#include <cerrno>
#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

Mutex::Mutex(const char* logbase, lock_type_t type, bool quiet, const char* lock_class)
    : Lock(lock_class), type_(type), quiet_(quiet), hold_logged_(false) {
  // Any other type value stops the process.
  ASSERTF(type == TYPE_FAST || type == TYPE_ERRORCHECK || type == TYPE_RECURSIVE,
          "bad mutex type %d", static_cast<int>(type));
  // Without a logbase, the "/lock" path set by Lock stays.
  if (logbase != nullptr && logbase[0] != '\0') set_logpath(logbase);
  // Recursion is counted here, so the underlying mutex is a plain one.
  int err = pthread_mutex_init(&mutex_, nullptr);
  if (err != 0) failed("pthread_mutex_init", err);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

// Reached only when the caller already holds the lock. A non-recursive type fails the ASSERTF. A
// recursive one adds to lock_count_ without calling pthread, and adds to the debugger entry's
// count as well.
int Mutex::relock(const char* lock_user) {
  ASSERTF(type_ == TYPE_RECURSIVE,
          "Mutex %s class=%s: %s takes a non-recursive lock it already holds (as %s)",
          logpath(), class_, lock_user, lock_holder_name());
  note_recursive_hold();
  debug_note_hold();
  return 0;
}

int Mutex::try_lock(const char* lock_user) {
  if (is_locked_by_me()) {
    // Here a non-recursive holder gets -1, where lock() would stop the process.
    if (type_ != TYPE_RECURSIVE) return -1;
    return relock(lock_user);
  }
  int err = pthread_mutex_trylock(&mutex_);
  if (err == EBUSY) return -1;
  if (err != 0) failed("pthread_mutex_trylock", err);
  took(lock_user);
  return 0;
}

void Mutex::log_hold(const char* lock_user) { logf(LOG_DEBUG, "locked by %s", lock_user); }

void Mutex::log_release() { logf(LOG_DEBUG, "unlocked (last holder %s)", lock_holder_name()); }

void Mutex::unlock_by_non_holder() {
  ASSERTF(is_locked_by_me(), "Mutex %s class=%s unlocked by a thread that does not hold it",
          logpath(), class_);
}

void Mutex::failed(const char* call, int err) { PANIC("%s: %s", call, strerror(err)); }

}  // namespace nubix
