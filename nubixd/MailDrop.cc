#include "MailDrop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/storage/CheckedLog.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/FileUtils.h"

namespace nubixd {

using nubix::CheckedLogFormat;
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

void put_u64(u_int64_t v, std::string* out) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

u_int64_t get_u64(const u_char* p) {
  u_int64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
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
  std::string data(1, JournalFormat::JOURNAL_STATE);
  put_u64(id, &data);
  data.push_back(static_cast<char>(state));
  return data;
}

}  // namespace

// The records appended since the last sync started; done once their
// fdatasync returned (ok tells how).
struct MailDrop::Batch {
  bool done = false;
  bool ok = false;
};

MailDrop::MailDrop()
    : Logger("MailDrop", "/nubixd/maildrop"),
      open_(false),
      store_(nullptr),
      table_(nullptr),
      journal_fd_(-1),
      journal_end_(0),
      open_batch_(std::make_shared<Batch>()),
      syncing_(false),
      trims_(0),
      next_id_(1) {}

MailDrop::~MailDrop() { close(); }

int MailDrop::open(const Settings& settings, std::string* why) {
  ASSERT(!open_);
  settings_ = settings;
  struct stat st;
  bool fresh = ::stat(settings_.store_dir.c_str(), &st) != 0;
  // Made here, mode 0700, whatever the store type: the journal and the
  // store's clean-shutdown marker live there.
  if (fresh && ::mkdir(settings_.store_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + settings_.store_dir + ": " + strerror(errno);
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }

  nubix::StorageConfig config("nubixd", settings_.store_type, "nubixd", settings_.store_dir);
  config.init_ = fresh;
  config.leave_clean_file_ = true;
  config.max_nondurable_transactions_ = settings_.max_nondurable_transactions;
  store_ = new nubix::DurableStore("/nubixd/store");
  nubix::DurableStore::force_set_instance(store_);
  bool clean = true;
  if (store_->create_store(config, &clean) != DS_OK) {
    *why = "cannot open the " + settings_.store_type + " store in " + settings_.store_dir;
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

  journal_fd_ = ::open(settings_.journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (journal_fd_ < 0) {
    *why = "cannot open the journal " + settings_.journal + ": " + strerror(errno);
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  // A journal made here exists for a power cut only once its directory
  // entry is synced; without it every record synced into it can vanish.
  if (nubix::FileUtils::sync_parent_dir(settings_.journal) != 0) {
    *why = "cannot sync the directory of the journal " + settings_.journal + ": " +
           strerror(errno);
    logf(LOG_ERR, "%s", why->c_str());
    return -1;
  }
  journal_io_.reset(new nubix::FdIOClient(journal_fd_, nullptr, "/nubixd/journal"));
  if (restore() != 0) {
    *why = "cannot restore from the journal " + settings_.journal;
    return -1;
  }
  {
    std::lock_guard<std::mutex> jl(journal_mu_);
    trim_journal_locked();
    writer_.reset(new nubix::CheckedLogWriter(journal_io_.get()));
  }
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
  nubix::CheckedLogReader reader(journal_io_.get());
  nubix::ExpandableBuffer buf;
  std::lock_guard<std::mutex> sl(store_mu_);
  for (;;) {
    off_t at = reader.offset();
    int r = reader.read_record(&buf);
    if (r == nubix::CheckedLogReader::END) break;
    if (r == nubix::CheckedLogReader::IGNORE) continue;
    if (r == nubix::CheckedLogReader::BAD_CRC) {
      struct stat st;
      off_t size = ::fstat(journal_fd_, &st) == 0 ? st.st_size : at;
      recovery_.damaged = true;
      recovery_.damaged_at = at;
      recovery_.dropped_bytes = size - at;
      logf(LOG_WARN, "journal %s: torn or damaged record at offset %lld ignored (%lld bytes)",
           settings_.journal.c_str(), static_cast<long long>(at),
           static_cast<long long>(size - at));
      break;
    }
    ++recovery_.records;
    const u_char* data = reinterpret_cast<const u_char*>(buf.raw_buf());
    size_t len = buf.len();
    char kind = len > 0 ? static_cast<char>(data[JournalFormat::KIND_OFFSET]) : 0;
    if (kind == JournalFormat::JOURNAL_MESSAGE) {
      MailRecord rec;
      nubix::Unmarshal u(nubix::Serialize::CONTEXT_LOCAL, data + JournalFormat::BODY_OFFSET,
                         len - JournalFormat::BODY_OFFSET);
      if (u.action(&rec) != 0) {
        logf(LOG_WARN, "journal %s: message record at offset %lld unreadable, skipped",
             settings_.journal.c_str(), static_cast<long long>(at));
        continue;
      }
      MailRecord have;
      int g = table_->get(MailKey(rec.id_), &have);
      if (g == DS_OK) continue;
      if (g != DS_NOTFOUND || store_put(rec, DS_CREATE) != DS_OK) return -1;
      ++recovery_.restored;
    } else if (kind == JournalFormat::JOURNAL_STATE &&
               len == JournalFormat::BODY_OFFSET + 9) {
      u_int64_t id = get_u64(data + JournalFormat::BODY_OFFSET);
      u_int8_t state = data[JournalFormat::BODY_OFFSET + 8];
      MailRecord rec;
      if (table_->get(MailKey(id), &rec) != DS_OK || rec.state_ == state) continue;
      rec.state_ = state;
      if (store_put(rec, 0) != DS_OK) return -1;
      ++recovery_.states;
    } else {
      logf(LOG_WARN, "journal %s: record of unknown kind at offset %lld skipped",
           settings_.journal.c_str(), static_cast<long long>(at));
    }
  }
  if (recovery_.records != 0 || recovery_.damaged) {
    logf(LOG_NOTICE, "journal %s: %zu records read, %zu messages and %zu relay states restored",
         settings_.journal.c_str(), recovery_.records, recovery_.restored, recovery_.states);
  }
  return 0;
}

void MailDrop::close() {
  if (!open_ && store_ == nullptr) return;
  if (open_) {
    std::lock_guard<std::mutex> jl(journal_mu_);
    trim_journal_locked();
  }
  open_ = false;
  writer_.reset();
  journal_io_.reset();
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
  delete table_;
  table_ = nullptr;
  nubix::DurableStore::force_set_instance(nullptr);
  delete store_;  // writes the clean-shutdown marker
  store_ = nullptr;
}

void MailDrop::trim_journal_locked() {
  {
    std::lock_guard<std::mutex> sl(store_mu_);
    store_->make_transaction_durable();
    if (store_->begin_transaction(nullptr) != DS_OK || store_->end_transaction() != DS_OK) {
      logf(LOG_ERR, "cannot make the store durable: the journal %s is kept",
           settings_.journal.c_str());
      return;
    }
  }
  if (::ftruncate(journal_fd_, 0) != 0 || ::fdatasync(journal_fd_) != 0) {
    logf(LOG_ERR, "ftruncate / fdatasync %s: %s", settings_.journal.c_str(), strerror(errno));
  }
  ::lseek(journal_fd_, 0, SEEK_SET);
  journal_end_ = 0;
  ++trims_;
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

bool MailDrop::journal_append(const std::string& data, off_t* at, u_int64_t* trims,
                              std::shared_ptr<Batch>* batch) {
  std::unique_lock<std::mutex> jl(journal_mu_);
  if (journal_end_ > settings_.journal_max && !syncing_) trim_journal_locked();
  off_t start = journal_end_;
  if (writer_->write_record(data.data(), static_cast<u_int32_t>(data.size())) != 0) {
    // A partial record is cut off again, so the next one starts clean.
    int err = errno;
    if (::ftruncate(journal_fd_, start) != 0 || ::lseek(journal_fd_, start, SEEK_SET) != start) {
      logf(LOG_ERR, "journal %s: cannot cut a partial record at %lld: %s",
           settings_.journal.c_str(), static_cast<long long>(start), strerror(errno));
    }
    logf(LOG_ERR, "journal %s: write at %lld failed: %s", settings_.journal.c_str(),
         static_cast<long long>(start), strerror(err));
    return false;
  }
  journal_end_ = start + static_cast<off_t>(CheckedLogFormat::HEADER_SIZE + data.size());
  *at = start;
  *trims = trims_;
  *batch = open_batch_;
  return true;
}

bool MailDrop::journal_sync(const std::shared_ptr<Batch>& batch) {
  std::unique_lock<std::mutex> jl(journal_mu_);
  while (!batch->done) {
    if (syncing_) {
      journal_cv_.wait(jl);
      continue;
    }
    // Sync everything appended so far, for every thread waiting on it.
    std::shared_ptr<Batch> mine = open_batch_;
    open_batch_ = std::make_shared<Batch>();
    syncing_ = true;
    jl.unlock();
    int r = ::fdatasync(journal_fd_);
    int err = errno;
    jl.lock();
    syncing_ = false;
    mine->done = true;
    mine->ok = r == 0;
    if (r != 0) {
      logf(LOG_ERR, "fdatasync %s: %s", settings_.journal.c_str(), strerror(err));
    }
    journal_cv_.notify_all();
  }
  return batch->ok;
}

void MailDrop::journal_cancel(off_t at, u_int64_t trims) {
  std::lock_guard<std::mutex> jl(journal_mu_);
  char flag = CheckedLogFormat::FLAG_IGNORE;
  // Emptied meanwhile: the record is gone already.
  if (trims != trims_) return;
  if (at >= journal_end_ ||
      ::pwrite(journal_fd_, &flag, 1, at + static_cast<off_t>(CheckedLogFormat::FLAG_OFFSET)) !=
          1) {
    // Past the end: the journal was emptied meanwhile, nothing to cancel.
    if (at < journal_end_) {
      logf(LOG_ERR, "journal %s: cannot cancel the record at %lld: %s",
           settings_.journal.c_str(), static_cast<long long>(at), strerror(errno));
    }
    return;
  }
  ::fdatasync(journal_fd_);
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
  off_t at = 0;
  u_int64_t trims = 0;
  std::shared_ptr<Batch> batch;
  if (!journal_append(message_record(rec), &at, &trims, &batch) || !journal_sync(batch)) {
    if (batch) journal_cancel(at, trims);
    if (store_del(rec.id_) != DS_OK) {
      logf(LOG_ERR, "message %llu: cannot take it back out of the store",
           static_cast<unsigned long long>(rec.id_));
    }
    logf(LOG_ERR, "message %llu: journal failed: 451", static_cast<unsigned long long>(rec.id_));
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
  off_t at = 0;
  u_int64_t trims = 0;
  std::shared_ptr<Batch> batch;
  if (!journal_append(state_record(id, state), &at, &trims, &batch) || !journal_sync(batch)) {
    // The store has the state, but it may not survive a crash: the message
    // may be relayed once more after one.
    logf(LOG_ERR, "message %llu: state %s not in the journal",
         static_cast<unsigned long long>(id), MailRecord::state_name(state));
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
