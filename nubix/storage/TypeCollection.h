// TypeCollection: the registry of the object types that multi-type durable
// tables hold. Each type has a 32-bit code (stored with every value) and an
// allocator that makes a new, empty object of the type; reading a value
// back calls the allocator for the stored code.
//
// The process-wide collection is Singleton<TypeCollection, true>. Types are
// usually registered at start-up (TypeCollection::add<T>(code, name));
// registration and look-up take the collection's own lock, so any thread
// may call any operation. Objects made by new_object() belong to the caller.
#ifndef NUBIX_STORAGE_TYPECOLLECTION_H
#define NUBIX_STORAGE_TYPECOLLECTION_H

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/util/Singleton.h"

namespace nubix {

class TypeCollection : public Singleton<TypeCollection, true> {
 public:
  typedef u_int32_t TypeCode_t;
  // Makes a new object of the type code at *obj; returns 0, or DS_BADTYPE
  // for a code it does not know (*obj untouched).
  typedef int (*Allocator_t)(TypeCode_t type, SerializableObject** obj);

  // The code for values of tables that hold one type only.
  static const TypeCode_t UNTYPED = 0;

  TypeCollection() {}

  // Registers make for type; returns 0, or DS_EXISTS when the code is taken
  // (by any allocator) and leaves the first registration in place.
  int reg(TypeCode_t type, const char* name, Allocator_t make);

  // Registers T (default-constructible, derived from SerializableObject).
  template <typename T>
  int add(TypeCode_t type, const char* name) {
    return reg(type, name, &make_one<T>);
  }

  // New object of a registered type (0), or DS_BADTYPE.
  int new_object(TypeCode_t type, SerializableObject** obj) const;

  // The registered name, or null.
  const char* type_name(TypeCode_t type) const;

  // An Allocator_t over the process-wide collection.
  static int allocate(TypeCode_t type, SerializableObject** obj) {
    return instance()->new_object(type, obj);
  }

 private:
  struct Entry {
    std::string name;
    Allocator_t make;
  };

  template <typename T>
  static int make_one(TypeCode_t, SerializableObject** obj) {
    *obj = new T();
    return 0;
  }

  mutable std::mutex lock_;
  std::map<TypeCode_t, Entry> types_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_TYPECOLLECTION_H
