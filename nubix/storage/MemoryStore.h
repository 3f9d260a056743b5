// MemoryStore: the "memorydb" storage implementation. Tables live in the
// process's memory and vanish with the store; nothing is written to disk.
// Only the store directory is made, when init_ or create_if_missing_ asks
// for it, so that the front end's clean-shutdown marker has a place; an
// existing directory is locked as every store's is.
// Values are kept in their stored form (KeyValueTable.h), so a memory table
// behaves exactly like a durable one, damaged values aside.
//
// The store owns the table contents; a table handle shares them, so a
// handle stays usable (on a detached table) after del_table. Transactions
// are counted but change nothing: there is nothing to make durable.
// Threads: the caller serializes all calls on the store and its tables.
#ifndef NUBIX_STORAGE_MEMORYSTORE_H
#define NUBIX_STORAGE_MEMORYSTORE_H

#include <map>
#include <memory>
#include <string>

#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StoreDirLock.h"

namespace nubix {

class MemoryStore : public DurableStoreImpl {
 public:
  // The rows of one table: flattened key to stored value.
  typedef std::map<std::string, std::string> Rows;

  explicit MemoryStore(const char* logpath);
  ~MemoryStore() override;

  int init(const StorageConfig& config) override;
  int get_table(DurableTableImpl** table, const std::string& name, int flags,
                PrototypeVector& prototypes) override;
  // Gives a new non-null id each time; ending it always succeeds.
  int begin_transaction(void** txid) override;
  int end_transaction(void* txid, bool be_durable) override;
  int del_table(const std::string& name) override;
  int get_table_names(StringVector* names) override;
  std::string get_info() override;

 private:
  StoreDirLock lock_;
  std::map<std::string, std::shared_ptr<Rows>> tables_;
  uintptr_t next_txid_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_MEMORYSTORE_H
