// BerkeleyDBStore: the "berkeleydb" storage implementation, on the system
// Berkeley DB (5.3). The store is a Berkeley DB environment in dbdir_ with
// a memory pool and, as configured, a write-ahead log, locking and
// transactions; each table is a btree, either a sub-database of the one
// file dbname_ + ".db" (db_sharefile_) or a file <table>.db of its own.
// Pages carry checksums, so a damaged page is reported, not read.
//
// Durability (db_txn_ set): every change is logged; a change outside a
// transaction commits by itself (auto_commit_; without it such a change
// is refused) and, like a transaction ended without durability, is written
// to the operating system so it survives the death of the process; a
// transaction ended durably also syncs the log, so it survives a power
// loss. init runs normal recovery, so an environment left by a crash is
// consistent before use.
//
// Long runs. The store checkpoints while running, whenever a transaction
// (or a change that commits by itself) ends after db_checkpoint_kbytes_ KiB
// of log or db_checkpoint_minutes_ minutes since the last checkpoint; each
// checkpoint lets the log files before it go. So the directory holds a few
// log files of db_log_file_size_ bytes whatever the uptime, and recovery
// after a crash replays at most about db_checkpoint_kbytes_ KiB of log. A
// table is compacted (sparse pages merged, free pages at the end of its
// file given back) after every 2,000 deletes in it. Disk use is
// then at most twice the live data (a value of just over n pages takes
// n + 1) plus a fixed part: three log files, the region files (under
// 1 MiB with the default sizes) and the full-disk reserve (RESERVE_BYTES).
//
// Full disk. The store keeps the file ".reserve" of RESERVE_BYTES in its
// directory. A put first makes sure the reserve is there; when it cannot
// be made the put is refused (DS_ERR, logged once) and changes nothing. A
// put that fails on the full disk is undone by Berkeley DB: nothing of it
// can be read. A delete on a nearly full disk first frees the reserve, so
// the delete that undoes a put (or makes room) works even when the disk
// filled up just before; a delete that fails all the same (the reserve
// used up) leaves the entry whole. Reads may fail while the disk is full
// (the cache cannot write pages out to make room) and work again after.
//
// Damage. init verifies every table file when the clean-shutdown marker
// is present (all pages were written at that orderly end, so one that does
// not verify is damaged, and recovery could not mend it): it logs one
// LOG_CRIT line with what to do and returns DS_ERR. When Berkeley DB
// panics while running (a damaged page read, a write it cannot undo),
// the store logs one LOG_CRIT line naming the command to run, and every
// call afterwards returns DS_ERR (iterators too); the caller decides
// whether to stop.
//
// The store owns the environment and the transaction it began; tables
// point at the store and are closed by it when it goes first (their
// operations then give DS_ERR). Threads: the caller serializes all calls
// on the store and its tables.
#ifndef NUBIX_STORAGE_BERKELEYDBSTORE_H
#define NUBIX_STORAGE_BERKELEYDBSTORE_H

#include <set>
#include <string>

#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StoreDirLock.h"

struct __db_env;
struct __db_txn;

namespace nubix {

class BerkeleyDBTable;

class BerkeleyDBStore : public DurableStoreImpl {
 public:
  explicit BerkeleyDBStore(const char* logpath);
  // Aborts a transaction left open, checkpoints and closes the
  // environment and every table still open.
  ~BerkeleyDBStore() override;

  int init(const StorageConfig& config) override;
  int get_table(DurableTableImpl** table, const std::string& name, int flags,
                PrototypeVector& prototypes) override;
  // *txid is the Berkeley DB transaction (DB_TXN*). DS_ERR (logged) when
  // one cannot be begun; without db_txn_ the default (no id, 0).
  int begin_transaction(void** txid) override;
  // Commits txid, syncing the log when be_durable (a null txid with
  // be_durable just syncs the log). DS_ERR (logged) when the commit fails,
  // which undoes the transaction.
  int end_transaction(void* txid, bool be_durable) override;
  // The environment (DB_ENV*).
  void* get_underlying() override;
  int del_table(const std::string& name) override;
  int get_table_names(StringVector* names) override;
  std::string get_info() override;

  // For the tables.
  __db_env* env() const { return env_; }
  __db_txn* current_txn() const { return txn_; }
  bool transactional() const { return txn_enabled_; }
  bool auto_commit() const { return auto_commit_; }
  void table_opened(BerkeleyDBTable* t) { tables_.insert(t); }
  void table_closed(BerkeleyDBTable* t) { tables_.erase(t); }
  // Takes a checkpoint when enough log was written or enough time passed
  // since the last (never inside a transaction): 0, or DS_ERR (logged).
  int checkpoint_if_due();
  // The full-disk reserve (see above): make_reserve() 0 when it is in
  // place (made now if needed), -1 when there is no room for it (logged
  // once); release_reserve() true when it was there and is gone now.
  int make_reserve();
  bool release_reserve();
  // Less room on the disk than the reserve holds (and the reserve is held).
  bool disk_nearly_full() const;
  static const off_t RESERVE_BYTES = 1 << 20;
  // True once the environment panicked (a damaged page, a failed write
  // Berkeley DB cannot undo): every call then returns DS_ERR.
  bool failed() const { return panicked_; }
  // Records a panic with its one log line (LOG_CRIT, naming the command
  // to run); later calls add nothing.
  void note_panic(int err);
  // Logs a failed Berkeley DB call; returns DS_ERR.
  int db_error(const char* what, const std::string& name, int err) const;

 private:
  // The file and sub-database name of a table.
  void table_file(const std::string& name, std::string* file, const char** subdb) const;
  void close_env();
  std::string reserve_path() const;
  // Verifies every table file: 0, or DS_ERR with one LOG_CRIT line.
  int verify_tables();

  StoreDirLock lock_;  // released last, after the environment closed
  __db_env* env_;
  __db_txn* txn_;  // the transaction begun here, or null
  std::string dbdir_;
  std::string sharefile_;  // empty unless db_sharefile_
  bool txn_enabled_;
  bool auto_commit_;
  int checkpoint_kbytes_;
  int checkpoint_minutes_;
  bool reserve_held_;
  bool reserve_refused_;
  bool panicked_;
  std::set<BerkeleyDBTable*> tables_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_BERKELEYDBSTORE_H
