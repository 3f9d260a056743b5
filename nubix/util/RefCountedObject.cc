/*
 * Holds an atomic reference count. add_ref() and del_ref() change it and log each change with the
 * caller's two reasons. The decrement that reaches zero calls the virtual no_more_refs(), which by
 * default deletes the object.
 */
#include "nubix/util/RefCountedObject.h"

#include <cstdio>

namespace nubix {

// The checks read the count with an ordered load (other threads change it
// concurrently) but report under the field's name.
#define REFCOUNT_CHECK(cond_text, cond)                                       \
  do {                                                                       \
    if (__builtin_expect(!(cond), 0)) assert_failed(cond_text, __FILE__, __LINE__); \
  } while (0)

RefCountedObject::RefCountedObject(const char* logpath)
    : refcount_(0), logger_("RefCountedObject", "%s_b", logpath) {}

RefCountedObject::~RefCountedObject() {}

int RefCountedObject::format(char* buf, size_t sz) const {
  return snprintf(buf, sz, "RefCountedObject %p", static_cast<const void*>(this));
}

void RefCountedObject::add_ref(const char* what1, const char* what2) const {
  atomic_incr(&refcount_);
  u_int32_t now = atomic_read(&refcount_);
  logger_.logf(LOG_DEBUG, "refcount *%p %u -> %u add %s %s", static_cast<const Formatter*>(this),
               now - 1, now, what1, what2);
  // A zero count right after an increment means it wrapped, and it is reported through
  // assert_failed under the field's name.
  REFCOUNT_CHECK("refcount_.value > 0", atomic_read(&refcount_) > 0);
}

void RefCountedObject::del_ref(const char* what1, const char* what2) const {
  u_int32_t before = atomic_read(&refcount_);
  // Checked before the decrement, so deleting a reference of an object that has none is reported
  // instead of wrapping the count.
  REFCOUNT_CHECK("refcount_.value > 0", before > 0);
  logger_.logf(LOG_DEBUG, "refcount *%p %d -> %d del %s %s", static_cast<const Formatter*>(this),
               static_cast<int>(before), static_cast<int>(before) - 1, what1, what2);
  // Returns unless this decrement took the count to zero. Only the caller that made that step goes
  // on to no_more_refs().
  if (!atomic_decr_test(&refcount_)) return;
  REFCOUNT_CHECK("refcount_.value == 0", atomic_read(&refcount_) == 0);
  no_more_refs();
}

void RefCountedObject::no_more_refs() const {
  logger_.logf(LOG_DEBUG, "no_more_refs *%p... deleting object",
               static_cast<const Formatter*>(this));
  // no_more_refs() is the last statement of del_ref(), so nothing touches the object after this.
  delete this;
}

}  // namespace nubix
