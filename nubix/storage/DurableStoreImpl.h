// The abstract bases of the durable store's implementations:
//
//   DurableStoreImpl  one storage back end (a database environment): its
//                     tables, transactions and information, plus helpers
//                     for the store directory;
//   DurableTableImpl  one table of such a back end, keyed by a serializable
//                     key object;
//   DurableIterator   a cursor over a table's entries.
//
// DurableStore (DurableStore.h) owns one DurableStoreImpl; a table made by
// get_table belongs to the caller (usually through a DurableTable handle),
// an iterator made by itr() too. A store must outlive its tables and
// iterators. Not thread-safe: no operation locks, so a caller that uses
// one store from several threads serializes its calls on the store, its
// tables and its iterators (one lock around all of them).
//
// One store per directory: every store type holds an exclusive lock on its
// directory (StoreDirLock.h) from init to its destruction; a second opener
// of a live directory, in this process or another, gets DS_BUSY from init.
//
// Results are DurableStoreResult_t (StorageConfig.h). The table operations
// behave the same on every store:
//   get(key, data)           DS_OK; DS_NOTFOUND leaves data untouched; a
//                            stored value that fails its CRC or does not
//                            fit the object is DS_ERR with a log line
//   put(key, type, data, f)  f = 0: replaces an entry, DS_NOTFOUND when
//                            there is none; DS_CREATE: adds or replaces;
//                            DS_CREATE | DS_EXCL: DS_EXISTS for an existing
//                            entry, which stays unchanged
//   del(key)                 DS_OK or DS_NOTFOUND
//   size()                   the number of entries
//   itr()                    next() gives DS_OK once for each entry, in the
//                            byte order of the flattened keys, then
//                            DS_NOTFOUND; get_key() reads the current key
//                            and get_value() its value
// Keys are flattened to their binary form (flatten); a key longer than the
// store accepts gives DS_BUFSIZE, a key object without fields DS_ERR.
#ifndef NUBIX_STORAGE_DURABLESTOREIMPL_H
#define NUBIX_STORAGE_DURABLESTOREIMPL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SerializableObject.h"
#include "nubix/storage/StorageConfig.h"
#include "nubix/storage/StoreDirLock.h"
#include "nubix/storage/TypeCollection.h"

namespace nubix {

class DurableTableImpl;

class DurableStoreImpl : public Logger {
 public:
  typedef std::vector<SerializableObject*> PrototypeVector;

  DurableStoreImpl(const char* classname, const char* logpath);
  virtual ~DurableStoreImpl();

  // Opens or creates the store; 0 on success, DS_ERR (logged) otherwise.
  virtual int init(const StorageConfig& config) = 0;
  virtual int create_finalize(const StorageConfig& config);

  // Opens table name with the flags of StorageConfig.h; on DS_OK *table is
  // a new table owned by the caller. A name that is empty, ".", "..", or
  // holds "/" or a NUL byte is DS_ERR (logged) on every store. prototypes
  // may list the objects a multi-type table holds; no store needs them.
  virtual int get_table(DurableTableImpl** table, const std::string& name, int flags,
                        PrototypeVector& prototypes) = 0;

  // Begins a transaction and stores its id in *txid (the default leaves
  // *txid as it was and returns 0). Negative results are failures.
  virtual int begin_transaction(void** txid);
  // Ends transaction txid; with be_durable the changes made so far also
  // survive a power loss. 0, or a negative result.
  virtual int end_transaction(void* txid, bool be_durable);
  virtual void* get_underlying();

  // Removes a table and its entries: DS_OK, DS_NOTFOUND, or DS_ERR.
  virtual int del_table(const std::string& name) = 0;
  // Replaces *names with the store's table names (sorted): DS_OK or DS_ERR.
  virtual int get_table_names(StringVector* names) = 0;
  virtual std::string get_info() = 0;
  virtual bool aux_tables_available();

  // True for a name a table may have (see get_table); a bad name is logged.
  bool check_table_name(const std::string& name) const;

 protected:
  // stat(2) of db_dir: 0 with *dir_exists telling whether it exists, or
  // DS_ERR (logged) when stat fails otherwise than with ENOENT.
  int check_db_dir(const char* db_dir, bool* dir_exists);
  // mkdir(2) of db_dir, mode 0700: 0, or DS_ERR (logged).
  int create_db_dir(const char* db_dir);
  // Removes dir and everything below it after a countdown of tidy_wait
  // seconds, without following symbolic links; failures are not reported.
  void prune_db_dir(const char* dir, int tidy_wait);
  // The directory handling of init shared by the stores: takes *lock on
  // an existing dbdir_ first (DS_BUSY, logged, when another store holds
  // it); with tidy_ removes it then; a missing one is created (and locked)
  // when init_ or create_if_missing_ is set and is an error otherwise; the
  // directory must be usable. 0, DS_BUSY, or DS_ERR (logged).
  int open_db_dir(const StorageConfig& config, StoreDirLock* lock);
  // Removes path and everything below it (never following a symbolic link
  // or leaving the file system): 0, or -1 when something stayed.
  static int remove_tree(const char* path);
};

class DurableIterator;

class DurableTableImpl {
 public:
  DurableTableImpl(const std::string& table_name, bool multitype);
  virtual ~DurableTableImpl();

  DurableTableImpl(const DurableTableImpl&) = delete;
  DurableTableImpl& operator=(const DurableTableImpl&) = delete;

  virtual int get(const SerializableObject& key, SerializableObject* data) = 0;
  // Reads a value of any registered type: allocator makes *data for the
  // stored type code (DS_BADTYPE when it refuses). The caller owns *data.
  virtual int get(const SerializableObject& key, SerializableObject** data,
                  TypeCollection::Allocator_t allocator);
  virtual int put(const SerializableObject& key, TypeCollection::TypeCode_t type,
                  const SerializableObject* data, int flags) = 0;
  virtual int del(const SerializableObject& key) = 0;
  virtual size_t size() = 0;
  // A new iterator, owned by the caller; null when the table cannot be
  // read (logged).
  virtual DurableIterator* itr() = 0;

  const char* name() const { return table_name_.c_str(); }
  bool multitype() const { return multitype_; }

 protected:
  // Writes the binary form of key into key_buf; returns its length, or 0
  // when it is longer than size (key_buf untouched).
  size_t flatten(const SerializableObject& key, u_char* key_buf, size_t size);

  std::string table_name_;
  bool multitype_;
};

class DurableIterator {
 public:
  virtual ~DurableIterator() {}
  // Moves to the next entry: DS_OK, DS_NOTFOUND after the last, DS_ERR.
  virtual int next() = 0;
  // Reads the current entry's key into key: DS_OK or DS_ERR.
  virtual int get_key(SerializableObject* key) = 0;
  // Reads the current entry's value into data, as the table's get would:
  // DS_OK; DS_NOTFOUND when the entry was deleted since next(); DS_ERR
  // before the first next(), for a damaged value, or from a store whose
  // iterator cannot read values (the default).
  virtual int get_value(SerializableObject* data);
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_DURABLESTOREIMPL_H
