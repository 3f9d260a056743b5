/*
 * Records, for one thread, which locks it holds and how many times, and checks that record against
 * an expected set. The lock classes reach add_lock and remove_lock through the two free hooks;
 * those keep one entry per lock in locks_held_, found by address. On a mismatch the check
 * functions log, call Breaker::break_here() and return false. format() renders the vector that
 * those log lines pass as a Formatter.
 */
#include "nubix/thread/LockDebugger.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Breaker.h"
#include "nubix/debug/Log.h"
#include "nubix/util/StringAppender.h"

namespace nubix {

namespace {

const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// The holder name printed here is advisory, since the lock may belong to another thread or already
// be free.
void not_held(Lock* l) {
  if (log_enabled(LOG_ERR, "/lock")) {
    logf("/lock", LOG_ERR,
         "Lock class=%s should be held, but instead is held by %s in a different thread.",
         or_null(l->lock_class()), or_null(l->lock_holder_name()));
  }
  Breaker::break_here();
}

}  // namespace

void lock_debugger_add(LockDebugger* d, Lock* l) { d->add_lock(l); }
void lock_debugger_remove(LockDebugger* d, Lock* l) { d->remove_lock(l); }

LockDebugger::~LockDebugger() { Thread::forget_lock_debugger(this); }

// A linear search by address. There is at most one entry per lock, because add_lock raises the
// count of an existing entry instead of pushing a second one.
LockDebugger::LockVector::iterator LockDebugger::find(Lock* l) {
  return std::find_if(locks_held_.begin(), locks_held_.end(),
                      [l](const Ent& e) { return e.lock() == l; });
}

void LockDebugger::add_lock(Lock* l) {
  LockVector::iterator i = find(l);
  if (i != locks_held_.end()) {
    i->count_++;
  } else {
    locks_held_.push_back(Ent(l, 1));
  }
}

// The ASSERTs catch a release the debugger never recorded, such as a hold taken before it was
// installed.
void LockDebugger::remove_lock(Lock* l) {
  LockVector::iterator i = find(l);
  ASSERT(i != locks_held_.end());
  i->count_--;
  ASSERT(i->count_ >= 0);
  if (i->count_ == 0) locks_held_.erase(i);
}

bool LockDebugger::check() {
  if (!locks_held_.empty()) {
    if (log_enabled(LOG_ERR, "/lock")) {
      logf("/lock", LOG_ERR, "Holding %zu locks but expected 0. Lock vector: *%p",
           locks_held_.size(), static_cast<const Formatter*>(this));
    }
    Breaker::break_here();
    return false;
  }
  return true;
}

// Each argument must pass two tests: the lock's own holder fields must show this thread, and it
// must have an entry in the vector. After that, the vector size must equal n. For example, passing
// the same lock twice gives n = 2 against one entry and fails.
bool LockDebugger::check_n(unsigned int n, ...) {
  va_list ap;
  va_start(ap, n);
  for (unsigned int k = 0; k < n; ++k) {
    Lock* l = va_arg(ap, Lock*);
    if (!l->is_locked_by_me()) {
      // va_end is called before every return, as va_start requires.
      va_end(ap);
      not_held(l);
      return false;
    }
    LockVector::iterator itr = find(l);
    if (itr == locks_held_.end()) {
      va_end(ap);
      not_held(l);
      return false;
    }
    ASSERT(itr->count_ > 0);
  }
  va_end(ap);

  if (locks_held_.size() != n) {
    if (log_enabled(LOG_ERR, "/lock")) {
      logf("/lock", LOG_ERR, "Holding %zu locks but expected %u. Lock vector: *%p",
           locks_held_.size(), n, static_cast<const Formatter*>(this));
    }
    Breaker::break_here();
    return false;
  }
  return true;
}

bool LockDebugger::check_class(const char* lock_class) {
  for (const Ent& e : locks_held_) {
    const char* c = e.lock()->lock_class();
    if (c != nullptr && strcmp(c, lock_class) == 0) return true;
  }
  return false;
}

int LockDebugger::format(char* buf, size_t len) const {
  StringAppender sa(buf, len);
  // Clearing buf[0] first makes an empty vector render as an empty string.
  if (len > 0) buf[0] = '\0';
  bool first = true;
  for (const Ent& e : locks_held_) {
    sa.appendf("%s[%p: %d %s]", first ? "" : " ", static_cast<void*>(e.lock_), e.count_,
               or_null(e.lock_->lock_holder_name()));
    first = false;
  }
  return static_cast<int>(sa.desired_length());
}

}  // namespace nubix
