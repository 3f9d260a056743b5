/*
 * Maps each key to the file root_ + "/" + key and works on it with plain POSIX calls, keeping no
 * state besides root_. Every operation that takes a key first passes it through check_key()
 * (directly or through object_exists()), so a refused or absent key returns -1 or false before any
 * path is built. A system call that fails after those checks is a fatal assertion. Listing reads
 * the root directory itself, so it also sees the objects' ".tx" and ".replace" siblings.
 */
#include "nubix/storage/FileBackedObjectStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/util/FileUtils.h"
#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

// mkdir -p with default permissions; failures show in the caller's stat.
void make_dirs(const std::string& path) {
  // pos starts at 1 so a leading '/' never yields an empty prefix: for "/a/b" it runs mkdir("/a")
  // and then mkdir("/a/b").
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string prefix = path.substr(0, pos);
      // Stops at the first failure other than an existing directory; the constructor's second stat
      // then reports it.
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return;
    }
  }
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

FileBackedObjectStore::FileBackedObjectStore(const std::string& root)
    : Logger("FileBackedObjectStore", "/store/file-backed"), root_(root), open_handles_(0) {
  struct stat dir_stat;
  int err = ::stat(root_.c_str(), &dir_stat);
  // Only a missing root is created; any other stat error falls straight through to the assertion
  // below.
  if (err != 0 && errno == ENOENT) {
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "Root directory %s not found, attempting to create.", root_.c_str());
    }
    make_dirs(root_);
    err = ::stat(root_.c_str(), &dir_stat);
  }
  ASSERTF(err == 0, "Can't stat root %s, error=%s", root_.c_str(), SysCall::error_text());
  // Passes when any one of the owner's read, write or execute bits is set.
  ASSERTF(dir_stat.st_mode & S_IRWXU, "%s must have rwx permissions.", root_.c_str());
  logpathf("/store/file-backed/%s", root_.c_str());
}

bool FileBackedObjectStore::valid_key(const std::string& key) {
  // "." and ".." would name the root or its parent, and "/" would reach a subdirectory. The suffix
  // tests keep a key from colliding with another object's sibling files.
  return !key.empty() && key.size() <= MAX_KEY_LEN && key != "." && key != ".." &&
         key.find('/') == std::string::npos && key.find('\0') == std::string::npos &&
         !ends_with(key, FileBackedObject::TX_SUFFIX) &&
         !ends_with(key, FileBackedObject::REPLACE_SUFFIX);
}

bool FileBackedObjectStore::check_key(const std::string& key) const {
  if (valid_key(key)) return true;
  if (log_enabled(LOG_INFO)) {
    // %.64s caps how much of a long or odd key reaches the log.
    logf(LOG_INFO, "refusing invalid key '%.64s' (%zu bytes)", key.c_str(), key.size());
  }
  return false;
}

int FileBackedObjectStore::new_object(const std::string& key) {
  // The existence test also rejects the key, so an existing key returns -1 before the open.
  if (!check_key(key) || object_exists(key)) return -1;
  // O_EXCL makes open fail rather than reuse a file, and that failure is fatal here.
  int fd = ::open(object_path(key).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERTF(fd != -1, "creating %s: %s", object_path(key).c_str(), SysCall::error_text());
  ::close(fd);
  return 0;
}

FileBackedObjectHandle FileBackedObjectStore::get_handle(const std::string& key, int flags) {
  // object_exists() is false for a refused key too, so an invalid key is fatal here as well.
  ASSERT(object_exists(key));
  return FileBackedObjectHandle(new FileBackedObject(object_path(key), flags));
}

bool FileBackedObjectStore::object_exists(const std::string& key) {
  if (!check_key(key)) return false;
  struct stat st;
  return ::stat(object_path(key).c_str(), &st) == 0;
}

int FileBackedObjectStore::del_object(const std::string& key) {
  if (!object_exists(key)) return -1;
  int err = ::unlink(object_path(key).c_str());
  ASSERT(err == 0);
  return 0;
}

int FileBackedObjectStore::copy_object(const std::string& src, const std::string& dest) {
  if (!check_key(src) || !check_key(dest)) return -1;
  if (!object_exists(src)) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "src %s doesn't exist, not copying", src.c_str());
    return -1;
  }
  if (object_exists(dest)) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "dest %s exists, not copying", dest.c_str());
    return -1;
  }
  const std::string dest_path = object_path(dest);
  // Arguments: source file, dest's ".replace" staging sibling, final path; the copy reaches dest
  // only through the staging file.
  int err = FileUtils::copy_into_place(object_path(src),
                                       dest_path + FileBackedObject::REPLACE_SUFFIX, dest_path);
  ASSERTF(err != -1, "copying %s to %s: %s", src.c_str(), dest.c_str(), SysCall::error_text());
  return 0;
}

FileBackedObjectStore::Stats FileBackedObjectStore::get_stats() const {
  DIR* dir = ::opendir(root_.c_str());
  ASSERT(dir != 0);
  Stats stats;
  // Every entry other than "." and ".." is counted, including ".tx" and ".replace" siblings and
  // any subdirectory.
  while (struct dirent* e = ::readdir(dir)) {
    if (!is_dot_entry(e->d_name)) ++stats.total_objects_;
  }
  ::closedir(dir);
  // No handle count is kept.
  stats.open_handles_ = 0;
  return stats;
}

void FileBackedObjectStore::get_object_names(std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "can't open root %s: %s", root_.c_str(), SysCall::error_text());
    }
    return;
  }
  while (struct dirent* e = ::readdir(dir)) {
    // Names are taken unfiltered, in readdir order.
    if (!is_dot_entry(e->d_name)) names->push_back(e->d_name);
  }
  ::closedir(dir);
}

}  // namespace nubix
