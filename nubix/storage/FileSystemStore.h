// FileSystemStore: the "filesysdb" storage implementation. Each table is a
// directory dbdir_/<table name>; each entry is a file in it named by the
// flattened key in lowercase hex (so no key can name a path) and holding
// the stored value (KeyValueTable.h). Keys flatten to at most
// MAX_KEY_SIZE bytes.
//
// A put writes the value to "<hex>.tmp", syncs it and renames it over the
// entry's file, so an entry always holds a complete value, and a put that
// returned DS_OK survives the death of the process. Renames become
// durable against power loss when the directory is synced: at once for a
// put or delete outside a transaction, and for all directories touched
// since the last durable end when a transaction ends durably. Leftover
// ".tmp" files of a process that died are removed when the table opens.
//
// Full disk: a put that cannot write its ".tmp" file removes it and
// returns DS_ERR; the entry keeps its old value, or stays missing. A
// delete needs no room (an unlink) and leaves either no entry or the
// whole entry. Disk use is the value files (each rounded up to the file
// system's blocks) and the directories.
//
// Open descriptors: at most fs_fd_cache_size_ value files are kept open
// for reading (least recently used first out); a put or delete of an
// entry drops its descriptor. Table handles keep none.
//
// The store owns the descriptor cache; tables point at the store, which
// must outlive them. Threads: the caller serializes all calls on the store
// and its tables.
#ifndef NUBIX_STORAGE_FILESYSTEMSTORE_H
#define NUBIX_STORAGE_FILESYSTEMSTORE_H

#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StoreDirLock.h"

namespace nubix {

class FileSystemStore : public DurableStoreImpl {
 public:
  static const size_t MAX_KEY_SIZE = 120;

  explicit FileSystemStore(const char* logpath);
  // Syncs the directories changed since the last durable end and closes
  // the cached descriptors.
  ~FileSystemStore() override;

  // Opens dbdir_: with tidy_ an existing one is removed first; a missing
  // one is created when init_ is set and is an error otherwise. DS_ERR
  // (logged) when the directory cannot be used.
  int init(const StorageConfig& config) override;
  int get_table(DurableTableImpl** table, const std::string& name, int flags,
                PrototypeVector& prototypes) override;
  int begin_transaction(void** txid) override;
  // Durable: syncs every directory changed since the last durable end;
  // DS_ERR (logged) when a sync fails.
  int end_transaction(void* txid, bool be_durable) override;
  // Removes the entries, then the directory; a crash in between leaves a
  // table with fewer entries, which a repeated del_table removes.
  int del_table(const std::string& name) override;
  int get_table_names(StringVector* names) override;
  std::string get_info() override;

  const std::string& dbdir() const { return dbdir_; }

  // For the tables: a descriptor of the file at path opened for reading,
  // or -1 with errno set. *owned tells whether the caller must close it
  // (the cache is off); otherwise the cache keeps it.
  int open_cached(const std::string& path, bool* owned);
  // Closes a cached descriptor of path, if any.
  void forget(const std::string& path);
  // Records a changed directory: synced at once outside a transaction
  // (0, or -1 with errno set), else at the next durable end.
  int changed_dir(const std::string& dir);
  // Number of descriptors in the cache (for tests).
  size_t cached_fds() const { return fds_.size(); }

 private:
  int sync_dir(const std::string& dir);
  std::string table_dir(const std::string& name) const { return dbdir_ + "/" + name; }

  StoreDirLock lock_;
  std::string dbdir_;
  size_t fd_cache_size_;
  // Most recently used first; the map points into the list.
  std::list<std::pair<std::string, int>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> fds_;
  std::set<std::string> dirty_dirs_;
  bool in_tx_;
  uintptr_t tx_counter_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_FILESYSTEMSTORE_H
