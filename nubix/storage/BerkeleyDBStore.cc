#include "nubix/storage/BerkeleyDBStore.h"

#include <db.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nubix/storage/KeyValueTable.h"

namespace nubix {

namespace {

const char TABLE_SUFFIX[] = ".db";
const size_t MAX_KEY_SIZE = 1024;
// Deletes in a table between two compactions of it.
const size_t COMPACT_AFTER_DELETES = 2000;
const char RESERVE_FILE[] = ".reserve";

void init_dbt(DBT* d, const void* data, size_t size) {
  memset(d, 0, sizeof(*d));
  d->data = const_cast<void*>(data);
  d->size = static_cast<u_int32_t>(size);
}

void on_event(DB_ENV* env, u_int32_t event, void* info) {
  (void)info;
  BerkeleyDBStore* store = static_cast<BerkeleyDBStore*>(env->app_private);
  if (event == DB_EVENT_PANIC && store != nullptr) store->note_panic(DB_RUNRECOVERY);
}

void report(const DB_ENV* env, const char* prefix, const char* msg) {
  (void)prefix;
  const BerkeleyDBStore* store = static_cast<const BerkeleyDBStore*>(env->app_private);
  if (store != nullptr && store->log_enabled(LOG_ERR)) store->logf(LOG_ERR, "Berkeley DB: %s", msg);
}

}  // namespace

// One open btree. The DB handle belongs to the table, or to nobody once
// the store closed it first (db_ null).
class BerkeleyDBTable : public KeyValueTable {
 public:
  BerkeleyDBTable(BerkeleyDBStore* store, const std::string& name, DB* db)
      : KeyValueTable("BerkeleyDBTable", store->logpath(), name, MAX_KEY_SIZE),
        store_(store),
        db_(db) {
    store_->table_opened(this);
  }

  ~BerkeleyDBTable() override {
    if (db_ != nullptr) {
      store_->table_closed(this);
      db_->close(db_, 0);
    }
  }

  // Called by the store when it closes before the table.
  void close_db() {
    db_->close(db_, 0);
    db_ = nullptr;
  }

  size_t size() override {
    if (!open("size")) return 0;
    DBC* c = nullptr;
    int err = db_->cursor(db_, store_->current_txn(), &c, 0);
    if (err != 0) {
      store_->db_error("cursor", table_name_, err);
      return 0;
    }
    DBT k, d;
    init_dbt(&k, nullptr, 0);
    init_dbt(&d, nullptr, 0);
    d.flags = DB_DBT_PARTIAL;  // keys only: no data is copied
    size_t n = 0;
    while ((err = c->get(c, &k, &d, DB_NEXT)) == 0) ++n;
    if (err != DB_NOTFOUND) store_->db_error("cursor get", table_name_, err);
    c->close(c);
    return n;
  }

  DurableIterator* itr() override;

  DB* db() const { return db_; }
  BerkeleyDBStore* store() const { return store_; }

  // After many deletes: merges sparse pages and gives the free pages at
  // the end of the file back to the file system. Outside a transaction
  // only (compact commits its own small transactions).
  int compact_if_due() {
    if (db_ == nullptr || deletes_ < COMPACT_AFTER_DELETES) return 0;
    deletes_ = 0;
    DB_COMPACT c;
    memset(&c, 0, sizeof(c));
    int err = db_->compact(db_, nullptr, nullptr, nullptr, &c, DB_FREE_SPACE, nullptr);
    if (err != 0) return store_->db_error("compact", table_name_, err);
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "compacted %s: %u pages freed, %u given back", name(),
           c.compact_pages_free, c.compact_pages_truncated);
    }
    return 0;
  }

 protected:
  int read_value(const u_char* key, size_t key_len, ExpandableBuffer* out) override {
    if (!open("get")) return DS_ERR;
    DBT k, d;
    init_dbt(&k, key, key_len);
    out->set_len(0);
    out->reserve(128);
    for (;;) {
      init_dbt(&d, out->raw_buf(), 0);
      d.ulen = static_cast<u_int32_t>(out->buf_len());
      d.flags = DB_DBT_USERMEM;
      int err = db_->get(db_, store_->current_txn(), &k, &d, 0);
      if (err == 0) {
        out->set_len(d.size);
        return DS_OK;
      }
      if (err == DB_NOTFOUND) return DS_NOTFOUND;
      if (err != DB_BUFFER_SMALL) return store_->db_error("get", table_name_, err);
      out->reserve(d.size);
    }
  }

  int write_value(const u_char* key, size_t key_len, const u_char* value, size_t value_len,
                  int flags) override {
    if (!open("put")) return DS_ERR;
    // A put needs the reserve in place, so a delete can always follow it.
    if (store_->make_reserve() != 0) return DS_ERR;
    if (store_->transactional() && store_->current_txn() == nullptr && !store_->auto_commit()) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "put outside a transaction with auto_commit off");
      return DS_ERR;
    }
    DBT k, d;
    init_dbt(&k, key, key_len);
    if ((flags & DS_CREATE) == 0) {
      init_dbt(&d, nullptr, 0);
      d.flags = DB_DBT_PARTIAL;
      // DB_RMW: the read lock is a write lock already, so the check and
      // the put below cannot deadlock with another writer.
      u_int32_t get_flags = store_->current_txn() != nullptr ? DB_RMW : 0;
      int err = db_->get(db_, store_->current_txn(), &k, &d, get_flags);
      if (err == DB_NOTFOUND) return DS_NOTFOUND;
      if (err != 0) return store_->db_error("get", table_name_, err);
    }
    init_dbt(&d, value, value_len);
    u_int32_t put_flags = (flags & DS_CREATE) != 0 && (flags & DS_EXCL) != 0 ? DB_NOOVERWRITE : 0;
    int err = db_->put(db_, store_->current_txn(), &k, &d, put_flags);
    if (err == DB_KEYEXIST) return DS_EXISTS;
    if (err != 0) return store_->db_error("put", table_name_, err);
    // A change that committed by itself is the end of a transaction too.
    store_->checkpoint_if_due();
    return DS_OK;
  }

  int remove_value(const u_char* key, size_t key_len) override {
    if (!open("del")) return DS_ERR;
    DBT k;
    init_dbt(&k, key, key_len);
    // On a (nearly) full disk the reserve makes room for the delete's log
    // records and the pages the cache must write.
    if (store_->disk_nearly_full()) store_->release_reserve();
    int err = db_->del(db_, store_->current_txn(), &k, 0);
    if (err == ENOSPC && store_->current_txn() == nullptr && store_->release_reserve()) {
      err = db_->del(db_, nullptr, &k, 0);
    }
    if (err == DB_NOTFOUND) return DS_NOTFOUND;
    if (err != 0) return store_->db_error("del", table_name_, err);
    ++deletes_;
    store_->checkpoint_if_due();
    return DS_OK;
  }

 private:
  // The store may be gone (db_ null): ask it about a panic only after.
  bool open(const char* op) const {
    if (db_ != nullptr) return !store_->failed();
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "%s on table %s after its store closed", op, name());
    return false;
  }

  BerkeleyDBStore* const store_;
  DB* db_;
  size_t deletes_ = 0;  // since the last compaction
};

namespace {

// Each next() positions a short-lived cursor just after the last key
// returned, so no cursor (and no lock) stays open between calls and the
// iteration may span transactions.
class BerkeleyDBIterator : public KeyValueIterator {
 public:
  explicit BerkeleyDBIterator(BerkeleyDBTable* table)
      : KeyValueIterator(table), db_table_(table), started_(false) {}

  int next() override {
    DB* db = db_table_->db();
    if (db == nullptr || db_table_->store()->failed()) return DS_ERR;
    DBC* c = nullptr;
    int err = db->cursor(db, db_table_->store()->current_txn(), &c, 0);
    if (err != 0) return db_table_->store()->db_error("cursor", db_table_->name(), err);
    DBT k, d;
    init_dbt(&d, nullptr, 0);
    d.flags = DB_DBT_PARTIAL;
    std::string want = cur_key_;
    init_dbt(&k, want.data(), want.size());
    k.flags = DB_DBT_MALLOC;
    if (!started_) {
      err = c->get(c, &k, &d, DB_FIRST);
    } else {
      err = c->get(c, &k, &d, DB_SET_RANGE);
      if (err == 0 && k.size == want.size() && memcmp(k.data, want.data(), want.size()) == 0) {
        free(k.data);
        init_dbt(&k, nullptr, 0);
        k.flags = DB_DBT_MALLOC;
        err = c->get(c, &k, &d, DB_NEXT);
      }
    }
    int ret = DS_OK;
    if (err == 0) {
      cur_key_.assign(static_cast<const char*>(k.data), k.size);
      free(k.data);
      started_ = true;
    } else if (err == DB_NOTFOUND) {
      ret = DS_NOTFOUND;
    } else {
      ret = db_table_->store()->db_error("cursor get", db_table_->name(), err);
    }
    c->close(c);
    return ret;
  }

 private:
  BerkeleyDBTable* const db_table_;
  bool started_;
};

}  // namespace

DurableIterator* BerkeleyDBTable::itr() {
  if (!open("itr")) return nullptr;
  return new BerkeleyDBIterator(this);
}

BerkeleyDBStore::BerkeleyDBStore(const char* logpath)
    : DurableStoreImpl("BerkeleyDBStore", logpath),
      env_(nullptr),
      txn_(nullptr),
      txn_enabled_(false),
      auto_commit_(true),
      checkpoint_kbytes_(0),
      checkpoint_minutes_(0),
      reserve_held_(false),
      reserve_refused_(false),
      panicked_(false) {}

BerkeleyDBStore::~BerkeleyDBStore() {
  while (!tables_.empty()) {
    BerkeleyDBTable* t = *tables_.begin();
    tables_.erase(tables_.begin());
    t->close_db();
  }
  close_env();
}

void BerkeleyDBStore::close_env() {
  if (env_ == nullptr) return;
  if (panicked_) {
    // Nothing can be written any more; close only frees the handles.
    if (txn_ != nullptr) txn_->abort(txn_);
    txn_ = nullptr;
    env_->close(env_, 0);
    env_ = nullptr;
    return;
  }
  if (txn_ != nullptr) {
    if (log_enabled(LOG_WARN)) logf(LOG_WARN, "aborting the transaction left open at close");
    txn_->abort(txn_);
    txn_ = nullptr;
  }
  if (txn_enabled_) env_->txn_checkpoint(env_, 0, 0, 0);
  env_->close(env_, 0);
  env_ = nullptr;
}

int BerkeleyDBStore::db_error(const char* what, const std::string& name, int err) const {
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "Berkeley DB %s on %s failed: %s", what, name.c_str(), db_strerror(err));
  }
  if (err == DB_RUNRECOVERY) const_cast<BerkeleyDBStore*>(this)->note_panic(err);
  return DS_ERR;
}

void BerkeleyDBStore::note_panic(int err) {
  if (panicked_) return;
  panicked_ = true;
  if (log_enabled(LOG_CRIT)) {
    logf(LOG_CRIT,
         "Berkeley DB environment in %s has failed (%s): every store call now returns DS_ERR; "
         "stop the program and run \"db_recover -h %s\", or restore the directory from a "
         "backup if recovery fails",
         dbdir_.c_str(), db_strerror(err), dbdir_.c_str());
  }
}


int BerkeleyDBStore::init(const StorageConfig& config) {
  ASSERT(env_ == nullptr);
  if (!config.db_mpool_) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "Berkeley DB tables need the memory pool (db_mpool)");
    return DS_ERR;
  }
  if (config.db_txn_ && !config.db_log_) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "Berkeley DB transactions need the log (db_log)");
    return DS_ERR;
  }
  int dir_ret = open_db_dir(config, &lock_);
  if (dir_ret != 0) return dir_ret;
  dbdir_ = config.dbdir_;
  txn_enabled_ = config.db_txn_;
  checkpoint_kbytes_ = config.db_checkpoint_kbytes_ > 0 ? config.db_checkpoint_kbytes_ : 0;
  checkpoint_minutes_ = config.db_checkpoint_minutes_ > 0 ? config.db_checkpoint_minutes_ : 0;
  auto_commit_ = config.auto_commit_;
  if (config.db_sharefile_) {
    sharefile_ = (config.dbname_.empty() ? std::string("nubix") : config.dbname_) + TABLE_SUFFIX;
    if (sharefile_.find('/') != std::string::npos) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "invalid database name '%s'", config.dbname_.c_str());
      return DS_ERR;
    }
  }

  int err = db_env_create(&env_, 0);
  if (err != 0) {
    env_ = nullptr;
    return db_error("db_env_create", dbdir_, err);
  }
  env_->app_private = this;
  env_->set_errcall(env_, report);
  env_->set_event_notify(env_, on_event);
  const char* step = "configure";
  if (config.db_max_tx_ > 0 && (err = env_->set_tx_max(env_, config.db_max_tx_)) != 0) step = "set_tx_max";
  if (err == 0 && config.db_max_locks_ > 0) {
    if ((err = env_->set_lk_max_locks(env_, config.db_max_locks_)) != 0) step = "set_lk_max_locks";
  }
  if (err == 0 && config.db_max_lockers_ > 0) {
    if ((err = env_->set_lk_max_lockers(env_, config.db_max_lockers_)) != 0) step = "set_lk_max_lockers";
  }
  if (err == 0 && config.db_max_lockedobjs_ > 0) {
    if ((err = env_->set_lk_max_objects(env_, config.db_max_lockedobjs_)) != 0) step = "set_lk_max_objects";
  }
  if (err == 0 && config.db_max_logregion_ > 0) {
    if ((err = env_->set_lg_regionmax(env_, config.db_max_logregion_)) != 0) step = "set_lg_regionmax";
  }
  if (err == 0 && config.db_lockdetect_ > 0 && config.db_txn_) {
    if ((err = env_->set_lk_detect(env_, config.db_lockdetect_)) != 0) step = "set_lk_detect";
  }
  if (err == 0 && config.db_txn_) {
    // Commits without a log sync still write the log to the system.
    if ((err = env_->set_flags(env_, DB_TXN_WRITE_NOSYNC, 1)) != 0) step = "set_flags";
  }
  if (err == 0) {
    // The environment's regions are files mapped into memory. Created
    // sparse, a page first touched when the file system is full raises
    // SIGBUS in the middle of a put; written out in full at open, the
    // space is taken then, and a full disk is an error of open().
    if ((err = env_->set_flags(env_, DB_REGION_INIT, 1)) != 0) step = "set_flags";
  }
  if (err == 0 && config.db_log_) {
    if ((err = env_->log_set_config(env_, DB_LOG_AUTO_REMOVE, 1)) != 0) step = "log_set_config";
  }
  if (err == 0 && config.db_log_ && config.db_log_file_size_ > 0) {
    if ((err = env_->set_lg_max(env_, static_cast<u_int32_t>(config.db_log_file_size_))) != 0) {
      step = "set_lg_max";
    }
  }
  u_int32_t flags = DB_CREATE | DB_INIT_MPOOL;
  if (config.db_log_) flags |= DB_INIT_LOG;
  if (config.db_txn_) flags |= DB_INIT_TXN | DB_INIT_LOCK | DB_RECOVER;
  if (err == 0) {
    step = "open";
    err = env_->open(env_, dbdir_.c_str(), flags, 0600);
  }
  if (err != 0) {
    db_error(step, dbdir_, err);
    env_->close(env_, 0);
    env_ = nullptr;
    return DS_ERR;
  }
  // After an orderly end every page is on disk with its checksum, so a
  // page that does not verify is damage, which recovery cannot repair.
  // (After a crash the check is left to recovery and to the checksums of
  // each page read, so a restart stays quick.)
  std::string marker = dbdir_ + "/" + CLEAN_SHUTDOWN_MARKER;
  if (access(marker.c_str(), F_OK) == 0 && verify_tables() != 0) {
    close_env();
    return DS_ERR;
  }
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "opened %s", get_info().c_str());
  return 0;
}

int BerkeleyDBStore::verify_tables() {
  StringVector files;
  if (!sharefile_.empty()) {
    if (access((dbdir_ + "/" + sharefile_).c_str(), F_OK) == 0) files.push_back(sharefile_);
  } else {
    StringVector names;
    if (get_table_names(&names) != DS_OK) return DS_ERR;
    for (const std::string& n : names) files.push_back(n + TABLE_SUFFIX);
  }
  for (const std::string& f : files) {
    DB* db = nullptr;
    int err = db_create(&db, env_, 0);
    if (err != 0) return db_error("db_create", f, err);
    // verify consumes the handle whatever it returns.
    err = db->verify(db, f.c_str(), nullptr, nullptr, 0);
    if (err != 0) {
      if (log_enabled(LOG_CRIT)) {
        logf(LOG_CRIT,
             "table file %s in %s does not verify (%s) although the store was shut down "
             "cleanly: its pages are damaged. Not opened; restore the directory from a backup, "
             "or save what is readable with \"db_dump -r -h %s %s\"",
             f.c_str(), dbdir_.c_str(), db_strerror(err), dbdir_.c_str(), f.c_str());
      }
      return DS_ERR;
    }
  }
  return 0;
}

void BerkeleyDBStore::table_file(const std::string& name, std::string* file,
                                 const char** subdb) const {
  if (!sharefile_.empty()) {
    *file = sharefile_;
    *subdb = name.c_str();
  } else {
    *file = name + TABLE_SUFFIX;
    *subdb = nullptr;
  }
}

int BerkeleyDBStore::get_table(DurableTableImpl** table, const std::string& name, int flags,
                               PrototypeVector& prototypes) {
  (void)prototypes;
  if (!check_table_name(name)) return DS_ERR;
  ASSERT(env_ != nullptr);
  if (failed()) return DS_ERR;
  std::string file;
  const char* subdb;
  table_file(name, &file, &subdb);
  u_int32_t open_flags = txn_enabled_ && txn_ == nullptr ? DB_AUTO_COMMIT : 0;
  bool created = false;
  for (;;) {
    DB* db = nullptr;
    int err = db_create(&db, env_, 0);
    if (err != 0) return db_error("db_create", name, err);
    if ((err = db->set_flags(db, DB_CHKSUM)) != 0) {
      db->close(db, 0);
      return db_error("set_flags", name, err);
    }
    err = db->open(db, txn_, file.c_str(), subdb, DB_BTREE, open_flags | (created ? DB_CREATE : 0),
                   0600);
    if (err == 0) {
      if (!created && (flags & DS_CREATE) != 0 && (flags & DS_EXCL) != 0) {
        db->close(db, 0);
        return DS_EXISTS;
      }
      *table = new BerkeleyDBTable(this, name, db);
      return DS_OK;
    }
    db->close(db, 0);
    if (err != ENOENT || created) return db_error("open", name, err);
    if ((flags & DS_CREATE) == 0) return DS_NOTFOUND;
    created = true;
  }
}

int BerkeleyDBStore::begin_transaction(void** txid) {
  if (!txn_enabled_) return DurableStoreImpl::begin_transaction(txid);
  ASSERT(env_ != nullptr);
  if (failed()) return DS_ERR;
  if (txn_ != nullptr) {
    *txid = txn_;
    return 0;
  }
  DB_TXN* t = nullptr;
  int err = env_->txn_begin(env_, nullptr, &t, 0);
  if (err != 0) return db_error("txn_begin", dbdir_, err);
  txn_ = t;
  *txid = t;
  return 0;
}

int BerkeleyDBStore::end_transaction(void* txid, bool be_durable) {
  if (!txn_enabled_) return DurableStoreImpl::end_transaction(txid, be_durable);
  ASSERT(env_ != nullptr);
  DB_TXN* t = static_cast<DB_TXN*>(txid);
  if (failed()) {
    // The handle must still be given back; its changes are lost anyway.
    if (t != nullptr) t->abort(t);
    if (t == txn_) txn_ = nullptr;
    return DS_ERR;
  }
  if (t == nullptr) {
    if (!be_durable) return 0;
    int err = env_->log_flush(env_, nullptr);
    return err != 0 ? db_error("log_flush", dbdir_, err) : 0;
  }
  if (t == txn_) txn_ = nullptr;
  int err = t->commit(t, be_durable ? DB_TXN_SYNC : DB_TXN_WRITE_NOSYNC);
  if (err != 0) return db_error("commit", dbdir_, err);
  // A transaction that changed nothing commits without touching the log,
  // so its sync would not cover the transactions ended without one before
  // it: the log is flushed here.
  if (be_durable && (err = env_->log_flush(env_, nullptr)) != 0) {
    return db_error("log_flush", dbdir_, err);
  }
  return checkpoint_if_due();
}

std::string BerkeleyDBStore::reserve_path() const { return dbdir_ + "/" + RESERVE_FILE; }

int BerkeleyDBStore::make_reserve() {
  if (reserve_held_) return 0;
  const std::string path = reserve_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : posix_fallocate(fd, 0, RESERVE_BYTES);
  if (fd >= 0 && err == 0 && fdatasync(fd) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    if (!reserve_refused_ && log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "disk full in %s: puts are refused until %lld bytes are free again (%s)",
           dbdir_.c_str(), static_cast<long long>(RESERVE_BYTES), strerror(err));
    }
    reserve_refused_ = true;
    return -1;
  }
  if (reserve_refused_ && log_enabled(LOG_NOTICE)) {
    logf(LOG_NOTICE, "room again in %s: puts are taken again", dbdir_.c_str());
  }
  reserve_refused_ = false;
  reserve_held_ = true;
  return 0;
}

bool BerkeleyDBStore::release_reserve() {
  if (!reserve_held_) return false;
  reserve_held_ = false;
  if (::unlink(reserve_path().c_str()) != 0 && errno != ENOENT) return false;
  if (log_enabled(LOG_WARN)) {
    logf(LOG_WARN, "disk nearly full in %s: the %lld byte reserve was freed for deletes",
         dbdir_.c_str(), static_cast<long long>(RESERVE_BYTES));
  }
  return true;
}

bool BerkeleyDBStore::disk_nearly_full() const {
  if (!reserve_held_) return false;
  struct statvfs vfs;
  if (statvfs(dbdir_.c_str(), &vfs) != 0) return false;
  return static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize) < RESERVE_BYTES;
}

int BerkeleyDBStore::checkpoint_if_due() {
  if (!txn_enabled_ || txn_ != nullptr || env_ == nullptr) return 0;
  if (failed()) return DS_ERR;
  // Berkeley DB takes the checkpoint only when that much log was written
  // or that much time passed since the last one; otherwise the call costs
  // a look at the log region. The checkpoint then lets the log files
  // before it go (DB_LOG_AUTO_REMOVE).
  int err = env_->txn_checkpoint(env_, static_cast<u_int32_t>(checkpoint_kbytes_),
                                 static_cast<u_int32_t>(checkpoint_minutes_), 0);
  if (err != 0) return db_error("txn_checkpoint", dbdir_, err);
  for (BerkeleyDBTable* t : tables_) {
    if (t->compact_if_due() != 0) return DS_ERR;
  }
  return 0;
}

void* BerkeleyDBStore::get_underlying() { return env_; }

int BerkeleyDBStore::del_table(const std::string& name) {
  if (!check_table_name(name)) return DS_ERR;
  ASSERT(env_ != nullptr);
  if (failed()) return DS_ERR;
  std::string file;
  const char* subdb;
  table_file(name, &file, &subdb);
  u_int32_t flags = txn_enabled_ && txn_ == nullptr ? DB_AUTO_COMMIT : 0;
  int err = env_->dbremove(env_, txn_, file.c_str(), subdb, flags);
  if (err == ENOENT) return DS_NOTFOUND;
  return err != 0 ? db_error("dbremove", name, err) : DS_OK;
}

int BerkeleyDBStore::get_table_names(StringVector* names) {
  ASSERT(env_ != nullptr);
  names->clear();
  if (failed()) return DS_ERR;
  if (!sharefile_.empty()) {
    // The sub-database names are the keys of the file's master database.
    DB* db = nullptr;
    int err = db_create(&db, env_, 0);
    if (err != 0) return db_error("db_create", sharefile_, err);
    err = db->open(db, txn_, sharefile_.c_str(), nullptr, DB_UNKNOWN,
                   DB_RDONLY | (txn_enabled_ && txn_ == nullptr ? DB_AUTO_COMMIT : 0), 0);
    if (err == ENOENT) {
      db->close(db, 0);
      return DS_OK;
    }
    if (err != 0) {
      db->close(db, 0);
      return db_error("open", sharefile_, err);
    }
    DBC* c = nullptr;
    if ((err = db->cursor(db, txn_, &c, 0)) != 0) {
      db->close(db, 0);
      return db_error("cursor", sharefile_, err);
    }
    DBT k, d;
    init_dbt(&k, nullptr, 0);
    init_dbt(&d, nullptr, 0);
    d.flags = DB_DBT_PARTIAL;
    while ((err = c->get(c, &k, &d, DB_NEXT)) == 0) {
      names->emplace_back(static_cast<const char*>(k.data), k.size);
    }
    c->close(c);
    db->close(db, 0);
    if (err != DB_NOTFOUND) return db_error("cursor get", sharefile_, err);
  } else {
    DIR* d = opendir(dbdir_.c_str());
    if (d == nullptr) return db_error("opendir", dbdir_, errno);
    const size_t s = sizeof(TABLE_SUFFIX) - 1;
    while (struct dirent* e = readdir(d)) {
      size_t n = strlen(e->d_name);
      if (n > s && strcmp(e->d_name + n - s, TABLE_SUFFIX) == 0) names->emplace_back(e->d_name, n - s);
    }
    closedir(d);
  }
  std::sort(names->begin(), names->end());
  return DS_OK;
}

std::string BerkeleyDBStore::get_info() {
  std::string info = std::string("berkeleydb (") + db_version(nullptr, nullptr, nullptr) + ") in " +
                     dbdir_;
  info += sharefile_.empty() ? ", a file per table" : ", tables in " + sharefile_;
  info += txn_enabled_ ? ", transactional" : ", not transactional";
  return info;
}

}  // namespace nubix
