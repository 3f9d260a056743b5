// DurableTable: the caller's handle on one table of the durable store. It
// owns the table implementation it was made with (DurableStore::get_table
// hands the handle to the caller) and forwards to it; the table operations
// and their results are those of DurableTableImpl (DurableStoreImpl.h),
// reached directly through impl() or through the forwarding operations
// here. StaticTypedDurableTable is the handle for tables read into objects
// of types known to the caller, with no object cache.
//
// DurableObjectCache is declared only: no store path in this library makes
// a table with a cache, so cache() is always null.
//
// Threads: as the table implementation (the caller serializes calls). The
// store must outlive the handle.
#ifndef NUBIX_STORAGE_DURABLETABLE_H
#define NUBIX_STORAGE_DURABLETABLE_H

#include <string>

#include "nubix/debug/Assert.h"
#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StorageConfig.h"

namespace nubix {

template <typename T>
class DurableObjectCache;

template <typename T>
class DurableTable {
 public:
  // Takes ownership of impl.
  DurableTable(DurableTableImpl* impl, const std::string& name, DurableObjectCache<T>* cache)
      : impl_(impl), name_(name), cache_(cache) {
    ASSERT(impl_ != nullptr);
  }
  virtual ~DurableTable() { delete impl_; }

  DurableTable(const DurableTable&) = delete;
  DurableTable& operator=(const DurableTable&) = delete;

  int get(const SerializableObject& key, T* data) { return impl_->get(key, data); }
  // put with the flags of StorageConfig.h; unknown bits are a caller error.
  int put(const SerializableObject& key, const T* data, int flags,
          TypeCollection::TypeCode_t type = TypeCollection::UNTYPED) {
    return impl_->put(key, type, data, cleanup_put_flags(flags));
  }
  int del(const SerializableObject& key) { return impl_->del(key); }
  size_t size() { return impl_->size(); }
  // A new iterator owned by the caller, or null (logged).
  DurableIterator* itr() { return impl_->itr(); }

  DurableTableImpl* impl() { return impl_; }
  const std::string& name() const { return name_; }
  DurableObjectCache<T>* cache() { return cache_; }

 protected:
  static int cleanup_put_flags(int flags) {
    ASSERTF((flags & ~(DS_CREATE | DS_EXCL)) == 0, "unknown put flags 0x%x", flags);
    // DS_EXCL means something only together with DS_CREATE.
    return (flags & DS_CREATE) != 0 ? flags : 0;
  }

  DurableTableImpl* const impl_;
  std::string name_;
  DurableObjectCache<T>* const cache_;
};

class StaticTypedDurableTable : public DurableTable<SerializableObject> {
 public:
  StaticTypedDurableTable(DurableTableImpl* impl, const std::string& name)
      : DurableTable<SerializableObject>(impl, name, nullptr) {}
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_DURABLETABLE_H
