/*
 * Implements a durable key-value store on the file system: each table is a directory under dbdir_,
 * and each value is one file in it named by its key in hex. A put writes a ".tmp" sibling, syncs
 * its data and renames it over the value file. The directory is synced at once, or, between
 * begin_transaction() and end_transaction(), remembered in dirty_dirs_ and synced at the end.
 * Reads may reuse read-only descriptors from an LRU cache (lru_ list plus fds_ index). Every
 * rename or unlink of a value file first drops that path from the cache.
 */
#include "nubix/storage/FileSystemStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "nubix/storage/KeyValueTable.h"
#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// Names ending in this never pass is_key_name(), so a half-written value is neither counted nor
// iterated; get_table() deletes such files.
const char TMP_SUFFIX[] = ".tmp";

// A value file's name: an even number of lowercase hex digits.
bool is_key_name(const char* name) {
  // Two characters per key byte, so a 3-byte key has a 6-character name. Odd lengths, uppercase
  // digits and the empty name are not value files.
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    char c = name[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return n != 0 && n % 2 == 0;
}

bool has_tmp_suffix(const char* name) {
  size_t n = strlen(name), s = sizeof(TMP_SUFFIX) - 1;
  // n > s keeps a file named only ".tmp" from matching.
  return n > s && strcmp(name + n - s, TMP_SUFFIX) == 0;
}

// The names in dir that pass keep(); -1 with errno set when dir cannot be
// read.
int list_dir(const std::string& dir, bool (*keep)(const char*), std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (keep(e->d_name)) out->push_back(e->d_name);
  }
  int err = errno;
  closedir(d);
  // Restores readdir's errno after closedir so the caller logs the right error. Names are appended
  // to out, which is not cleared.
  errno = err;
  return err != 0 ? -1 : 0;
}

int write_all(int fd, const u_char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      // An interrupted write is retried; a short write continues from where it stopped.
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

class FileSystemTable : public KeyValueTable {
 public:
  FileSystemTable(FileSystemStore* store, const std::string& name, const std::string& dir)
      : KeyValueTable("FileSystemTable", store->logpath(), name, FileSystemStore::MAX_KEY_SIZE),
        store_(store),
        dir_(dir) {}

  // Lists the whole directory on each call. A listing failure returns 0, the same as an empty
  // table.
  size_t size() override {
    std::vector<std::string> names;
    if (list_dir(dir_, is_key_name, &names) != 0) {
      log_sys("opendir", dir_);
      return 0;
    }
    return names.size();
  }

  DurableIterator* itr() override;

 protected:
  int read_value(const u_char* key, size_t key_len, ExpandableBuffer* out) override {
    std::string path = path_of(key, key_len);
    bool owned;
    // owned is true only when caching is off, in which case this call must close the descriptor.
    int fd = store_->open_cached(path, &owned);
    if (fd < 0) {
      if (errno == ENOENT) return DS_NOTFOUND;
      return log_sys("open", path);
    }
    int ret = read_fd(fd, path, out);
    if (owned) {
      close(fd);
    } else if (ret != DS_OK) {
      // A cached descriptor that failed a read is dropped, so the next read opens the file again.
      store_->forget(path);
    }
    return ret;
  }

  int read_fd(int fd, const std::string& path, ExpandableBuffer* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return log_sys("fstat", path);
    size_t len = static_cast<size_t>(st.st_size);
    out->set_len(0);
    // The buffer is sized from fstat. pread reads at explicit offsets from 0, so a cached
    // descriptor shared between reads needs no seek and keeps no position.
    u_char* p = reinterpret_cast<u_char*>(out->tail_buf(len));
    size_t done = 0;
    while (done < len) {
      ssize_t n = pread(fd, p + done, len - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return log_sys("pread", path);
      if (n == 0) break;  // shrank under us: the check below reports it
      done += static_cast<size_t>(n);
    }
    out->incr_len(done);
    return DS_OK;
  }

  int write_value(const u_char* key, size_t key_len, const u_char* value, size_t value_len,
                  int flags) override {
    std::string path = path_of(key, key_len);
    // Plain DS_CREATE means create-or-replace and skips this test. Without DS_CREATE the file must
    // exist; with DS_CREATE|DS_EXCL it must not.
    if ((flags & DS_CREATE) == 0 || (flags & DS_EXCL) != 0) {
      bool exists = access(path.c_str(), F_OK) == 0;
      // errno is checked only when access failed. Any error other than ENOENT is reported rather
      // than treated as absence.
      if (!exists && errno != ENOENT) return log_sys("access", path);
      if (!exists && (flags & DS_CREATE) == 0) return DS_NOTFOUND;
      if (exists && (flags & DS_CREATE) != 0) return DS_EXISTS;
    }
    std::string tmp = path + TMP_SUFFIX;
    // O_TRUNC overwrites a ".tmp" left behind by an earlier put that was cut off.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return log_sys("open", tmp);
    // The data is synced before the rename, so the name never points at a file whose contents may
    // be lost in a crash.
    if (write_all(fd, value, value_len) != 0 || fdatasync(fd) != 0) {
      int ret = log_sys("write", tmp);
      close(fd);
      unlink(tmp.c_str());
      return ret;
    }
    if (close(fd) != 0) {
      int ret = log_sys("close", tmp);
      unlink(tmp.c_str());
      return ret;
    }
    // A cached descriptor would keep reading the old file after the rename, so it is closed first.
    store_->forget(path);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      int ret = log_sys("rename", tmp);
      unlink(tmp.c_str());
      return ret;
    }
    // The new name is durable only once the directory is synced, or when a durable
    // end_transaction() syncs it.
    if (store_->changed_dir(dir_) != 0) return log_sys("fsync", dir_);
    return DS_OK;
  }

  int remove_value(const u_char* key, size_t key_len) override {
    std::string path = path_of(key, key_len);
    // Dropped before the unlink, so the cache never holds a descriptor of a removed file.
    store_->forget(path);
    if (unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return DS_NOTFOUND;
      return log_sys("unlink", path);
    }
    if (store_->changed_dir(dir_) != 0) return log_sys("fsync", dir_);
    return DS_OK;
  }

 private:
  std::string path_of(const u_char* key, size_t key_len) const {
    std::string path = dir_;
    path.push_back('/');
    std::string hex;
    hex2str(&hex, key, key_len);
    return path + hex;
  }

  int log_sys(const char* call, const std::string& path) const {
    // Saves errno across logging so callers still see the failed call's error. It returns DS_ERR,
    // so callers can write return log_sys(...).
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "%s %s: %s", call, path.c_str(), strerror(err));
    errno = err;
    return DS_ERR;
  }

  friend class FileSystemIterator;
  FileSystemStore* const store_;
  const std::string dir_;
};

// Iterates over the entries present when itr() was called, in key order
// (the hex names sort as the key bytes do).
class FileSystemIterator : public KeyValueIterator {
 public:
  FileSystemIterator(KeyValueTable* table, std::vector<std::string> names)
      : KeyValueIterator(table), names_(std::move(names)), pos_(0) {
    // Each byte has two lowercase digits, and '0'-'9' sort below 'a'-'f'. Sorting the names
    // therefore orders keys as their bytes do: "ab" < "ab00" < "ff", just as {0xab} < {0xab,0x00}
    // < {0xff}.
    std::sort(names_.begin(), names_.end());
  }

  int next() override {
    // Works only on the snapshot taken by itr(): keys added later are missed, and keys removed
    // later are still returned.
    if (pos_ >= names_.size()) return DS_NOTFOUND;
    const std::string& hex = names_[pos_++];
    // Halves the name length to get the key length, matching path_of()'s two characters per byte.
    cur_key_.resize(hex.size() / 2);
    str2hex(hex, reinterpret_cast<u_char*>(&cur_key_[0]), cur_key_.size());
    return DS_OK;
  }

 private:
  std::vector<std::string> names_;
  size_t pos_;
};

DurableIterator* FileSystemTable::itr() {
  std::vector<std::string> names;
  // Returns null when the table directory cannot be listed.
  if (list_dir(dir_, is_key_name, &names) != 0) {
    log_sys("opendir", dir_);
    return nullptr;
  }
  return new FileSystemIterator(this, std::move(names));
}

bool any_name(const char* name) { return strcmp(name, ".") != 0 && strcmp(name, "..") != 0; }

}  // namespace

FileSystemStore::FileSystemStore(const char* logpath)
    : DurableStoreImpl("FileSystemStore", logpath), fd_cache_size_(0), in_tx_(false), tx_counter_(0) {}

// Directories still dirty from a transaction ended without durability are synced here; errors are
// ignored.
FileSystemStore::~FileSystemStore() {
  for (const std::string& dir : dirty_dirs_) sync_dir(dir);
  for (auto& e : lru_) close(e.second);
}

int FileSystemStore::init(const StorageConfig& config) {
  dbdir_ = config.dbdir_;
  // A non-positive size disables caching, so each read opens and closes its own descriptor.
  fd_cache_size_ = config.fs_fd_cache_size_ > 0 ? static_cast<size_t>(config.fs_fd_cache_size_) : 0;
  return open_db_dir(config, &lock_);
}

int FileSystemStore::get_table(DurableTableImpl** table, const std::string& name, int flags,
                               PrototypeVector& prototypes) {
  (void)prototypes;
  if (!check_table_name(name)) return DS_ERR;
  std::string dir = table_dir(name);
  struct stat st;
  // lstat does not follow links, so a symlink at the table path fails as not a directory.
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "table path %s is not a directory", dir.c_str());
      return DS_ERR;
    }
    if ((flags & DS_CREATE) != 0 && (flags & DS_EXCL) != 0) return DS_EXISTS;
    // Values whose put was cut off before the rename.
    std::vector<std::string> tmps;
    if (list_dir(dir, has_tmp_suffix, &tmps) == 0) {
      // Runs each time an existing table is opened; unlink failures are ignored.
      for (const std::string& t : tmps) unlink((dir + "/" + t).c_str());
    }
  } else if (errno != ENOENT) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "lstat %s: %s", dir.c_str(), strerror(errno));
    return DS_ERR;
  } else {
    if ((flags & DS_CREATE) == 0) return DS_NOTFOUND;
    if (mkdir(dir.c_str(), 0700) != 0) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "mkdir %s: %s", dir.c_str(), strerror(errno));
      return DS_ERR;
    }
    // Syncs the parent so the new table directory survives a crash.
    if (sync_dir(dbdir_) != 0) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "fsync %s: %s", dbdir_.c_str(), strerror(errno));
      return DS_ERR;
    }
  }
  *table = new FileSystemTable(this, name, dir);
  return DS_OK;
}

int FileSystemStore::begin_transaction(void** txid) {
  // A single flag: directory syncs are deferred from any begin until the next end, with no nesting
  // count. The id is only a counter cast to a pointer.
  in_tx_ = true;
  *txid = reinterpret_cast<void*>(++tx_counter_);
  return 0;
}

int FileSystemStore::end_transaction(void* txid, bool be_durable) {
  (void)txid;
  in_tx_ = false;
  // A non-durable end keeps dirty_dirs_ for a later durable end or the destructor.
  if (!be_durable) return 0;
  while (!dirty_dirs_.empty()) {
    const std::string dir = *dirty_dirs_.begin();
    // A directory removed since it was marked (ENOENT) is skipped. Each entry is erased only after
    // its sync succeeds, so on error the rest stay queued.
    if (sync_dir(dir) != 0 && errno != ENOENT) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "fsync %s: %s", dir.c_str(), strerror(errno));
      return DS_ERR;
    }
    dirty_dirs_.erase(dirty_dirs_.begin());
  }
  return 0;
}

int FileSystemStore::del_table(const std::string& name) {
  if (!check_table_name(name)) return DS_ERR;
  std::string dir = table_dir(name);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return DS_NOTFOUND;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "lstat %s: %s", dir.c_str(), strerror(errno));
    return DS_ERR;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "table path %s is not a directory", dir.c_str());
    return DS_ERR;
  }
  // Cached descriptors of the table's files.
  for (auto it = lru_.begin(); it != lru_.end();) {
    // The iterator is advanced before forget() erases the current list node. Matching on dir + "/"
    // keeps table "a" from taking the entries of table "ab".
    auto cur = it++;
    if (cur->first.compare(0, dir.size() + 1, dir + "/") == 0) forget(cur->first);
  }
  // The directory is about to vanish, so it must not be synced later.
  dirty_dirs_.erase(dir);
  if (remove_tree(dir.c_str()) != 0 || sync_dir(dbdir_) != 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "removing table %s: %s", dir.c_str(), strerror(errno));
    return DS_ERR;
  }
  return DS_OK;
}

int FileSystemStore::get_table_names(StringVector* names) {
  names->clear();
  std::vector<std::string> all;
  if (list_dir(dbdir_, any_name, &all) != 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "opendir %s: %s", dbdir_.c_str(), strerror(errno));
    return DS_ERR;
  }
  for (const std::string& n : all) {
    struct stat st;
    // Only real directories count; plain files and symlinks in dbdir_ are skipped. The result is
    // sorted by name.
    if (lstat(table_dir(n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names->push_back(n);
  }
  std::sort(names->begin(), names->end());
  return DS_OK;
}

std::string FileSystemStore::get_info() {
  return "filesysdb in " + dbdir_ + ", " + std::to_string(fds_.size()) + "/" +
         std::to_string(fd_cache_size_) + " descriptors cached";
}

int FileSystemStore::open_cached(const std::string& path, bool* owned) {
  *owned = false;
  auto it = fds_.find(path);
  if (it != fds_.end()) {
    // splice moves the hit to the front (most recent) without invalidating the list iterator
    // stored in fds_.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *owned = fd >= 0 && fd_cache_size_ == 0;
  if (fd < 0 || fd_cache_size_ == 0) return fd;
  lru_.emplace_front(path, fd);
  fds_[path] = lru_.begin();
  while (lru_.size() > fd_cache_size_) forget(lru_.back().first);
  return fd;
}

// Closes the descriptor and removes it from both lru_ and fds_; an uncached path is a no-op.
void FileSystemStore::forget(const std::string& path) {
  auto it = fds_.find(path);
  if (it == fds_.end()) return;
  close(it->second->second);
  lru_.erase(it->second);
  fds_.erase(it);
}

int FileSystemStore::changed_dir(const std::string& dir) {
  if (in_tx_) {
    dirty_dirs_.insert(dir);
    return 0;
  }
  return sync_dir(dir);
}

int FileSystemStore::sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Returns -1 with errno from open, which end_transaction() checks for ENOENT.
  if (fd < 0) return -1;
  int ret = fsync(fd);
  int err = errno;
  close(fd);
  // errno is restored after close, so a failed fsync reports its own error.
  errno = err;
  return ret;
}

}  // namespace nubix
