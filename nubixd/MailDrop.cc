#include "MailDrop.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/GroupCommitLog.h"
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

namespace {

const char TABLE[] = "messages";

u_int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<u_int64_t>(tv.tv_sec) * 1000000u + static_cast<u_int64_t>(tv.tv_usec);
}

std::string message_record(const MailRecord& rec) {
  nubix::ExpandableBuffer buf;
  nubix::Marshal m(nubix::Serialize::CONTEXT_LOCAL, &buf);
  m.action(&rec);
  std::string data(1, JournalFormat::JOURNAL_MESSAGE);
  data.append(buf.raw_buf(), buf.len());
  return data;
}

std::string state_record(u_int64_t id, u_int8_t state) {
  std::string data(JournalFormat::BODY_OFFSET + BigEndian::SIZE64 + 1, '\0');
  data[JournalFormat::KIND_OFFSET] = JournalFormat::JOURNAL_STATE;
  BigEndian::encode64(reinterpret_cast<u_char*>(&data[JournalFormat::BODY_OFFSET]), id);
  data[JournalFormat::BODY_OFFSET + BigEndian::SIZE64] = static_cast<char>(state);
  return data;
}

}  // namespace

MailDrop::MailDrop()
    : Logger("MailDrop", "/nubixd/maildrop"),
      open_(false),
      store_(nullptr),
      table_(nullptr),
      next_id_(1) {}

MailDrop::~MailDrop() { close(); }

int MailDrop::open(const Settings& settings, std::string* why) {
  ASSERT(!open_);
  settings_ = settings;
  // The store makes its directory on the first start (mode 0700, for
  // every type), and still tells a crash from a clean stop afterwards.
  nubix::StorageConfig config("nubixd", settings_.store_type, "nubixd", settings_.store_dir);
  config.create_if_missing_ = true;
  config.leave_clean_file_ = true;
  config.max_nondurable_transactions_ = settings_.max_nondurable_transactions;
  store_ = new nubix::DurableStore("/nubixd/store");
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
  if (restore() != 0) {
    *why = "cannot restore from the journal " + settings_.journal;
    return -1;
  }
  trim_journal();
  next_id_ = max_id() + 1;
  open_ = true;
  logf(LOG_NOTICE, "mail drop open: %s store in %s (%s start), %zu messages, journal %s",
       settings_.store_type.c_str(), settings_.store_dir.c_str(), clean ? "clean" : "unclean",
       count(), settings_.journal.c_str());
  return 0;
}

// Replays the journal into the store: messages the store lacks, and relay
// states it has not recorded. A damaged record ends the replay (the reader
// cannot find the next record boundary after it).
int MailDrop::restore() {
  std::lock_guard<std::mutex> sl(store_mu_);
  nubix::GroupCommitLog::ReplayResult res;
  int r = journal_->replay([this](const char* bytes, size_t len, off_t at) {
    const u_char* data = reinterpret_cast<const u_char*>(bytes);
    char kind = len > 0 ? static_cast<char>(data[JournalFormat::KIND_OFFSET]) : 0;
    if (kind == JournalFormat::JOURNAL_MESSAGE) {
      MailRecord rec;
      nubix::Unmarshal u(nubix::Serialize::CONTEXT_LOCAL, data + JournalFormat::BODY_OFFSET,
                         len - JournalFormat::BODY_OFFSET);
      if (u.action(&rec) != 0) {
        logf(LOG_WARN, "journal %s: message record at offset %lld unreadable, skipped",
             settings_.journal.c_str(), static_cast<long long>(at));
        return 0;
      }
      MailRecord have;
      int g = table_->get(MailKey(rec.id_), &have);
      if (g == DS_OK) return 0;
      if (g != DS_NOTFOUND || store_put(rec, DS_CREATE) != DS_OK) return -1;
      ++recovery_.restored;
    } else if (kind == JournalFormat::JOURNAL_STATE &&
               len == JournalFormat::BODY_OFFSET + BigEndian::SIZE64 + 1) {
      u_int64_t id = BigEndian::decode64(data + JournalFormat::BODY_OFFSET);
      u_int8_t state = data[JournalFormat::BODY_OFFSET + BigEndian::SIZE64];
      MailRecord rec;
      if (table_->get(MailKey(id), &rec) != DS_OK || rec.state_ == state) return 0;
      rec.state_ = state;
      if (store_put(rec, 0) != DS_OK) return -1;
      ++recovery_.states;
    } else {
      logf(LOG_WARN, "journal %s: record of unknown kind at offset %lld skipped",
           settings_.journal.c_str(), static_cast<long long>(at));
    }
    return 0;
  }, &res);
  recovery_.records = res.records;
  recovery_.damaged = res.damaged;
  recovery_.damaged_at = res.damaged_at;
  recovery_.dropped_bytes = res.dropped_bytes;
  if (r != 0) return -1;
  if (recovery_.records != 0 || recovery_.damaged) {
    logf(LOG_NOTICE, "journal %s: %zu records read, %zu messages and %zu relay states restored",
         settings_.journal.c_str(), recovery_.records, recovery_.restored, recovery_.states);
  }
  return 0;
}

void MailDrop::close() {
  if (!open_ && store_ == nullptr) return;
  if (open_) trim_journal();
  open_ = false;
  journal_.reset();
  delete table_;
  table_ = nullptr;
  nubix::DurableStore::force_set_instance(nullptr);
  delete store_;  // writes the clean-shutdown marker
  store_ = nullptr;
}

void MailDrop::trim_journal() {
  int r = journal_->reset([this] {
    std::lock_guard<std::mutex> sl(store_mu_);
    store_->make_transaction_durable();
    return store_->begin_transaction(nullptr) == DS_OK && store_->end_transaction() == DS_OK
               ? 0
               : -1;
  });
  if (r != 0) {
    logf(LOG_ERR, "journal %s not emptied: the store could not be made durable, or the journal "
         "not cut", settings_.journal.c_str());
  }
}

bool MailDrop::journal_commit(const std::string& data) {
  if (journal_->size() > settings_.journal_max) trim_journal();
  nubix::GroupCommitLog::Ticket t;
  return journal_->commit(data.data(), static_cast<u_int32_t>(data.size()), &t) == 0;
}

int MailDrop::store_put(const MailRecord& rec, int flags) {
  int r = store_->begin_transaction(nullptr);
  if (r != DS_OK) return r;
  r = table_->put(MailKey(rec.id_), &rec, flags);
  int e = store_->end_transaction();
  return r != DS_OK ? r : e;
}

int MailDrop::store_del(u_int64_t id) {
  std::lock_guard<std::mutex> sl(store_mu_);
  int r = store_->begin_transaction(nullptr);
  if (r != DS_OK) return r;
  r = table_->del(MailKey(id));
  int e = store_->end_transaction();
  return r != DS_OK ? r : e;
}

int MailDrop::accept(const nubix::BasicSMTPMsg& msg, u_int64_t* id) {
  MailRecord rec;
  rec.id_ = next_id_.fetch_add(1);
  rec.from_ = msg.from_;
  rec.to_ = msg.to_;
  rec.arrival_us_ = now_us();
  rec.text_ = msg.msg_;
  rec.compute_md5();
  rec.state_ = MailRecord::QUEUED;

  int r;
  {
    std::lock_guard<std::mutex> sl(store_mu_);
    r = store_put(rec, DS_CREATE | DS_EXCL);
  }
  if (r != DS_OK) {
    logf(LOG_ERR, "message %llu: store put failed (%d): 451",
         static_cast<unsigned long long>(rec.id_), r);
    return 451;
  }
  if (!journal_commit(message_record(rec))) {
    // The journal cancelled the record; the store must lose it too.
    if (store_del(rec.id_) != DS_OK) {
      logf(LOG_ERR, "message %llu: cannot take it back out of the store",
           static_cast<unsigned long long>(rec.id_));
    }
    logf(LOG_ERR, "message %llu: journal failed: 451", static_cast<unsigned long long>(rec.id_));
    // A failed sync leaves the journal refusing records until it is
    // emptied, which needs the store durable first.
    trim_journal();
    return 451;
  }
  *id = rec.id_;
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "message %llu from %s to %zu recipients, %zu bytes, md5 %s",
         static_cast<unsigned long long>(rec.id_), rec.from_.c_str(), rec.to_.size(),
         rec.text_.size(), rec.md5_.c_str());
  }
  return 0;
}

int MailDrop::set_state(u_int64_t id, u_int8_t state) {
  MailRecord rec;
  int r;
  {
    std::lock_guard<std::mutex> sl(store_mu_);
    r = table_->get(MailKey(id), &rec);
    if (r == DS_OK) {
      rec.state_ = state;
      r = store_put(rec, 0);
    }
  }
  if (r != DS_OK) {
    logf(LOG_ERR, "message %llu: cannot record state %s (%d)",
         static_cast<unsigned long long>(id), MailRecord::state_name(state), r);
    return -1;
  }
  if (!journal_commit(state_record(id, state))) {
    // The store has the state, but it may not survive a crash: the message
    // may be relayed once more after one.
    logf(LOG_ERR, "message %llu: state %s not in the journal",
         static_cast<unsigned long long>(id), MailRecord::state_name(state));
    trim_journal();  // also makes the store's state durable
    return -1;
  }
  return 0;
}

int MailDrop::get(u_int64_t id, MailRecord* rec) {
  std::lock_guard<std::mutex> sl(store_mu_);
  return table_->get(MailKey(id), rec);
}

size_t MailDrop::count() {
  std::lock_guard<std::mutex> sl(store_mu_);
  return table_->size();
}

void MailDrop::newest(size_t n, std::vector<MailRecord>* out) {
  out->clear();
  std::vector<u_int64_t> ids;
  {
    std::lock_guard<std::mutex> sl(store_mu_);
    std::unique_ptr<nubix::DurableIterator> it(table_->itr());
    if (it == nullptr) return;
    while (it->next() == DS_OK) {
      MailKey key;
      if (it->get_key(&key) != DS_OK) break;
      ids.push_back(key.id_);
    }
  }
  size_t from = ids.size() > n ? ids.size() - n : 0;
  for (size_t i = from; i < ids.size(); ++i) {
    MailRecord rec;
    if (get(ids[i], &rec) == DS_OK) out->push_back(rec);
  }
}

void MailDrop::ids_in_state(u_int8_t state, std::vector<u_int64_t>* ids) {
  ids->clear();
  std::lock_guard<std::mutex> sl(store_mu_);
  std::unique_ptr<nubix::DurableIterator> it(table_->itr());
  if (it == nullptr) return;
  while (it->next() == DS_OK) {
    MailKey key;
    MailRecord rec;
    if (it->get_key(&key) != DS_OK) break;
    if (table_->get(key, &rec) == DS_OK && rec.state_ == state) ids->push_back(key.id_);
  }
}

u_int64_t MailDrop::max_id() {
  std::lock_guard<std::mutex> sl(store_mu_);
  std::unique_ptr<nubix::DurableIterator> it(table_->itr());
  u_int64_t max = 0;
  if (it == nullptr) return max;
  while (it->next() == DS_OK) {
    MailKey key;
    if (it->get_key(&key) == DS_OK && key.id_ > max) max = key.id_;
  }
  return max;
}

}  // namespace nubixd
