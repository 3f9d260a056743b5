/*
 * Default behaviour and shared helpers for the storage back ends. The transaction,
 * underlying-handle and finalize defaults do nothing and return success or null. Table names are
 * validated here, and open_db_dir runs the directory steps that a back end's init uses: check,
 * lock, optional prune, create, and usability checks. remove_tree walks the tree with nftw.
 * flatten turns a key into its marshalled bytes for the table implementations.
 */
#include "nubix/storage/DurableStoreImpl.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/util/FileUtils.h"

namespace nubix {

DurableStoreImpl::DurableStoreImpl(const char* classname, const char* logpath)
    : Logger(classname, "%s", logpath) {}

DurableStoreImpl::~DurableStoreImpl() {}

int DurableStoreImpl::create_finalize(const StorageConfig& config) {
  (void)config;
  return 0;
}

// txid is left untouched; DurableStore passes a null open_txid_, so no transaction ever appears
// open with this default.
int DurableStoreImpl::begin_transaction(void** txid) {
  (void)txid;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "DurableStoreImpl::begin_transaction not implemented.");
  return 0;
}

int DurableStoreImpl::end_transaction(void* txid, bool be_durable) {
  (void)txid;
  (void)be_durable;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "DurableStoreImpl::end_transaction not implemented.");
  return 0;
}

void* DurableStoreImpl::get_underlying() {
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "DurableStoreImpl::get_underlying not implemented.");
  return nullptr;
}

bool DurableStoreImpl::aux_tables_available() { return false; }

bool DurableStoreImpl::check_table_name(const std::string& name) const {
  // Table names become file and directory names in the file stores.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos) {
    return true;
  }
  if (log_enabled(LOG_ERR)) {
    std::string shown = name;
    for (char& c : shown) {
      // NULs are shown as '?' so the logged name is not cut short at the first NUL.
      if (c == '\0') c = '?';
    }
    logf(LOG_ERR, "invalid table name '%s'", shown.c_str());
  }
  return false;
}

int DurableStoreImpl::check_db_dir(const char* db_dir, bool* dir_exists) {
  *dir_exists = false;
  struct stat st;
  if (stat(db_dir, &st) == 0) {
    *dir_exists = true;
    return 0;
  }
  if (errno == ENOENT) return 0;
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "error trying to stat database directory %s: %s", db_dir, strerror(errno));
  }
  return DS_ERR;
}

int DurableStoreImpl::create_db_dir(const char* db_dir) {
  if (log_enabled(LOG_NOTICE)) {
    // A relative path is logged with the working directory in front; if getcwd fails, the message
    // shows "/" followed by db_dir.
    if (db_dir[0] == '/') {
      logf(LOG_NOTICE, "creating new database directory %s%s%s", "", "", db_dir);
    } else {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
      logf(LOG_NOTICE, "creating new database directory %s%s%s", cwd, "/", db_dir);
    }
  }
  if (mkdir(db_dir, 0700) == 0) return 0;
  if (log_enabled(LOG_CRIT)) {
    logf(LOG_CRIT, "can't create datastore directory %s: %s", db_dir, strerror(errno));
  }
  return DS_ERR;
}

int DurableStoreImpl::open_db_dir(const StorageConfig& config, StoreDirLock* lock) {
  const char* dir = config.dbdir_.c_str();
  if (config.dbdir_.empty()) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "no database directory configured");
    return DS_ERR;
  }
  bool exists = false;
  if (check_db_dir(dir, &exists) != 0) return DS_ERR;
  struct stat st;
  // An existing entry that is not a directory is refused before locking.
  if (exists && (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "database directory %s is not a directory", dir);
    return DS_ERR;
  }
  // The lock comes before anything is read, pruned or recovered.
  if (exists) {
    // A busy result from acquire (DS_BUSY) is returned unchanged to init.
    int r = lock->acquire(config.dbdir_, *this);
    if (r != DS_OK) return r;
  }
  if (exists && config.tidy_) {
    // After pruning, the lock is released because its directory is gone. The re-check must then
    // find nothing, or the call fails rather than reuse a half-removed tree.
    prune_db_dir(dir, config.tidy_wait_);
    lock->release();
    if (check_db_dir(dir, &exists) != 0) return DS_ERR;
    if (exists) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "database directory %s could not be removed", dir);
      return DS_ERR;
    }
  }
  if (!exists) {
    // A missing directory is created only with init_ or create_if_missing_.
    if (!config.init_ && !config.create_if_missing_) {
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "database directory %s does not exist and init is not set", dir);
      }
      return DS_ERR;
    }
    if (create_db_dir(dir) != 0) return DS_ERR;
    // A failed sync only means the new, empty directory may vanish on a
    // power loss; nothing is stored in it yet.
    FileUtils::sync_parent_dir(config.dbdir_);
    // A newly created directory is locked as soon as it exists, before any store file is written.
    int r = lock->acquire(config.dbdir_, *this);
    if (r != DS_OK) return r;
  }
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "database directory %s is not a directory", dir);
    return DS_ERR;
  }
  // The process needs read, write and search rights on the directory.
  if (access(dir, R_OK | W_OK | X_OK) != 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "database directory %s cannot be used: %s", dir, strerror(errno));
    }
    return DS_ERR;
  }
  return 0;
}

namespace {

// The nftw callback gets no user argument, so failures are collected in this per-thread flag,
// reset by remove_tree before each walk.
thread_local bool remove_failed;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  // FTW_DEPTH: contents come before their directory; FTW_PHYS: a symbolic
  // link is removed itself, never followed. Go on past failures.
  if (remove(path) != 0 && errno != ENOENT) remove_failed = true;
  // Returning 0 keeps the walk going after a failed removal.
  return 0;
}

}  // namespace

void DurableStoreImpl::prune_db_dir(const char* dir, int tidy_wait) {
  // A tidy_wait of zero or less skips the countdown.
  for (int i = tidy_wait; i > 0; --i) {
    if (log_enabled(LOG_WARN)) logf(LOG_WARN, "PRUNING CONTENTS OF %s IN %d SECONDS", dir, i);
    sleep(1);
  }
  if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "tidy option removing directory '%s'", dir);
  remove_tree(dir);
}

int DurableStoreImpl::remove_tree(const char* path) {
  remove_failed = false;
  // At most 16 descriptors are held open; FTW_MOUNT keeps the walk on the starting file system.
  // Any nftw failure also yields -1.
  if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return -1;
  return remove_failed ? -1 : 0;
}

DurableTableImpl::DurableTableImpl(const std::string& table_name, bool multitype)
    : table_name_(table_name), multitype_(multitype) {}

DurableTableImpl::~DurableTableImpl() {}

int DurableTableImpl::get(const SerializableObject& key, SerializableObject** data,
                          TypeCollection::Allocator_t allocator) {
  (void)key;
  (void)data;
  (void)allocator;
  PANIC("Generic DurableTableImpl get method called for multi-type tables");
}

int DurableIterator::get_value(SerializableObject* data) {
  (void)data;
  // Stores whose iterators cannot read values inherit this error.
  return DS_ERR;
}

size_t DurableTableImpl::flatten(const SerializableObject& key, u_char* key_buf, size_t size) {
  MarshalSize sizer(Serialize::CONTEXT_LOCAL);
  sizer.action(&key);
  // The size is measured first so an oversized key leaves key_buf untouched. For example, a key
  // marshalling to 40 bytes with size 32 returns 0.
  if (sizer.size() > size) return 0;
  Marshal m(Serialize::CONTEXT_LOCAL, key_buf, size);
  m.action(&key);
  return sizer.size();
}

}  // namespace nubix
