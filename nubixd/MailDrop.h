// MailDrop: nubixd's durable message store. Messages live in the durable
// store's "messages" table (MailRecord by MailKey); every change is also
// committed to a journal (the library's GroupCommitLog), and a change
// counts as taken only once its journal record is on disk. The journal's
// sync is shared by every change waiting at that moment (group commit), so
// the store's own transactions may end without a sync
// (max_nondurable_transactions): after a crash, open() restores from the
// journal whatever the store lacks.
//
// A new message goes to the journal first and to the store second: when
// either step fails the client gets 451 and the message is nowhere (its
// journal record cancelled in place, which needs no new disk space), so a
// refused message cannot come back from the store after a restart, not
// even on a full disk. The journal is emptied (reset) only while no new
// message is between its two steps.
//
// Delivery progress (update()) is store first, journal second, many
// records per sync: a message whose every recipient is done is removed
// from the store at once (keep_done 0), or kept that many seconds for an
// audit and then removed by sweep().
//
// Shared mode (store type "postgresql"): the store lives on a database
// server that several daemons share, and the server's commit is what makes
// a change durable, so there is no journal. A new message and its entry in
// the shared work queue (nubix::LeaseQueue "messages") go in one commit;
// messages handed in at the same moment share that commit (GroupRunner).
// Ids come from the server in blocks, unique across the daemons. Relays
// claim due messages with a lease (claim/renew); update() records the
// outcome, ends the claim and reschedules or removes the entry in one
// commit. Claims and outcomes do not wait for the server's sync: the last
// of them may be lost only when the server (or its machine) crashes, which
// costs at most one more delivery of the messages in flight, as a crash
// does here. Whether a message is held is kept in its queue entry, which
// update() reads under a row lock, so a hold set while another daemon
// relays the message sticks.
//
// Threads: every operation may be called from any thread; the store is
// guarded by one lock, the journal has its own (journal before store when
// both are held: emptying the journal makes the store durable).
#ifndef NUBIXD_MAILDROP_H
#define NUBIXD_MAILDROP_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MailRecord.h"
#include "nubix/debug/Logger.h"
#include "nubix/storage/LeaseQueue.h"
#include "nubix/thread/GroupRunner.h"
#include "nubix/thread/Mutex.h"

namespace nubix {
class DurableStore;
class GroupCommitLog;
class StaticTypedDurableTable;
}  // namespace nubix

namespace nubixd {

class MailDrop : public nubix::Logger {
 public:
  struct Settings {
    std::string store_type = "berkeleydb";  // berkeleydb, filesysdb, memorydb or postgresql
    std::string store_dir;                  // created when missing
    std::string conninfo;                   // postgresql: the server's connection URI
    std::string schema = "nubixd";          // postgresql: the schema shared by the daemons
    std::string instance;                   // postgresql: this daemon's name in its claims
    std::string journal;                    // the journal file
    int max_nondurable_transactions = 64;
    off_t journal_max = 64 << 20;  // bytes before the journal is emptied
    int keep_done = 0;             // seconds a done message stays
  };

  // What open() found.
  struct Recovery {
    bool clean = true;         // the last run closed the store in order
    size_t records = 0;        // complete journal records read
    size_t restored = 0;       // messages the store lacked
    size_t states = 0;         // delivery states the store lacked
    size_t removed = 0;        // removals the store lacked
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

  // Takes one new message (id_ and arrival_us_ are set here, md5_ when
  // empty): 0 with rec->id_ set once it is durable, or 451 (logged) with
  // nothing kept.
  int insert(MailRecord* rec);
  // Records the delivery state of each message durably, under one journal
  // sync; a done one is removed (keep_done 0). 0, or -1 (logged) when some
  // record could not be made durable (it may go out once more after a
  // crash).
  int update(const std::vector<const MailRecord*>& recs);
  // Removes message id durably: 0, -1 (logged), or DS_NOTFOUND.
  int remove(u_int64_t id);
  // Removes the done messages older than keep_done; the number removed.
  size_t sweep(u_int64_t now_us);
  // Empties the journal when it holds more than a little: for a queue that
  // has drained, so that disk use follows the queue.
  void trim_when_idle();

  // DS_OK, DS_NOTFOUND or DS_ERR (the store's result).
  int get(u_int64_t id, MailRecord* rec);
  size_t count();
  // The same, or -1 when the store cannot be read (a shared store away).
  int count(size_t* n);
  // Ids of every stored message, oldest first: 0, or -1 when the store
  // cannot be read.
  int ids(std::vector<u_int64_t>* out);
  // Calls fn for every stored message, oldest first, with the store lock
  // not held; a message that cannot be read gets fn(id, nullptr). 0, or -1
  // when the store cannot be read (a shared store away: the walk stops).
  int scan(const std::function<void(u_int64_t id, const MailRecord* rec)>& fn);

  // Shared mode only (see above). claim(): up to max due messages for this
  // daemon (Settings::instance) for lease_ms; when none, *wait_ms until one
  // may come due (at most max_wait_ms). 0, or -1 when the server could not
  // be asked. update() records only messages whose claim is this daemon's
  // or has run out: a message another daemon took over is recorded by it.
  bool shared() const { return leases_ != nullptr; }
  int claim(int max, int lease_ms, int max_wait_ms, std::vector<u_int64_t>* ids, int* wait_ms);
  // Extends this daemon's claims of ids.
  int renew(const std::vector<u_int64_t>& ids, int lease_ms);
  // Holds a message back from every relay, or gives it back (due at once):
  // 0, DS_NOTFOUND or -1.
  int set_held(u_int64_t id, bool held);
  // Every waiting message is due now: 0 or -1.
  int make_due();
  // The live claims, by id: 0 or -1.
  int claims(std::vector<nubix::LeaseQueue::Claim>* out);

  const Recovery& recovery() const { return recovery_; }
  const std::string& store_info() const { return store_info_; }
  int keep_done() const { return settings_.keep_done; }
  // Messages removed since open().
  u_int64_t removed() const { return __atomic_load_n(&removed_, __ATOMIC_RELAXED); }

 private:
  // Store steps; the caller holds store_mu_. DS_* results.
  int store_put(const MailRecord& rec, int flags);
  int store_del(u_int64_t id);
  // Makes the store durable and empties the journal; waits until no new
  // message is between its journal and store steps.
  void trim_journal();
  void trim_if_big();
  int restore();
  u_int64_t max_id();
  int open_shared(std::string* why);
  // One commit for a batch of new messages (shared mode).
  struct NewMessage {
    MailRecord* rec;
    int result;
  };
  void insert_batch(std::vector<NewMessage*>& batch);
  int update_shared(const std::vector<const MailRecord*>& recs);
  // Runs fn in one store transaction under store_mu_ (shared mode): 0, or
  // -1 when fn or the commit failed. A durable commit waits for the
  // server's sync; the others survive the death of any client, and only a
  // crash of the server may lose the last of them.
  enum durability_t { DURABLE, NOT_DURABLE };
  int in_transaction(durability_t durability, const std::function<int()>& fn);
  // Holds off trim_journal() while a message is between its two steps.
  void enter_insert();
  void leave_insert();

  Settings settings_;
  bool open_;

  nubix::Mutex store_mu_;
  nubix::DurableStore* store_;
  nubix::StaticTypedDurableTable* table_;

  std::unique_ptr<nubix::GroupCommitLog> journal_;
  nubix::Mutex trim_mu_;  // one trim at a time
  int inserting_;         // messages between their two steps
  int trimming_;          // a trim waits for them or runs

  std::unique_ptr<nubix::LeaseQueue> leases_;                // shared mode
  std::unique_ptr<nubix::GroupRunner<NewMessage>> inserts_;  // shared mode
  u_int64_t id_end_;  // shared mode: end of the block of ids next_id_ is in

  u_int64_t next_id_;
  u_int64_t removed_;
  Recovery recovery_;
  std::string store_info_;
};

}  // namespace nubixd

#endif  // NUBIXD_MAILDROP_H
