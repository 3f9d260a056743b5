// MailDrop: nubixd's durable message store. Messages live in the durable
// store's "messages" table (MailRecord by MailKey); every change is also
// appended to a checked-log journal, and a change counts as taken only once
// its journal record is on disk. The journal fsync is shared by every
// change waiting at that moment (group commit), so the store's own
// transactions may end without a sync (max_nondurable_transactions): after
// a crash, open() restores from the journal whatever the store lacks.
//
// Order of one change: store put (a transaction, durable or not by the
// store's cadence), then the journal record and its sync. A failure of
// either step undoes the store put, so that a refused message is nowhere.
// The journal is emptied after the store was made durable: at close(), at
// open() after a restore, and when it grows beyond journal_max.
//
// Threads: every operation may be called from any thread; the store is
// guarded by one mutex, the journal by another (journal before store when
// both are held).
#ifndef NUBIXD_MAILDROP_H
#define NUBIXD_MAILDROP_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MailRecord.h"
#include "nubix/debug/Logger.h"

namespace nubix {
class BasicSMTPMsg;
class CheckedLogWriter;
class DurableStore;
class FdIOClient;
class StaticTypedDurableTable;
}  // namespace nubix

namespace nubixd {

class MailDrop : public nubix::Logger {
 public:
  struct Settings {
    std::string store_type = "berkeleydb";  // berkeleydb, filesysdb or memorydb
    std::string store_dir;                  // created when missing
    std::string journal;                    // the journal file
    int max_nondurable_transactions = 64;
    off_t journal_max = 64 << 20;  // bytes before the journal is emptied
  };

  // What open() found.
  struct Recovery {
    bool clean = true;         // the last run closed the store in order
    size_t records = 0;        // complete journal records read
    size_t restored = 0;       // messages the store lacked
    size_t states = 0;         // relay states the store lacked
    bool damaged = false;      // a torn or damaged record ended the journal
    off_t damaged_at = 0;      // its offset
    off_t dropped_bytes = 0;   // bytes from there to the end, ignored
  };

  MailDrop();
  ~MailDrop();  // close()

  MailDrop(const MailDrop&) = delete;
  MailDrop& operator=(const MailDrop&) = delete;

  // Opens the store and the journal and restores from the journal. 0, or
  // -1 with the reason in *why (also logged). Call once, before anything
  // else.
  int open(const Settings& settings, std::string* why);
  // Makes the store durable, empties the journal and closes both (the
  // store writes its clean-shutdown marker). No other call may be running.
  void close();

  // Takes one message: 0 with *id set once it is durable, or 451 (logged)
  // with nothing kept.
  int accept(const nubix::BasicSMTPMsg& msg, u_int64_t* id);
  // Records a new relay state of message id durably: 0, or -1 (logged).
  int set_state(u_int64_t id, u_int8_t state);

  // DS_OK, DS_NOTFOUND or DS_ERR (the store's result).
  int get(u_int64_t id, MailRecord* rec);
  size_t count();
  // The newest n messages, oldest first.
  void newest(size_t n, std::vector<MailRecord>* out);
  // Ids of the messages in state, oldest first.
  void ids_in_state(u_int8_t state, std::vector<u_int64_t>* ids);

  const Recovery& recovery() const { return recovery_; }
  const std::string& store_info() const { return store_info_; }

 private:
  struct Batch;

  // Store steps; each under store_mu_. DS_* results.
  int store_put(const MailRecord& rec, int flags);
  int store_del(u_int64_t id);
  // Appends one record; true with its offset in *at, the journal's
  // generation in *trims and the sync group it joined in *batch.
  bool journal_append(const std::string& data, off_t* at, u_int64_t* trims,
                      std::shared_ptr<Batch>* batch);
  // Waits until batch is on disk (syncing it when no one else does); false
  // when the sync failed.
  bool journal_sync(const std::shared_ptr<Batch>& batch);
  // Marks the record at offset at (of generation trims) as one readers
  // skip.
  void journal_cancel(off_t at, u_int64_t trims);
  // Makes the store durable and empties the journal; under journal_mu_.
  void trim_journal_locked();
  int restore();
  u_int64_t max_id();

  Settings settings_;
  bool open_;

  std::mutex store_mu_;
  nubix::DurableStore* store_;
  nubix::StaticTypedDurableTable* table_;

  std::mutex journal_mu_;
  std::condition_variable journal_cv_;
  int journal_fd_;
  std::unique_ptr<nubix::FdIOClient> journal_io_;
  std::unique_ptr<nubix::CheckedLogWriter> writer_;
  off_t journal_end_;
  std::shared_ptr<Batch> open_batch_;  // records not yet being synced
  bool syncing_;
  u_int64_t trims_;  // times the journal was emptied

  std::atomic<u_int64_t> next_id_;
  Recovery recovery_;
  std::string store_info_;
};

}  // namespace nubixd

#endif  // NUBIXD_MAILDROP_H
