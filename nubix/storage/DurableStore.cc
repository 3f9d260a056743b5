/*
 * Front end of durable storage. create_store picks a back end by config.type_ or takes one from
 * the caller. install then hands it the configuration, records the durability cadence, and checks
 * and removes the clean-shutdown marker. Every later operation asserts impl_ and forwards to it,
 * so create_store must run first. begin_transaction and end_transaction keep at most one open
 * transaction id in open_txid_ and count ended transactions so that only some end durably. The
 * destructor deletes impl_ before writing the marker, so a marker found at the next start shows an
 * orderly end.
 */
#include "nubix/storage/DurableStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/storage/BerkeleyDBStore.h"
#include "nubix/storage/FileSystemStore.h"
#include "nubix/storage/MemoryStore.h"
#include "nubix/storage/PostgreSQLStore.h"

namespace nubix {

DurableStore::DurableStore(const char* logpath)
    : Logger("DurableStore", "%s", logpath),
      transaction_lock_("DurableStore"),
      open_txid_(nullptr),
      transactionThread(),
      have_seen_transaction_(false),
      tx_counter_(0),
      durably_close_next_transaction_(false),
      num_nondurable_transactions_(0),
      max_nondurable_transactions_(0),
      impl_(nullptr) {}

DurableStore::~DurableStore() {
  // The implementation is deleted first so the store is closed before the marker claims a clean
  // stop.
  if (impl_ != nullptr) {
    delete impl_;
    impl_ = nullptr;
  }
  // The path is set only by install with leave_clean_file_; otherwise no marker is written.
  if (clean_shutdown_file_.empty()) return;
  const char* path = clean_shutdown_file_.c_str();
  // A leftover marker has mode 0400, and creat would fail to open it for writing; removing it
  // first lets creat make a new one.
  unlink(path);
  // The marker is empty and read-only: only its existence is checked, by install's unlink.
  int fd = creat(path, 0400);
  if (fd < 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "error creating shutdown file '%s': %s", path, strerror(errno));
    }
    return;
  }
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "successfully created clean shutdown file '%s'", path);
  close(fd);
}

int DurableStore::create_store(const StorageConfig& config, bool* clean_shutdown) {
  ASSERT(impl_ == nullptr);
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "At beginning of DurableStore::create_store: open_txid_ = %p.", open_txid_);
  }
  DurableStoreImpl* impl = nullptr;
  if (config.type_ == "filesysdb") {
    impl = new FileSystemStore(logpath());
  } else if (config.type_ == "memorydb") {
    impl = new MemoryStore(logpath());
  } else if (config.type_ == "berkeleydb") {
    impl = new BerkeleyDBStore(logpath());
  } else if (config.type_ == "postgresql") {
    impl = new PostgreSQLStore(logpath());
  } else {
    if (log_enabled(LOG_CRIT)) {
      logf(LOG_CRIT, "configured storage type '%s' not implemented, exiting...",
           config.type_.c_str());
    }
    // An unknown type ends the process here instead of returning an error.
    exit(1);
  }
  return install(config, impl, clean_shutdown);
}

int DurableStore::create_store(const StorageConfig& config, DurableStoreImpl* impl,
                               bool* clean_shutdown) {
  ASSERT(impl_ == nullptr);
  ASSERT(impl != nullptr);
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "At beginning of DurableStore::create_store: open_txid_ = %p.", open_txid_);
  }
  return install(config, impl, clean_shutdown);
}

int DurableStore::install(const StorageConfig& config, DurableStoreImpl* impl,
                          bool* clean_shutdown) {
  // The cadence state is reset, so a store made again starts counting from zero.
  durably_close_next_transaction_ = false;
  num_nondurable_transactions_ = 0;
  max_nondurable_transactions_ = config.max_nondurable_transactions_;
  // impl_ is set before init, so even a failed init leaves it installed for the destructor to
  // delete.
  impl_ = impl;

  // Whether this start makes the directory: only then does a missing
  // marker mean a new store rather than a crash (create_if_missing_).
  struct stat st;
  // The check must come before init, which may create the directory; an empty dbdir_ counts as not
  // existing.
  bool existed = !config.dbdir_.empty() && stat(config.dbdir_.c_str(), &st) == 0;
  int ret = impl_->init(config);
  if (ret == DS_BUSY) return DS_BUSY;  // another store has the directory (logged)
  if (ret != 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "can't initialize %s %d", config.type_.c_str(), ret);
    return DS_ERR;
  }

  if (config.leave_clean_file_) {
    clean_shutdown_file_ = config.dbdir_ + "/" + CLEAN_SHUTDOWN_MARKER;
    bool fresh = config.init_ || (config.create_if_missing_ && !existed);
    // A removed marker means the last run ended in order. A missing marker (ENOENT) counts as
    // clean only for a fresh store. For example, with create_if_missing_ and an existing directory
    // that has no marker, clean is false, as after a crash.
    bool clean = unlink(clean_shutdown_file_.c_str()) == 0 || (errno == ENOENT && fresh);
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, clean ? "datastore %s was cleanly shut down"
                           : "datastore %s was not cleanly shut down",
           config.dbdir_.c_str());
    }
    if (clean_shutdown != nullptr) *clean_shutdown = clean;
  }

  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "At end of DurableStore::create_store: open_txid_ = %p.", open_txid_);
  }
  return DS_OK;
}

int DurableStore::create_finalize(const StorageConfig& config) {
  ASSERT(impl_ != nullptr);
  return impl_->create_finalize(config);
}

int DurableStore::begin_transaction(void** txid) {
  ASSERT(impl_ != nullptr);
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "DurableStore::begin_transaction entered");
  if (open_txid_ != nullptr) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "DurableStore::begin_transaction called with Tx already open.");
    }
  } else {
    // The counter only counts newly opened transactions and appears only in log messages.
    ++tx_counter_;
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG,
           "DurableStore::begin_transaction calling implementation begin_transaction for "
           "transaction %u",
           tx_counter_);
    }
    int ret = impl_->begin_transaction(&open_txid_);
    if (ret < 0) {
      // Any failure (DS_BUSY as much as DS_ERR) leaves no transaction open.
      open_txid_ = nullptr;
      if (log_enabled(LOG_WARN)) {
        if (ret == DS_ERR) {
          logf(LOG_WARN, "error in begin_transaction; releasing lock and DS_ERR");
        } else {
          logf(LOG_WARN, "error %d in begin_transaction; no transaction open", ret);
        }
      }
      return ret;
    }
  }
  // A joined transaction hands back the id already open.
  if (txid != nullptr) *txid = open_txid_;
  return DS_OK;
}

int DurableStore::end_transaction() {
  ASSERT(impl_ != nullptr);
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "DurableStore::end_transaction - durable (%d/%d), transaction %u.",
         num_nondurable_transactions_, max_nondurable_transactions_, tx_counter_);
  }
  // Cadence example with max_nondurable_transactions_ = 2: the counts 1 and 2 end non-durably,
  // count 3 exceeds 2 and ends durably, and the count returns to 0. So every third transaction is
  // durable.
  ++num_nondurable_transactions_;
  if (num_nondurable_transactions_ > max_nondurable_transactions_) {
    durably_close_next_transaction_ = true;
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "DurableStore::EndTranaction: Committing this time.");
  }
  int ret = impl_->end_transaction(open_txid_, durably_close_next_transaction_);
  // The id is cleared whatever the implementation returned, so the next begin_transaction opens a
  // new transaction.
  open_txid_ = nullptr;
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "DurableStore::end_transaction - releasing transaction lock.");
  }
  if (durably_close_next_transaction_) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "DurableStore::end_transaction -- resetting durable count.");
    }
    durably_close_next_transaction_ = false;
    num_nondurable_transactions_ = 0;
  }
  // Any nonzero implementation result is reported as DS_BUSY.
  return ret != 0 ? DS_BUSY : DS_OK;
}

int DurableStore::is_transaction_open() {
  bool open = open_txid_ != nullptr;
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, open ? "DurableStore::is_transaction_open returning true."
                         : "DurableStore::is_transaction_open returning false.");
  }
  return open ? 1 : 0;
}

// The next end_transaction passes be_durable = true and then resets the nondurable count.
void DurableStore::make_transaction_durable() { durably_close_next_transaction_ = true; }

int DurableStore::get_table(StaticTypedDurableTable** table, std::string table_name, int flags,
                            DurableObjectCache<SerializableObject>* cache) {
  ASSERT(impl_ != nullptr);
  ASSERT(cache == 0);
  // The prototype list stays empty; get_table passes it as is.
  DurableStoreImpl::PrototypeVector prototypes;
  DurableTableImpl* table_impl = nullptr;
  int ret = impl_->get_table(&table_impl, table_name, flags, prototypes);
  if (ret != 0) return ret;
  *table = new StaticTypedDurableTable(table_impl, table_name);
  return DS_OK;
}

int DurableStore::get_table_names(StringVector* table_names) {
  ASSERT(impl_ != nullptr);
  return impl_->get_table_names(table_names);
}

std::string DurableStore::get_info() const {
  ASSERT(impl_ != nullptr);
  return impl_->get_info();
}

bool DurableStore::aux_tables_available() {
  ASSERT(impl_ != nullptr);
  return impl_->aux_tables_available();
}

int DurableStore::del_table(std::string name) {
  ASSERT(impl_ != nullptr);
  return impl_->del_table(name);
}

}  // namespace nubix
