// TLS<T>: gives each thread its own T object through one pthread key per
// type T. The object a thread stores with set() belongs to that thread's key
// slot: it is deleted when the thread exits (through destroy(), the key's
// destructor callback) or when the thread stores another object. Threads
// that exit through exit() from main do not run key destructors.
//
// Every operation acts on the calling thread's slot only, so none locks.
#ifndef NUBIX_THREAD_TLS_H
#define NUBIX_THREAD_TLS_H

#include <pthread.h>

#include "nubix/debug/Assert.h"

namespace nubix {

template <typename T>
class TLS {
 public:
  // Creates the key once per process; every other operation calls it.
  static void init() {
    int err = pthread_once(&once_, &TLS::make_key);
    ASSERT(err == 0);
  }

  static void destroy(void* obj) { delete static_cast<T*>(obj); }

  // Stores obj as the calling thread's object (null empties the slot); a
  // different object stored before is deleted.
  static void set(T* obj) {
    T* old = get();
    if (old == obj) return;
    int err = pthread_setspecific(key_, obj);
    ASSERT(err == 0);
    delete old;
  }

  // The calling thread's object, or null.
  static T* get() {
    init();
    return static_cast<T*>(pthread_getspecific(key_));
  }

 private:
  static void make_key() {
    int err = pthread_key_create(&key_, &TLS::destroy);
    ASSERT(err == 0);
  }

  static pthread_key_t key_;
  static pthread_once_t once_;
};

template <typename T>
pthread_key_t TLS<T>::key_;
template <typename T>
pthread_once_t TLS<T>::once_ = PTHREAD_ONCE_INIT;

}  // namespace nubix

#endif  // NUBIX_THREAD_TLS_H
