// MailDrop: nubixd's durable message store. Messages live in the durable
// store's "messages" table (MailRecord by MailKey); every change is also
// committed to a journal (the library's GroupCommitLog), and a change
// counts as taken only once its journal record is on disk. The journal's
// sync is shared by every change waiting at that moment (group commit), so
// the store's own transactions may end without a sync
// (max_nondurable_transactions): after a crash, open() restores from the
// journal whatever the store lacks.
//
// Order of one change: store put (a transaction, durable or not by the
// store's cadence), then the journal commit. A failure of either step
// undoes the store put, so that a refused message is nowhere. The journal
// is emptied after the store was made durable: at close(), at open() after
// a restore, when it grows beyond journal_max, and after a failed commit
// (which leaves the journal refusing records until it is emptied).
//
// Threads: every operation may be called from any thread; the store is
// guarded by one mutex, the journal has its own (journal before store when
// both are held: emptying the journal makes the store durable).
#ifndef NUBIXD_MAILDROP_H
#define NUBIXD_MAILDROP_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MailRecord.h"
#include "nubix/debug/Logger.h"

namespace nubix {
class BasicSMTPMsg;
class DurableStore;
class GroupCommitLog;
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
  // Store steps; each under store_mu_. DS_* results.
  int store_put(const MailRecord& rec, int flags);
  int store_del(u_int64_t id);
  // Commits one journal record: true once it is on disk.
  bool journal_commit(const std::string& data);
  // Makes the store durable and empties the journal.
  void trim_journal();
  int restore();
  u_int64_t max_id();

  Settings settings_;
  bool open_;

  std::mutex store_mu_;
  nubix::DurableStore* store_;
  nubix::StaticTypedDurableTable* table_;

  std::unique_ptr<nubix::GroupCommitLog> journal_;

  std::atomic<u_int64_t> next_id_;
  Recovery recovery_;
  std::string store_info_;
};

}  // namespace nubixd

#endif  // NUBIXD_MAILDROP_H
