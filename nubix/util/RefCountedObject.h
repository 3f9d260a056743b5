// Base class of objects shared by several owners. Each owner adds a
// reference when it starts holding the object and deletes it when it lets
// go; the delete that brings the count to zero hands the object to
// no_more_refs(), which by default deletes it. Every change is logged at
// debug level under "<path>_b" with the two reasons the caller gives, so
// that reference leaks can be traced through the log rules.
//
// Any thread may add or delete references; the count changes only through
// atomic operations, so of several concurrent deleters exactly one calls
// no_more_refs(). After that call the object must not be touched.
#ifndef NUBIX_UTIL_REFCOUNTEDOBJECT_H
#define NUBIX_UTIL_REFCOUNTEDOBJECT_H

#include <sys/types.h>

#include <cstddef>

#include "nubix/debug/Formatter.h"
#include "nubix/debug/Logger.h"
#include "nubix/thread/Atomic.h"

namespace nubix {

class RefCountedObject : public Formatter {
 public:
  // Count 0; the log path is logpath followed by "_b".
  explicit RefCountedObject(const char* logpath);

  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  // "RefCountedObject <address>", as snprintf writes it.
  int format(char* buf, size_t sz) const override;

  virtual ~RefCountedObject();

  // Called once, when the last reference went. The default deletes the
  // object; a subclass may recycle it instead.
  virtual void no_more_refs() const;

  // what1 and what2 say who takes or drops the reference and why; they
  // appear only in the log line. Deleting a reference of an object that
  // has none stops the process.
  void add_ref(const char* what1, const char* what2 = "") const;
  void del_ref(const char* what1, const char* what2 = "") const;

  u_int32_t refcount() const { return atomic_read(&refcount_); }

  const Logger& logger() const { return logger_; }

 protected:
  mutable atomic_t refcount_;
  Logger logger_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_REFCOUNTEDOBJECT_H
