// Process-wide single objects. Singleton<_Class, _auto_create> holds the one
// _Class object in a static pointer; a class usually derives from it
// (class DurableStore : public Singleton<DurableStore, false>) or is reached
// through it directly (Singleton<TimerSystem, true>::instance()).
//
// With _auto_create true, instance() builds the object with _Class's default
// constructor on first use. That creation is not locked: the first call must
// happen on one thread before other threads use the singleton. With
// _auto_create false the program creates the object (create() or
// set_instance()) and instance() returns what is stored, null before that.
//
// An instance, once set, lives until the process ends (nothing deletes it);
// force_set_instance() lets a program or a test replace or clear it and
// then owns the old object.
#ifndef NUBIX_UTIL_SINGLETON_H
#define NUBIX_UTIL_SINGLETON_H

#include "nubix/debug/Assert.h"

namespace nubix {

// The common base of all singletons.
class SingletonBase {
 public:
  virtual ~SingletonBase() {}
};

template <typename _Class, bool _auto_create = true>
class Singleton : public SingletonBase {
 public:
  static _Class* instance();

  // Builds the instance with the default constructor; there must be none.
  static _Class* create() {
    ASSERT(instance_ == nullptr);
    instance_ = new _Class();
    return instance_;
  }

  // Stores an instance built by the program; there must be none yet.
  static void set_instance(_Class* instance) {
    ASSERT(instance_ == nullptr);
    instance_ = instance;
  }

  // Stores instance whatever was there (null clears).
  static void force_set_instance(_Class* instance) { instance_ = instance; }

  virtual ~Singleton() {}

 protected:
  static _Class* instance_;
};

template <typename _Class, bool _auto_create>
_Class* Singleton<_Class, _auto_create>::instance_ = nullptr;

template <typename _Class, bool _auto_create>
_Class* Singleton<_Class, _auto_create>::instance() {
  if (_auto_create) {
    if (instance_ == nullptr) instance_ = new _Class();
    ASSERT(instance_);
  }
  return instance_;
}

}  // namespace nubix

#endif  // NUBIX_UTIL_SINGLETON_H
