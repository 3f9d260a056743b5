// DurableStore: the process-wide front end of durable storage. From a
// StorageConfig it makes one storage implementation ("filesysdb",
// "memorydb" or "berkeleydb"), forwards table and information requests to
// it, counts transactions so that only every (max_nondurable_transactions_
// + 1)-th ends durably, and keeps the clean-shutdown marker
// dbdir_/".ds_clean", which exists only between an orderly destruction and
// the next create_store.
//
// The store owns its implementation; a table handle from get_table belongs
// to the caller and must be deleted before the store. The process-wide
// instance is Singleton<DurableStore, false> (set by the program).
//
// Not thread-safe: no operation locks. A program that uses the store from
// several threads serializes every call on the store, its tables and its
// iterators itself (one mutex around all of them); transactions are the
// store's, not a thread's.
#ifndef NUBIX_STORAGE_DURABLESTORE_H
#define NUBIX_STORAGE_DURABLESTORE_H

#include <pthread.h>

#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/DurableTable.h"
#include "nubix/storage/StorageConfig.h"
#include "nubix/thread/SpinLock.h"
#include "nubix/util/Singleton.h"

namespace nubix {

class DurableStore : public Logger, public Singleton<DurableStore, false> {
 public:
  explicit DurableStore(const char* logpath);
  // Deletes the implementation (closing the store), then writes the
  // clean-shutdown marker when create_store set its path.
  virtual ~DurableStore();

  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Makes and initialises the implementation (once). DS_OK; DS_BUSY when
  // another store (in any process) holds the directory; DS_ERR when its
  // init failed otherwise (the implementation stays installed either way).
  // An unknown type ends the process with exit status 1. With
  // leave_clean_file_ set, writes *clean_shutdown (when not null): whether
  // the last run ended in order. A missing marker counts as an orderly end
  // only for a new store: with init_, or with create_if_missing_ when this
  // call made the directory. A daemon that opens its store on every start
  // sets create_if_missing_, not init_, or every crash looks like a clean
  // stop.
  int create_store(const StorageConfig& config, bool* clean_shutdown);
  // The same with an implementation made by the caller (a store outside
  // this library); the store takes ownership of impl. config.type_ is only
  // named in messages.
  int create_store(const StorageConfig& config, DurableStoreImpl* impl, bool* clean_shutdown);
  int create_finalize(const StorageConfig& config);

  // Opens a transaction unless one is open (then joins it) and stores the
  // open transaction's id in *txid (txid may be null). DS_OK, or the
  // implementation's negative result, with *txid untouched and no
  // transaction open.
  int begin_transaction(void** txid);
  // Ends the open transaction, durably when the cadence or
  // make_transaction_durable asks for it. DS_OK, or DS_BUSY when the
  // implementation failed; the transaction counts as ended either way.
  int end_transaction();
  int is_transaction_open();
  void make_transaction_durable();

  // Opens table_name with the flags of StorageConfig.h; on DS_OK *table is
  // a new handle owned by the caller, otherwise the implementation's
  // result is returned and *table left untouched. cache must be null.
  int get_table(StaticTypedDurableTable** table, std::string table_name, int flags,
                DurableObjectCache<SerializableObject>* cache);
  int get_table_names(StringVector* table_names);
  std::string get_info() const;
  bool aux_tables_available();
  // Removes a table: the implementation's DS_OK, DS_NOTFOUND or DS_ERR.
  int del_table(std::string name);

  DurableStoreImpl* impl() { return impl_; }
  void* get_open_transaction() { return open_txid_; }

 private:
  // The steps of create_store after the implementation is chosen.
  int install(const StorageConfig& config, DurableStoreImpl* impl, bool* clean_shutdown);

  SpinLock transaction_lock_;  // reserved: no operation takes it
  void* open_txid_;
  [[maybe_unused]] pthread_t transactionThread;  // reserved
  [[maybe_unused]] bool have_seen_transaction_;  // reserved
  unsigned int tx_counter_;
  bool durably_close_next_transaction_;
  int num_nondurable_transactions_;
  int max_nondurable_transactions_;
  DurableStoreImpl* impl_;
  std::string clean_shutdown_file_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_DURABLESTORE_H
