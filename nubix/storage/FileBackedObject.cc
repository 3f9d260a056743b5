#include "nubix/storage/FileBackedObject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/io/FileIOClient.h"
#include "nubix/serialize/StreamSerialize.h"
#include "nubix/storage/FileBackedObjectStream.h"
#include "nubix/util/FileUtils.h"
#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/st/filebacked";
const char* const STATS_LOGPATH = "/store/file-backed";
const char* const INVALID_FILE = "/INVALID_FILE";
// Attempts at taking the ".tx" file before giving up: each lost race with
// another process starting or finishing a transaction costs one.
const int TX_ACQUIRE_ATTEMPTS = 100;

// Whether fd still is the file at path (it may have been renamed away or
// removed since it was opened).
bool is_file_at(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

FileBackedObject::FileBackedObject(const std::string& filename, int flags)
    : filename_(filename),
      fd_(-1),
      flags_(flags),
      lock_("/st/filebacked/lock", Mutex::TYPE_RECURSIVE, false, "GENERIC"),
      cur_offset_(0),
      open_count_(0) {}

FileBackedObject::~FileBackedObject() {
  ScopeLock l(&lock_, "FileBackedObject::~Destructor");
  drop_fd("destruct");
}

void FileBackedObject::drop_fd(const char* what) const {
  if (fd_ == -1) return;
  ::close(fd_);
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "%s %p fd = -1", what, static_cast<const void*>(this));
  }
  fd_ = -1;
}

FileBackedObject::TxHandle FileBackedObject::start_tx(int flags) {
  TxHandle tx(new Tx(this, flags));
  if (tx->object() == nullptr) {
    tx.reset();
    errno = EBUSY;
  }
  return tx;
}

void FileBackedObject::set_flags(int flags) {
  ScopeLock l(&lock_, "FileBackedObject::set_flags");
  flags_ = flags;
  close();
}

void FileBackedObject::get_stats(struct stat* stat_buf) const {
  int err = ::stat(filename_.c_str(), stat_buf);
  if (log_enabled(LOG_DEBUG, STATS_LOGPATH)) {
    FileUtils::StatFormat sf(stat_buf);
    logf(STATS_LOGPATH, LOG_DEBUG, "stat: *%p", static_cast<const Formatter*>(&sf));
  }
  ASSERT(err == 0);
}

void FileBackedObject::set_stats(struct stat* stat_buf) {
  (void)stat_buf;
  NOTIMPLEMENTED;
}

size_t FileBackedObject::size() const {
  struct stat st;
  get_stats(&st);
  return static_cast<size_t>(st.st_size);
}

void FileBackedObject::open() const {
  ScopeLock l(&lock_, "FileBackedObject::open");
  ASSERT(! (flags_ & UNLINKED));
  if (fd_ != -1) return;
  fd_ = ::open(filename_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT(fd_ != -1);
  cur_offset_ = 0;
}

void FileBackedObject::close() const {
  ScopeLock l(&lock_, "FileBackedObject::close");
  if (open_count_ <= 0) drop_fd("close");
}

void FileBackedObject::unlink() {
  ScopeLock l(&lock_, "FileBackedObject::unlink");
  drop_fd("unlink");
  int err = ::unlink(filename_.c_str());
  ASSERT(err == 0);
  filename_ = INVALID_FILE;
  flags_ |= UNLINKED;
}

void FileBackedObject::reload() {
  ScopeLock l(&lock_, "FileBackedObject::reload");
  close();
  open();
}

off_t FileBackedObject::seek_to(size_t offset) const {
  if (offset == cur_offset_) return static_cast<off_t>(offset);
  off_t off = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (off == -1 && size() == 0) off = 0;
  return off;
}

void FileBackedObject::position_at(size_t offset) const {
  open();
  ASSERT(fd_ != -1);
  off_t off = seek_to(offset);
  ASSERT(static_cast<size_t>(off) == offset);
  cur_offset_ = offset;
}

size_t FileBackedObject::read_bytes(size_t offset, u_char* buf, size_t length) const {
  ScopeLock l(&lock_, "FileBackedObject::read_bytes");
  position_at(offset);
  ssize_t cc = SysCall::retry([&] { return ::read(fd_, buf, length); });
  cur_offset_ += static_cast<size_t>(cc);
  close();
  return static_cast<size_t>(cc);
}

size_t FileBackedObject::write_bytes(size_t offset, const u_char* buf, size_t length) {
  ScopeLock l(&lock_, "FileBackedObject::write_bytes");
  position_at(offset);
  ssize_t cc = SysCall::retry([&] { return ::write(fd_, buf, length); });
  ASSERT(static_cast<size_t>(cc) == length);
  cur_offset_ += static_cast<size_t>(cc);
  close();
  return static_cast<size_t>(cc);
}

size_t FileBackedObject::append_bytes(const u_char* buf, size_t length) {
  ScopeLock l(&lock_, "FileBackedObject::write_bytes");
  open();
  off_t off = ::lseek(fd_, 0, SEEK_END);
  if (off == -1 && size() == 0) off = 0;
  ASSERT(off != -1);
  cur_offset_ = static_cast<size_t>(off);
  return write_bytes(static_cast<size_t>(off), buf, length);
}

void FileBackedObject::truncate(size_t size) {
  ScopeLock l(&lock_, "FileBackedObject::truncate");
  open();
  ASSERT(fd_ != -1);
  int err = ::ftruncate(fd_, static_cast<off_t>(size));
  ASSERT(err == 0);
  close();
}

void FileBackedObject::fsync_data() {
  ScopeLock l(&lock_, "FileBackedObject::fsync_data");
  open();
  int err = SysCall::retry([&] { return ::fsync(fd_); });
  ASSERTF(err == 0, "fsync %s: %s", filename_.c_str(), SysCall::error_text());
  close();
}

bool FileBackedObject::install_replacement(int fd, const std::string& tmp) {
  FileUtils::install_t r = FileUtils::install(fd, tmp, filename_);
  if (r == FileUtils::INSTALL_FAILED) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error installing '%s' as '%s': %s", tmp.c_str(), filename_.c_str(),
           SysCall::error_text());
    }
    ::unlink(tmp.c_str());
    return false;
  }
  if (r == FileUtils::DIR_NOT_SYNCED && log_enabled(LOG_ERR, LOGPATH)) {
    logf(LOGPATH, LOG_ERR, "sync of the directory of %s failed: %s", filename_.c_str(),
         SysCall::error_text());
  }
  // When the source already was the object's file, rename(2) leaves both
  // names in place; drop the sibling name.
  ::unlink(tmp.c_str());
  // The descriptor refers to the replaced file; the next operation opens the
  // new one (an OpenScope holder included).
  drop_fd("replace");
  return true;
}

bool FileBackedObject::replace_with_file(const std::string& filename) {
  ScopeLock l(&lock_, "FileBackedObject::replace_with_file");
  ASSERT(! (flags_ & UNLINKED));
  const std::string tmp = filename_ + REPLACE_SUFFIX;
  ::unlink(tmp.c_str());  // left over from a run that died half-way

  if (::link(filename.c_str(), tmp.c_str()) == 0) {
    // The linked file's data may still be in the cache only: it is synced
    // before its new name replaces the old contents, as a copy is.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    bool installed = fd >= 0 && install_replacement(fd, tmp);
    if (fd >= 0) ::close(fd);
    if (fd < 0) ::unlink(tmp.c_str());
    if (!installed) return false;
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "replace_with_file: successfully created link from %s -> %s",
           filename_.c_str(), filename.c_str());
    }
    return true;
  }

  int link_err = errno;
  if (link_err != EXDEV) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error linking to path '%s': %s", filename.c_str(),
           SysCall::error_text(link_err));
    }
    return false;
  }
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "replace_with_file: link failed: %s", SysCall::error_text(link_err));
  }

  FileIOClient src("/nubix/io/FileIOClient");
  int err = 0;
  if (src.open(filename.c_str(), O_RDONLY | O_CLOEXEC, &err) < 0) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error opening file '%s' for reading: %s", filename.c_str(),
           SysCall::error_text(err));
    }
    return false;
  }
  FileIOClient dst("/nubix/io/FileIOClient");
  if (dst.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644, &err) < 0) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error opening file '%s' (copy for '%s') for writing: %s",
           tmp.c_str(), filename_.c_str(), SysCall::error_text(err));
    }
    return false;
  }
  if (src.copy_contents(&dst, 0) < 0) {
    dst.close();
    ::unlink(tmp.c_str());
    return false;
  }
  src.close();
  // The copy is synced before it replaces the old contents.
  bool installed = install_replacement(dst.fd(), tmp);
  dst.close();
  if (!installed) return false;
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "replace_with_file: successfully copied %s -> %s",
         filename_.c_str(), filename.c_str());
  }
  return true;
}

int FileBackedObject::serialize(const SerializableObject* obj, int offset) {
  ScopeLock l(&lock_, "FileBackedObject::serialize");
  OpenScope scope(this);
  open();
  long long abs = static_cast<long long>(size()) + offset;
  ASSERTF(abs >= 0, "offset %d lies before the start of %s", offset, filename_.c_str());
  off_t off = seek_to(static_cast<size_t>(abs));
  ASSERT(off != -1);
  cur_offset_ = static_cast<size_t>(off);
  FileBackedObjectOutStream stream(this, cur_offset_);
  StreamSerialize s(&stream, Serialize::CONTEXT_LOCAL);
  return s.action(obj);
}

int FileBackedObject::unserialize(SerializableObject* obj) {
  ScopeLock l(&lock_, "FileBackedObject::unserialize");
  FileBackedObjectInStream stream(this, 0);
  StreamUnserialize s(&stream, Serialize::CONTEXT_LOCAL);
  return s.action(obj);
}

// ---------------------------------------------------------------- OpenScope

FileBackedObject::OpenScope::OpenScope(FileBackedObject* obj) : obj_(obj) {
  ScopeLock l(&obj_->lock_, "FileBackedObject::OpenScope()");
  ++obj_->open_count_;
  obj_->open();
}

FileBackedObject::OpenScope::~OpenScope() {
  ScopeLock l(&obj_->lock_, "FileBackedObject::OpenScope()");
  --obj_->open_count_;
  if (obj_->open_count_ == 0) obj_->close();
}

// ---------------------------------------------------------------- Tx

FileBackedObject::Tx::Tx(FileBackedObject* backing_file, int flags)
    : Logger("FileBackedObject", "/store/file-backed/tx"),
      original_file_(backing_file),
      lock_fd_(-1) {
  logpathf("/store/file-backed/tx/%s", backing_file->filename().c_str());
  const std::string tx_path = backing_file->filename() + TX_SUFFIX;

  lock_fd_ = acquire_tx_file(tx_path);
  if (lock_fd_ < 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "can't start a transaction: %s is held by another live transaction",
           tx_path.c_str());
    }
    errno = EBUSY;
    return;
  }
  // The file is empty here; unless the transaction starts blank it begins
  // as a copy of the object's file.
  if (!(flags & INIT_BLANK)) {
    const std::string& src = backing_file->filename();
    int in_fd = SysCall::retry([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC); });
    ASSERTF(in_fd != -1, "opening %s: %s", src.c_str(), SysCall::error_text());
    ssize_t cc = FileUtils::copy_fd(in_fd, lock_fd_);
    ASSERTF(cc >= 0, "copying %s to %s: %s", src.c_str(), tx_path.c_str(),
            SysCall::error_text());
    ::close(in_fd);
  }
  tx_file_.reset(new FileBackedObject(tx_path, flags));
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx started");
}

int FileBackedObject::Tx::acquire_tx_file(const std::string& tx_path) {
  const char* path = tx_path.c_str();
  for (int attempt = 0; attempt < TX_ACQUIRE_ATTEMPTS; ++attempt) {
    bool created = true;
    int fd = SysCall::retry(
        [&] { return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
    if (fd < 0) {
      ASSERTF(errno == EEXIST, "creating %s: %s", path, SysCall::error_text());
      created = false;
      fd = SysCall::retry([&] { return ::open(path, O_RDWR | O_CLOEXEC); });
      if (fd < 0) {
        ASSERTF(errno == ENOENT, "opening %s: %s", path, SysCall::error_text());
        continue;  // it went away meanwhile: create it
      }
    }
    if (SysCall::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      ASSERTF(errno == EWOULDBLOCK, "locking %s: %s", path, SysCall::error_text());
      ::close(fd);
      if (created) continue;  // another start_tx took over the new file
      return -1;              // a live transaction holds it
    }
    // Locked; but the file may have been committed, aborted or taken over
    // between the open and the lock, and is then no longer the ".tx" file.
    if (!is_file_at(fd, tx_path)) {
      ::close(fd);
      continue;
    }
    if (!created) {
      // Nobody holds a lock on it: left by a transaction whose process died.
      if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "discarding stale transaction file %s", path);
      int err = ::ftruncate(fd, 0);
      ASSERTF(err == 0, "truncating %s: %s", path, SysCall::error_text());
    }
    return fd;
  }
  return -1;
}

void FileBackedObject::Tx::release_lock() {
  if (lock_fd_ != -1) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

FileBackedObject::Tx::~Tx() {
  commit();
  release_lock();
}

void FileBackedObject::Tx::commit() {
  if (!tx_file_) return;
  tx_file_->fsync_data();
  FileUtils::install_t r =
      FileUtils::install(-1, tx_file_->filename(), original_file_->filename());
  ASSERTF(r != FileUtils::INSTALL_FAILED, "renaming %s: %s", tx_file_->filename().c_str(),
          SysCall::error_text());
  // Without the directory sync a crash can bring back the old directory
  // entry even though commit() returned.
  if (r == FileUtils::DIR_NOT_SYNCED && log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "sync of the directory of %s failed: %s", original_file_->filename().c_str(),
         SysCall::error_text());
  }
  original_file_->reload();
  tx_file_.reset();
  // The lock goes with the file, which now is the object's: a new
  // transaction creates a new ".tx" file.
  release_lock();
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx committed");
}

void FileBackedObject::Tx::abort() {
  if (!tx_file_) {
    if (log_enabled(LOG_WARN)) logf(LOG_WARN, "abort of a finished transaction ignored");
    return;
  }
  // Removed while still locked, so no other start_tx takes it for stale.
  tx_file_->unlink();
  tx_file_.reset();
  release_lock();
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx aborted");
}

}  // namespace nubix
