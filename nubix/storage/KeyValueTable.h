// KeyValueTable: the part of a durable table that is the same on every
// store. It turns keys and objects into bytes and back, and leaves the
// keeping of the bytes to the store's subclass (read_value, write_value,
// remove_value). KeyValueIterator does the same for iterators.
//
// Stored value format (StoredValueFormat): the marshalled form of
//   u_int32_t "type"   the type code given to put (TypeCollection::UNTYPED
//                      for single-type use)
//   the object's own fields
// followed by the CRC32 trailer over both. A value whose trailer does not
// match, or that the object does not read exactly to its end, is reported
// as DS_ERR with a log line and never handed out as good data.
//
// Keys are the marshalled form of the key object, without a CRC; stores
// compare them as byte strings, so every store iterates in the same order.
//
// Threads: as DurableTableImpl (the caller serializes calls).
#ifndef NUBIX_STORAGE_KEYVALUETABLE_H
#define NUBIX_STORAGE_KEYVALUETABLE_H

#include <sys/types.h>

#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

struct StoredValueFormat {
  static const size_t TYPE_SIZE = 4;  // the type code before the fields
  static const size_t CRC_SIZE = 4;   // the trailer after them
};

class KeyValueTable : public DurableTableImpl, public Logger {
 public:
  // max_key_size: the longest flattened key the store accepts.
  KeyValueTable(const char* classname, const char* logpath, const std::string& table_name,
                size_t max_key_size);
  ~KeyValueTable() override;

  int get(const SerializableObject& key, SerializableObject* data) override;
  int get(const SerializableObject& key, SerializableObject** data,
          TypeCollection::Allocator_t allocator) override;
  int put(const SerializableObject& key, TypeCollection::TypeCode_t type,
          const SerializableObject* data, int flags) override;
  int del(const SerializableObject& key) override;

  // Encodes a value as stored (for tests and tools).
  static void encode_value(TypeCollection::TypeCode_t type, const SerializableObject* data,
                           ExpandableBuffer* out);

 protected:
  // The bytes stored under key into *out: DS_OK, DS_NOTFOUND or DS_ERR.
  virtual int read_value(const u_char* key, size_t key_len, ExpandableBuffer* out) = 0;
  // Stores value under key with the put flags of StorageConfig.h: DS_OK,
  // DS_NOTFOUND, DS_EXISTS or DS_ERR.
  virtual int write_value(const u_char* key, size_t key_len, const u_char* value,
                          size_t value_len, int flags) = 0;
  // DS_OK, DS_NOTFOUND or DS_ERR.
  virtual int remove_value(const u_char* key, size_t key_len) = 0;

  static const size_t KEY_BUF_SIZE = 1024;

 private:
  // Flattens key into buf (KEY_BUF_SIZE bytes) and sets *len: DS_OK, or
  // (logged) DS_BUFSIZE when it is longer than the store accepts, DS_ERR
  // when it has no bytes at all.
  int key_bytes(const SerializableObject& key, u_char* buf, size_t* len);
  // Reads the value under key into data, or into an object that allocator
  // makes (allocator non-null).
  int read_object(const SerializableObject& key, SerializableObject* data,
                  SerializableObject** made, TypeCollection::Allocator_t allocator);
  // The same for a key already flattened.
  int read_flat(const u_char* key, size_t key_len, SerializableObject* data,
                SerializableObject** made, TypeCollection::Allocator_t allocator);
  friend class KeyValueIterator;

  const size_t max_key_size_;
  ExpandableBuffer buf_;  // scratch for encoded values
};

class KeyValueIterator : public DurableIterator {
 public:
  // table: the table iterated over, not owned; it must outlive the
  // iterator.
  explicit KeyValueIterator(KeyValueTable* table) : table_(table) {}

  int get_key(SerializableObject* key) override;
  int get_value(SerializableObject* data) override;

 protected:
  KeyValueTable* const table_;
  // The flattened key of the current entry; set by next().
  std::string cur_key_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_KEYVALUETABLE_H
