/*
 * Keeps accepted mail records in one table of a DurableStore, in one of two modes. In the local
 * mode, a GroupCommitLog journal backs the store: insert, update and remove write a journal record
 * as well as the store, open replays the journal through restore, and trim_journal makes the store
 * durable and empties the journal. In the shared mode (PostgreSQL), there is no journal: a
 * GroupRunner batches inserts into one durable transaction, ids come from blocks leased through
 * the LeaseQueue, and delivery, hold and claim calls go through that queue inside in_transaction.
 * store_mu_ serializes store access. The inserting_ and trimming_ counters keep a trim from
 * cutting the journal while an insert sits between its journal commit and its store put. open must
 * succeed before any other call.
 */
#include "MailDrop.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/GroupCommitLog.h"
#include "nubix/serialize/PostgreSQLImplementation.h"
#include "nubix/storage/PostgreSQLStore.h"
#include "nubix/util/BigEndian.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubixd {

using nubix::BigEndian;
using nubix::DS_BUSY;
using nubix::DS_CREATE;
using nubix::DS_ERR;
using nubix::DS_EXCL;
using nubix::DS_NOTFOUND;
using nubix::DS_OK;
using nubix::LOG_ERR;
using nubix::LOG_INFO;
using nubix::LOG_NOTICE;
using nubix::LOG_WARN;
using nubix::ScopeLock;

namespace {

const char TABLE[] = "messages";

u_int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<u_int64_t>(tv.tv_sec) * 1000000u + static_cast<u_int64_t>(tv.tv_usec);
}

// One kind byte followed by the Marshal form of the record, which restore reads back with
// Unmarshal.
std::string record_of(char kind, const MailRecord& rec) {
  nubix::ExpandableBuffer buf;
  nubix::Marshal m(nubix::Serialize::CONTEXT_LOCAL, &buf);
  m.action(&rec);
  std::string data(1, kind);
  data.append(buf.raw_buf(), buf.len());
  return data;
}

// The delivery state of rec: its binary form without the text.
std::string update_record(const MailRecord& rec) {
  // Only the delivery state is copied in, through take_state. Replay applies it with take_state
  // onto the stored record, so an update record never repeats the message text.
  MailRecord state;
  state.id_ = rec.id_;
  state.take_state(rec);
  return record_of(JournalFormat::JOURNAL_UPDATE, state);
}

// Zero-filled up to the body, then the id as 8 big-endian bytes. restore accepts a REMOVE record
// only when its body is exactly that size.
std::string id_record(char kind, u_int64_t id) {
  std::string data(JournalFormat::BODY_OFFSET + BigEndian::SIZE64, '\0');
  data[JournalFormat::KIND_OFFSET] = kind;
  BigEndian::encode64(reinterpret_cast<u_char*>(&data[JournalFormat::BODY_OFFSET]), id);
  return data;
}

unsigned long long ull(u_int64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// id_end_ 0 against next_id_ 1 makes the first shared insert lease an id block. In the local mode,
// open resets next_id_.
MailDrop::MailDrop()
    : Logger("MailDrop", "/nubixd/maildrop"),
      open_(false),
      store_mu_("/nubixd/maildrop"),
      store_(nullptr),
      table_(nullptr),
      trim_mu_("/nubixd/maildrop"),
      inserting_(0),
      trimming_(0),
      id_end_(0),
      next_id_(1),
      removed_(0) {}

MailDrop::~MailDrop() { close(); }

// The local order is store, table, journal, restore, trim, next id. On failure, why holds the
// reason and -1 is returned.
int MailDrop::open(const Settings& settings, std::string* why) {
  ASSERT(!open_);
  settings_ = settings;
  // The shared mode takes its own path and never opens a journal, so journal_ stays null there.
  if (settings_.store_type == "postgresql") return open_shared(why);
  // The store makes its directory on the first start (mode 0700, for
  // every type), and still tells a crash from a clean stop afterwards.
  nubix::StorageConfig config("nubixd", settings_.store_type, "nubixd", settings_.store_dir);
  config.create_if_missing_ = true;
  config.leave_clean_file_ = true;
  config.max_nondurable_transactions_ = settings_.max_nondurable_transactions;
  store_ = new nubix::DurableStore("/nubixd/store");
  // Registered as the process-wide store instance; close clears it before deleting the store.
  nubix::DurableStore::force_set_instance(store_);
  bool clean = true;
  int r = store_->create_store(config, &clean);
  if (r != DS_OK) {
    *why = "cannot open the " + settings_.store_type + " store in " + settings_.store_dir +
           (r == DS_BUSY ? ": another process has it open" : "");
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  recovery_.clean = clean;
  store_info_ = store_->get_info();
  if (store_->get_table(&table_, TABLE, DS_CREATE, nullptr) != DS_OK) {
    *why = std::string("cannot open the table ") + TABLE + " in " + settings_.store_dir;
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }

  journal_.reset(new nubix::GroupCommitLog("/nubixd/journal"));
  if (journal_->open(settings_.journal) != 0) {
    *why = "cannot open the journal " + settings_.journal + ": " + strerror(errno);
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  // Replay must come before the trim: emptying the journal first would drop records the store may
  // still lack.
  if (restore() != 0) {
    *why = "cannot restore from the journal " + settings_.journal;
    return -1;
  }
  // Makes the replayed writes durable and empties the journal, so they are not replayed again on
  // the next start.
  trim_journal();
  // Continues past the largest stored id: stored ids 3 and 7 give next id 8, and an empty store
  // gives 1.
  next_id_ = max_id() + 1;
  open_ = true;
  logf(LOG_NOTICE, "mail drop open: %s store in %s (%s start), %zu messages, journal %s",
       settings_.store_type.c_str(), settings_.store_dir.c_str(), clean ? "clean" : "unclean",
       count(), settings_.journal.c_str());
  return 0;
}

// Replays the journal into the store: messages the store lacks, delivery
// states and removals it has not recorded. A damaged record ends the
// replay (the reader cannot find the next record boundary after it).
int MailDrop::restore() {
  // Returning -1 from the callback stops the replay as a failure, and returning 0 goes on. Every
  // store write in it goes through store_put or store_del under store_mu_.
  ScopeLock sl(&store_mu_, "MailDrop::restore");
  nubix::GroupCommitLog::ReplayResult res;
  int r = journal_->replay([this](const char* bytes, size_t len, off_t at) {
    const u_char* data = reinterpret_cast<const u_char*>(bytes);
    // A zero-length record gets kind 0 and an empty body, which lands in the unknown-kind branch.
    char kind = len > 0 ? static_cast<char>(data[JournalFormat::KIND_OFFSET]) : 0;
    const u_char* body = data + JournalFormat::BODY_OFFSET;
    const size_t body_len = len > 0 ? len - JournalFormat::BODY_OFFSET : 0;
    if (kind == JournalFormat::JOURNAL_MESSAGE || kind == JournalFormat::JOURNAL_UPDATE) {
      MailRecord rec;
      nubix::Unmarshal u(nubix::Serialize::CONTEXT_LOCAL, body, body_len);
      if (u.action(&rec) != 0) {
        logf(LOG_WARN, "journal %s: record at offset %lld unreadable, skipped",
             settings_.journal.c_str(), static_cast<long long>(at));
        return 0;
      }
      MailRecord have;
      int g = table_->get(MailKey(rec.id_), &have);
      if (kind == JournalFormat::JOURNAL_MESSAGE) {
        // A message the store already holds is skipped, so the same MESSAGE record replayed twice
        // stores it once.
        if (g == DS_OK) return 0;
        if (g != DS_NOTFOUND || store_put(rec, DS_CREATE) != DS_OK) return -1;
        ++recovery_.restored;
        return 0;
      }
      // An update for a missing record is skipped: the message was removed after the update was
      // written.
      if (g != DS_OK) return 0;  // removed since
      have.take_state(rec);
      if (store_put(have, 0) != DS_OK) return -1;
      ++recovery_.states;
    } else if (kind == JournalFormat::JOURNAL_REMOVE && body_len == BigEndian::SIZE64) {
      int d = store_del(BigEndian::decode64(body));
      // A removal of a record that is already gone counts as replayed, but not as removed.
      if (d == DS_OK) ++recovery_.removed;
      if (d != DS_OK && d != DS_NOTFOUND) return -1;
    } else if (kind == JournalFormat::JOURNAL_STATE && body_len == BigEndian::SIZE64 + 1) {
      // The old whole-message state: every recipient takes it.
      u_int8_t old = body[BigEndian::SIZE64];
      u_int8_t state = old == MailRecord::OLD_RELAYED   ? MailRecipient::SENT
                       : old == MailRecord::OLD_REFUSED ? MailRecipient::BOUNCED
                                                        : MailRecipient::QUEUED;
      MailRecord rec;
      if (table_->get(MailKey(BigEndian::decode64(body)), &rec) != DS_OK) return 0;
      for (MailRecipient& rc : rec.rcpts_) rc.state_ = state;
      // A done message gets its arrival time as done_us_ when it has none, so that sweep can age
      // it.
      if (rec.done() && rec.done_us_ == 0) rec.done_us_ = rec.arrival_us_;
      if (store_put(rec, 0) != DS_OK) return -1;
      ++recovery_.states;
    } else {
      logf(LOG_WARN, "journal %s: record of unknown kind at offset %lld skipped",
           settings_.journal.c_str(), static_cast<long long>(at));
    }
    return 0;
  }, &res);
  // The replay figures are kept even when the replay failed, for whoever reads recovery_.
  recovery_.records = res.records;
  recovery_.damaged = res.damaged;
  recovery_.damaged_at = res.damaged_at;
  recovery_.dropped_bytes = res.dropped_bytes;
  if (r != 0) return -1;
  if (recovery_.records != 0 || recovery_.damaged) {
    logf(LOG_NOTICE,
         "journal %s: %zu records read, %zu messages and %zu relay states restored, %zu removed",
         settings_.journal.c_str(), recovery_.records, recovery_.restored, recovery_.states,
         recovery_.removed);
  }
  return 0;
}

// The connection settings come from the conninfo URI. The lease queue opens on the same store and
// schema. A failure of any of the three opens gives one message, with the PostgreSQL error text
// when the implementation has one.
int MailDrop::open_shared(std::string* why) {
  nubix::StorageConfig config("nubixd", settings_.store_type, "", settings_.store_dir);
  if (nubix::PostgreSQLStore::config_from_uri(settings_.conninfo, &config, why) != 0) {
    *why = "store_conninfo: " + *why;
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  config.schema_ = settings_.schema;
  config.init_ = true;  // the schema and its tables are made when missing
  config.leave_clean_file_ = true;
  // Durable where it is asked for (in_transaction), never by a count.
  config.max_nondurable_transactions_ = INT_MAX;
  store_ = new nubix::DurableStore("/nubixd/store");
  nubix::DurableStore::force_set_instance(store_);
  bool clean = true;
  leases_.reset(new nubix::LeaseQueue("/nubixd/leases"));
  const std::string where = "the postgresql store (schema " + settings_.schema + ") at " +
                            (config.server_host_.empty() ? "the default host" : config.server_host_) +
                            ":" + std::to_string(config.server_port_);
  if (store_->create_store(config, &clean) != DS_OK ||
      store_->get_table(&table_, TABLE, DS_CREATE, nullptr) != DS_OK ||
      leases_->open(store_, settings_.schema, TABLE) != DS_OK) {
    const nubix::PostgreSQLImplementation* pg =
        store_->impl() != nullptr
            ? static_cast<const nubix::PostgreSQLImplementation*>(store_->impl()->get_underlying())
            : nullptr;
    std::string err = pg != nullptr ? pg->error_message() : "";
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    *why = "cannot open " + where + (err.empty() ? " (see the log)" : ": " + err);
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  recovery_.clean = clean;
  store_info_ = store_->get_info();
  // insert() hands each new message to this runner, which passes the gathered messages to
  // insert_batch in groups.
  inserts_.reset(new nubix::GroupRunner<NewMessage>(
      [this](std::vector<NewMessage*>& batch) { insert_batch(batch); }));
  open_ = true;
  logf(LOG_NOTICE, "mail drop open: shared queue in %s, %zu messages", store_info_.c_str(),
       count());
  return 0;
}

// store_mu_ is held from begin to end, so nothing else reaches the store in between. The
// transaction is ended even when fn fails, and the result is 0 only when both fn and the end
// succeed.
int MailDrop::in_transaction(durability_t durability, const std::function<int()>& fn) {
  ScopeLock sl(&store_mu_, "MailDrop::in_transaction");
  if (store_->begin_transaction(nullptr) != DS_OK) return -1;
  int r = fn();
  if (durability == DURABLE) store_->make_transaction_durable();
  int e = store_->end_transaction();
  return r == 0 && e == DS_OK ? 0 : -1;
}

// Ids come from the leased block until next_id_ reaches id_end_, and then a new block of ID_BLOCK
// ids is leased. Each message gets an exclusive put and a lease entry. One failure fails the whole
// transaction, and every message in the batch then gets 451.
void MailDrop::insert_batch(std::vector<NewMessage*>& batch) {
  int r = in_transaction(DURABLE, [&]() {
    for (NewMessage* m : batch) {
      if (next_id_ >= id_end_) {
        u_int64_t first = 0;
        if (leases_->next_ids(&first) != DS_OK) return -1;
        next_id_ = first;
        id_end_ = first + nubix::LeaseQueue::ID_BLOCK;
      }
      m->rec->id_ = next_id_++;
      if (table_->put(MailKey(m->rec->id_), m->rec, DS_CREATE | DS_EXCL) != DS_OK ||
          leases_->add(m->rec->id_, false) != DS_OK) {
        return -1;
      }
    }
    return 0;
  });
  for (NewMessage* m : batch) m->result = r == 0 ? 0 : 451;
  if (r != 0) {
    logf(LOG_ERR, "%zu new messages not committed on %s: 451", batch.size(), store_info_.c_str());
  }
}

// lock reports which ids are still queued for this instance (found) and which are held. Any other
// id is skipped as removed or claimed by another daemon.
int MailDrop::update_shared(const std::vector<const MailRecord*>& recs) {
  const u_int64_t now = now_us();
  size_t gone = 0;
  int r = in_transaction(NOT_DURABLE, [&]() {
    gone = 0;
    std::vector<u_int64_t> ids, found, held;
    for (const MailRecord* rec : recs) ids.push_back(rec->id_);
    if (leases_->lock(ids, settings_.instance, &found, &held) != DS_OK) return -1;
    for (const MailRecord* rec : recs) {
      const u_int64_t id = rec->id_;
      bool queued = std::find(found.begin(), found.end(), id) != found.end();
      if (!queued) continue;  // removed meanwhile, or another daemon's now
      int s;
      if (rec->done()) {
        // A done record is deleted when keep_done is 0 and kept otherwise; either way its lease
        // entry goes.
        s = settings_.keep_done == 0 ? table_->del(MailKey(id)) : table_->put(MailKey(id), rec, 0);
        if (s == DS_OK || s == DS_NOTFOUND) s = leases_->remove(id);
        if (settings_.keep_done == 0) ++gone;
      } else {
        MailRecord copy = *rec;
        // The stored HELD flag follows the lease queue, not the caller's record, so a hold set
        // meanwhile is not lost.
        if (std::find(held.begin(), held.end(), id) != held.end()) {
          copy.flags_ |= MailRecord::HELD;
        } else {
          copy.flags_ &= static_cast<u_int8_t>(~MailRecord::HELD);
        }
        s = table_->put(MailKey(id), &copy, 0);
        // The next try becomes a delay in milliseconds: 5,000,000 µs ahead gives 5000, and a time
        // already past gives 0.
        int64_t delay_ms = rec->next_try_us_ > now
                               ? static_cast<int64_t>((rec->next_try_us_ - now) / 1000u)
                               : 0;
        if (s == DS_OK) s = leases_->reschedule(id, delay_ms);
      }
      if (s != DS_OK && s != DS_NOTFOUND) return -1;
    }
    return 0;
  });
  if (r != 0) {
    // The claims run out and the messages are relayed again.
    logf(LOG_ERR, "delivery states of %zu messages not committed on %s", recs.size(),
         store_info_.c_str());
    return -1;
  }
  // removed_ grows only after the transaction has succeeded.
  __atomic_add_fetch(&removed_, gone, __ATOMIC_RELAXED);
  return 0;
}

int MailDrop::claim(int max, int lease_ms, int max_wait_ms, std::vector<u_int64_t>* ids,
                    int* wait_ms) {
  return in_transaction(NOT_DURABLE, [&]() {
    return leases_->claim(settings_.instance, max, lease_ms, max_wait_ms, ids, wait_ms) == DS_OK
               ? 0
               : -1;
  });
}

int MailDrop::renew(const std::vector<u_int64_t>& ids, int lease_ms) {
  return in_transaction(
      NOT_DURABLE, [&]() { return leases_->renew(settings_.instance, ids, lease_ms) == DS_OK ? 0 : -1; });
}

// A missing record still ends the transaction with 0, and the call then returns DS_NOTFOUND.
int MailDrop::set_held(u_int64_t id, bool held) {
  bool found = true;
  int r = in_transaction(DURABLE, [&]() {
    MailRecord rec;
    int g = table_->get(MailKey(id), &rec);
    if (g == DS_NOTFOUND) {
      found = false;
      return 0;
    }
    if (g != DS_OK) return -1;
    if (held) {
      rec.flags_ |= MailRecord::HELD;
    } else {
      rec.flags_ &= static_cast<u_int8_t>(~MailRecord::HELD);
    }
    int s = leases_->set_held(id, held);
    if (s != DS_OK && s != DS_NOTFOUND) return -1;  // not queued: done already
    return table_->put(MailKey(id), &rec, 0) == DS_OK ? 0 : -1;
  });
  if (r != 0) return -1;
  return found ? 0 : DS_NOTFOUND;
}

int MailDrop::make_due() {
  return in_transaction(DURABLE, [&]() { return leases_->make_due() == DS_OK ? 0 : -1; });
}

int MailDrop::claims(std::vector<nubix::LeaseQueue::Claim>* out) {
  return in_transaction(DURABLE, [&]() { return leases_->claims(out) == DS_OK ? 0 : -1; });
}

// Returns at once when nothing was opened, yet still releases a partly opened store. Only a fully
// opened local drop is trimmed. The runner, the leases and the journal go before the table and
// store they use.
void MailDrop::close() {
  if (!open_ && store_ == nullptr) return;
  if (open_ && journal_ != nullptr) trim_journal();
  open_ = false;
  inserts_.reset();
  leases_.reset();
  journal_.reset();
  delete table_;
  table_ = nullptr;
  nubix::DurableStore::force_set_instance(nullptr);
  delete store_;  // writes the clean-shutdown marker
  store_ = nullptr;
}

// The insert raises inserting_ before it reads trimming_, and trim_journal raises trimming_ before
// it reads inserting_. With sequentially consistent order, at least one side sees the other, so
// the two never run together. When a trim is seen, the insert backs off, polls every 200 µs, and
// then tries again.
void MailDrop::enter_insert() {
  for (;;) {
    __atomic_add_fetch(&inserting_, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&trimming_, __ATOMIC_SEQ_CST) == 0) return;
    __atomic_sub_fetch(&inserting_, 1, __ATOMIC_SEQ_CST);
    // Trims are rare (a full journal, a failed sync): wait it out.
    while (__atomic_load_n(&trimming_, __ATOMIC_SEQ_CST) != 0) usleep(200);
  }
}

void MailDrop::leave_insert() { __atomic_sub_fetch(&inserting_, 1, __ATOMIC_SEQ_CST); }

// trim_mu_ keeps a second trim out. The checkpoint given to reset flushes the store durable with
// an empty durable transaction under store_mu_, and its result is 0 only when that transaction
// begins and ends.
void MailDrop::trim_journal() {
  ScopeLock tl(&trim_mu_, "MailDrop::trim_journal");
  __atomic_add_fetch(&trimming_, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&inserting_, __ATOMIC_SEQ_CST) != 0) usleep(100);
  int r = journal_->reset([this] {
    ScopeLock sl(&store_mu_, "MailDrop::checkpoint");
    store_->make_transaction_durable();
    return store_->begin_transaction(nullptr) == DS_OK && store_->end_transaction() == DS_OK
               ? 0
               : -1;
  });
  __atomic_sub_fetch(&trimming_, 1, __ATOMIC_SEQ_CST);
  if (r != 0) {
    logf(LOG_ERR, "journal %s not emptied: the store could not be made durable, or the journal "
         "not cut", settings_.journal.c_str());
  }
}

void MailDrop::trim_when_idle() {
  if (journal_ == nullptr) return;
  // 1 << 20 is 1,048,576 bytes: below that, an idle drop leaves the journal alone.
  const off_t LITTLE = 1 << 20;
  if (journal_->size() > LITTLE) trim_journal();
}

void MailDrop::trim_if_big() {
  if (journal_ == nullptr) return;
  if (journal_->size() > settings_.journal_max) trim_journal();
}

// One transaction per put; the put's error wins over the end's. Callers hold store_mu_.
int MailDrop::store_put(const MailRecord& rec, int flags) {
  int r = store_->begin_transaction(nullptr);
  if (r != DS_OK) return r;
  r = table_->put(MailKey(rec.id_), &rec, flags);
  int e = store_->end_transaction();
  return r != DS_OK ? r : e;
}

int MailDrop::store_del(u_int64_t id) {
  int r = store_->begin_transaction(nullptr);
  if (r != DS_OK) return r;
  r = table_->del(MailKey(id));
  int e = store_->end_transaction();
  return r != DS_OK ? r : e;
}

// Stamps the arrival time and, when missing, the md5. The result is 0 or 451, SMTP's transient
// failure reply.
int MailDrop::insert(MailRecord* rec) {
  rec->arrival_us_ = now_us();
  if (rec->md5_.empty()) rec->compute_md5();
  if (shared()) {
    // The result stays 451 unless insert_batch sets it.
    NewMessage m{rec, 451};
    inserts_->run(&m);
    if (m.result == 0 && log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "message %llu from %s to %zu recipients, %zu bytes, md5 %s", ull(rec->id_),
           rec->from_.c_str(), rec->rcpts_.size(), rec->text_.size(), rec->md5_.c_str());
    }
    return m.result;
  }
  trim_if_big();
  // The record is marshalled before enter_insert, so that the window a trim must wait for stays
  // short.
  rec->id_ = __atomic_fetch_add(&next_id_, 1, __ATOMIC_RELAXED);
  const std::string data = record_of(JournalFormat::JOURNAL_MESSAGE, *rec);

  enter_insert();
  nubix::GroupCommitLog::Ticket t;
  // The journal is committed before the store is written: a crash between the two is repaired by
  // restore, which stores the message again.
  int r = journal_->commit(data.data(), static_cast<u_int32_t>(data.size()), &t);
  bool stored = false;
  int put = DS_ERR;
  if (r == 0) {
    ScopeLock sl(&store_mu_, "MailDrop::insert");
    put = store_put(*rec, DS_CREATE | DS_EXCL);
    stored = put == DS_OK;
  }
  // A failed put cancels the journal record, so that a replay does not bring back a message the
  // client was told to retry.
  if (r == 0 && !stored && journal_->cancel(t) != 0) {
    // Neither in the store nor surely out of the journal: a crash before
    // the next trim may bring it back.
    logf(LOG_ERR, "message %llu: journal record not cancelled", ull(rec->id_));
  }
  leave_insert();
  if (r != 0) {
    logf(LOG_ERR, "message %llu: journal failed: 451", ull(rec->id_));
    // A failed sync leaves the journal refusing records until it is
    // emptied, which needs the store durable first.
    trim_journal();
    return 451;
  }
  if (!stored) {
    logf(LOG_ERR, "message %llu: store put failed (%d): 451", ull(rec->id_), put);
    return 451;
  }
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "message %llu from %s to %zu recipients, %zu bytes, md5 %s", ull(rec->id_),
         rec->from_.c_str(), rec->rcpts_.size(), rec->text_.size(), rec->md5_.c_str());
  }
  return 0;
}

// In the local mode, the store is written first under store_mu_. A done record is deleted when
// keep_done is 0, with a REMOVE journal record; any other record is put, with an UPDATE record.
int MailDrop::update(const std::vector<const MailRecord*>& recs) {
  if (shared()) return update_shared(recs);
  trim_if_big();
  std::vector<std::string> data(recs.size());
  std::vector<bool> gone(recs.size(), false);
  int ret = 0;
  {
    ScopeLock sl(&store_mu_, "MailDrop::update");
    for (size_t i = 0; i < recs.size(); ++i) {
      const MailRecord& rec = *recs[i];
      int r;
      if (rec.done() && settings_.keep_done == 0) {
        r = store_del(rec.id_);
        gone[i] = true;
        data[i] = id_record(JournalFormat::JOURNAL_REMOVE, rec.id_);
      } else {
        r = store_put(rec, 0);
        data[i] = update_record(rec);
      }
      // DS_NOTFOUND is tolerated and still journaled, since replay skips updates for missing
      // records. Other failures get no journal record and make the result -1.
      if (r != DS_OK && r != DS_NOTFOUND) {
        logf(LOG_ERR, "message %llu: cannot record its delivery state (%d)", ull(rec.id_), r);
        data[i].clear();
        ret = -1;
      }
    }
  }
  // Appended together, synced once.
  std::vector<nubix::GroupCommitLog::Ticket> tickets(recs.size());
  std::vector<bool> appended(recs.size(), false);
  bool failed = false;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (data[i].empty()) continue;
    appended[i] =
        journal_->append(data[i].data(), static_cast<u_int32_t>(data[i].size()), &tickets[i]) == 0;
    failed = failed || !appended[i];
  }
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!appended[i]) continue;
    if (journal_->wait(tickets[i]) != 0) {
      failed = true;
    } else if (gone[i]) {
      __atomic_add_fetch(&removed_, 1, __ATOMIC_RELAXED);
    }
  }
  if (failed) {
    // The store has the states, but they may not survive a crash: those
    // messages may go out once more after one.
    logf(LOG_ERR, "delivery states of %zu messages not all in the journal", recs.size());
    trim_journal();  // also makes the store's states durable
    ret = -1;
  }
  return ret;
}

// The shared mode deletes the row and its lease entry in one durable transaction. The local mode
// deletes from the store first and then commits a REMOVE record. Both return DS_NOTFOUND for an
// unknown id.
int MailDrop::remove(u_int64_t id) {
  int r;
  if (shared()) {
    int d = DS_OK;
    r = in_transaction(DURABLE, [&]() {
      d = table_->del(MailKey(id));
      if (d != DS_OK) return d == DS_NOTFOUND ? 0 : -1;
      int q = leases_->remove(id);
      return q == DS_OK || q == DS_NOTFOUND ? 0 : -1;
    });
    if (r != 0) {
      logf(LOG_ERR, "message %llu: cannot remove it", ull(id));
      return -1;
    }
    if (d == DS_NOTFOUND) return DS_NOTFOUND;
    __atomic_add_fetch(&removed_, 1, __ATOMIC_RELAXED);
    return 0;
  }
  {
    ScopeLock sl(&store_mu_, "MailDrop::remove");
    r = store_del(id);
  }
  if (r == DS_NOTFOUND) return DS_NOTFOUND;
  if (r != DS_OK) {
    logf(LOG_ERR, "message %llu: cannot remove it (%d)", ull(id), r);
    return -1;
  }
  const std::string data = id_record(JournalFormat::JOURNAL_REMOVE, id);
  nubix::GroupCommitLog::Ticket t;
  if (journal_->commit(data.data(), static_cast<u_int32_t>(data.size()), &t) != 0) {
    logf(LOG_ERR, "message %llu: removal not in the journal", ull(id));
    // The trim makes the store durable, so that the deletion holds without its journal record.
    trim_journal();
    return -1;
  }
  __atomic_add_fetch(&removed_, 1, __ATOMIC_RELAXED);
  return 0;
}

// keep_done is in seconds. With 3600, keep_us is 3,600,000,000, and a message done at T goes once
// now reaches T plus an hour. Unreadable records (null) are never swept. The removals run after
// the scan, and only successful ones are counted.
size_t MailDrop::sweep(u_int64_t now) {
  const u_int64_t keep_us = static_cast<u_int64_t>(settings_.keep_done) * 1000000u;
  std::vector<u_int64_t> old;
  scan([&](u_int64_t id, const MailRecord* rec) {
    if (rec != nullptr && rec->done() && rec->done_us_ + keep_us <= now) old.push_back(id);
  });
  size_t n = 0;
  for (u_int64_t id : old) n += remove(id) == 0 ? 1 : 0;
  return n;
}

int MailDrop::get(u_int64_t id, MailRecord* rec) {
  ScopeLock sl(&store_mu_, "MailDrop::get");
  return table_->get(MailKey(id), rec);
}

size_t MailDrop::count() {
  ScopeLock sl(&store_mu_, "MailDrop::count");
  return table_->size();
}

int MailDrop::count(size_t* n) {
  if (!shared()) {
    *n = count();
    return 0;
  }
  // A count(*) that fails reads as 0: walk the keys instead.
  std::vector<u_int64_t> all;
  int r = ids(&all);
  *n = all.size();
  return r;
}

// Walks the keys under store_mu_. DS_NOTFOUND from next() is the normal end; any other result
// gives -1, and out keeps the ids read so far.
int MailDrop::ids(std::vector<u_int64_t>* out) {
  out->clear();
  ScopeLock sl(&store_mu_, "MailDrop::ids");
  std::unique_ptr<nubix::DurableIterator> it(table_->itr());
  if (it == nullptr) return -1;
  int r;
  while ((r = it->next()) == DS_OK) {
    MailKey key;
    if (it->get_key(&key) != DS_OK) return -1;
    out->push_back(key.id_);
  }
  return r == DS_NOTFOUND ? 0 : -1;
}

// No lock is held across the walk, so a record removed in between is skipped. A local read failure
// reaches fn as null, so that callers can count it as unreadable.
int MailDrop::scan(const std::function<void(u_int64_t, const MailRecord*)>& fn) {
  std::vector<u_int64_t> all;
  if (ids(&all) != 0) return -1;
  for (u_int64_t id : all) {
    MailRecord rec;
    int r = get(id, &rec);
    if (r == DS_NOTFOUND) continue;  // removed meanwhile
    // A shared store that fails is away, not damaged.
    if (r != DS_OK && shared()) return -1;
    fn(id, r == DS_OK ? &rec : nullptr);
  }
  return 0;
}

// A failed ids() is not reported here: the ids read so far are used, and none gives 0.
u_int64_t MailDrop::max_id() {
  std::vector<u_int64_t> all;
  ids(&all);
  u_int64_t max = 0;
  for (u_int64_t id : all) max = id > max ? id : max;
  return max;
}

}  // namespace nubixd
