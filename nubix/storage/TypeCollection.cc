/*
 * Maps each type code to a name and an allocator, all under one mutex. reg refuses a code that is
 * already present. new_object copies the allocator out under the lock and calls it only after the
 * lock is released.
 */
#include "nubix/storage/TypeCollection.h"

#include "nubix/storage/StorageConfig.h"

namespace nubix {

int TypeCollection::reg(TypeCode_t type, const char* name, Allocator_t make) {
  std::lock_guard<std::mutex> g(lock_);
  if (types_.count(type) != 0) return DS_EXISTS;
  types_[type] = Entry{name != nullptr ? name : "", make};
  return 0;
}

int TypeCollection::new_object(TypeCode_t type, SerializableObject** obj) const {
  Allocator_t make;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = types_.find(type);
    if (it == types_.end()) return DS_BADTYPE;
    make = it->second.make;
  }
  return make(type, obj);
}

const char* TypeCollection::type_name(TypeCode_t type) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : it->second.name.c_str();
}

}  // namespace nubix
