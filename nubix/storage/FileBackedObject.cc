#include "nubix/storage/FileBackedObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/io/FileIOClient.h"
#include "nubix/serialize/StreamSerialize.h"
#include "nubix/storage/FileBackedObjectStream.h"
#include "nubix/util/FileUtils.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/st/filebacked";
const char* const STATS_LOGPATH = "/store/file-backed";
const char* const INVALID_FILE = "/INVALID_FILE";
// Suffix of the sibling that replace_with_file() prepares before renaming
// it over the object's path.
const char* const REPLACE_SUFFIX = ".replace";
const char* const TX_SUFFIX = ".tx";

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
  if (fd_ != -1) {
    ::close(fd_);
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "destruct %p fd = -1", static_cast<void*>(this));
    }
    fd_ = -1;
  }
}

FileBackedObject::TxHandle FileBackedObject::start_tx(int flags) {
  return TxHandle(new Tx(this, flags));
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
  if (fd_ != -1 && open_count_ <= 0) {
    ::close(fd_);
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "close %p fd = -1", static_cast<const void*>(this));
    }
    fd_ = -1;
  }
}

void FileBackedObject::unlink() {
  ScopeLock l(&lock_, "FileBackedObject::unlink");
  if (fd_ != -1) {
    ::close(fd_);
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "unlink %p fd = -1", static_cast<void*>(this));
    }
    fd_ = -1;
  }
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
  ssize_t cc;
  do {
    cc = ::read(fd_, buf, length);
  } while (cc < 0 && errno == EINTR);
  cur_offset_ += static_cast<size_t>(cc);
  close();
  return static_cast<size_t>(cc);
}

size_t FileBackedObject::write_bytes(size_t offset, const u_char* buf, size_t length) {
  ScopeLock l(&lock_, "FileBackedObject::write_bytes");
  position_at(offset);
  ssize_t cc;
  do {
    cc = ::write(fd_, buf, length);
  } while (cc < 0 && errno == EINTR);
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
  int err = ::fsync(fd_);
  ASSERTF(err == 0, "fsync %s: %s", filename_.c_str(), strerror(errno));
  close();
}

bool FileBackedObject::install_replacement(const std::string& tmp) {
  if (::rename(tmp.c_str(), filename_.c_str()) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error renaming '%s' to '%s': %s", tmp.c_str(), filename_.c_str(),
           strerror(err));
    }
    ::unlink(tmp.c_str());
    return false;
  }
  // When the source already was the object's file, rename(2) leaves both
  // names in place; drop the sibling name.
  ::unlink(tmp.c_str());
  // The descriptor refers to the replaced file; the next operation opens the
  // new one (an OpenScope holder included).
  if (fd_ != -1) {
    ::close(fd_);
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "replace %p fd = -1", static_cast<void*>(this));
    }
    fd_ = -1;
  }
  return true;
}

bool FileBackedObject::replace_with_file(const std::string& filename) {
  ScopeLock l(&lock_, "FileBackedObject::replace_with_file");
  ASSERT(! (flags_ & UNLINKED));
  const std::string tmp = filename_ + REPLACE_SUFFIX;
  ::unlink(tmp.c_str());  // left over from a run that died half-way

  if (::link(filename.c_str(), tmp.c_str()) == 0) {
    if (!install_replacement(tmp)) return false;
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
           strerror(link_err));
    }
    return false;
  }
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "replace_with_file: link failed: %s", strerror(link_err));
  }

  FileIOClient src("/nubix/io/FileIOClient");
  int err = 0;
  if (src.open(filename.c_str(), O_RDONLY | O_CLOEXEC, &err) < 0) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error opening file '%s' for reading: %s", filename.c_str(),
           strerror(err));
    }
    return false;
  }
  FileIOClient dst("/nubix/io/FileIOClient");
  if (dst.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644, &err) < 0) {
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error opening file '%s' (copy for '%s') for writing: %s",
           tmp.c_str(), filename_.c_str(), strerror(err));
    }
    return false;
  }
  if (src.copy_contents(&dst, 0) < 0) {
    dst.close();
    ::unlink(tmp.c_str());
    return false;
  }
  // The copy must be on disk before it replaces the old contents.
  if (::fsync(dst.fd()) != 0) {
    int serr = errno;
    if (log_enabled(LOG_ERR, LOGPATH)) {
      logf(LOGPATH, LOG_ERR, "error syncing '%s': %s", tmp.c_str(), strerror(serr));
    }
    dst.close();
    ::unlink(tmp.c_str());
    return false;
  }
  src.close();
  dst.close();
  if (!install_replacement(tmp)) return false;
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
    : Logger("FileBackedObject", "/store/file-backed/tx"), original_file_(backing_file) {
  logpathf("/store/file-backed/tx/%s", backing_file->filename().c_str());
  const std::string tx_path = backing_file->filename() + TX_SUFFIX;

  // A ".tx" file that exists now was left by a transaction that never
  // finished (the process died): its contents are not to be trusted.
  if (::unlink(tx_path.c_str()) == 0 && log_enabled(LOG_NOTICE)) {
    logf(LOG_NOTICE, "removed stale transaction file %s", tx_path.c_str());
  }

  if (flags & INIT_BLANK) {
    int fd = ::open(tx_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERTF(fd != -1, "creating %s: %s", tx_path.c_str(), strerror(errno));
    ::close(fd);
  } else {
    int err = FileUtils::fast_copy(backing_file->filename(), tx_path);
    ASSERTF(err == 0, "copying %s to %s: %s", backing_file->filename().c_str(), tx_path.c_str(),
            strerror(errno));
  }
  tx_file_.reset(new FileBackedObject(tx_path, flags));
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx started");
}

FileBackedObject::Tx::~Tx() { commit(); }

void FileBackedObject::Tx::commit() {
  if (!tx_file_) return;
  tx_file_->fsync_data();
  int err = ::rename(tx_file_->filename().c_str(), original_file_->filename().c_str());
  ASSERTF(err == 0, "renaming %s: %s", tx_file_->filename().c_str(), strerror(errno));
  // Make the rename itself durable: without this a crash can bring back the
  // old directory entry even though commit() returned.
  if (FileUtils::sync_parent_dir(original_file_->filename()) != 0 && log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "sync of the directory of %s failed: %s", original_file_->filename().c_str(),
         strerror(errno));
  }
  original_file_->reload();
  tx_file_.reset();
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx committed");
}

void FileBackedObject::Tx::abort() {
  if (!tx_file_) {
    if (log_enabled(LOG_WARN)) logf(LOG_WARN, "abort of a finished transaction ignored");
    return;
  }
  tx_file_->unlink();
  tx_file_.reset();
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "tx aborted");
}

}  // namespace nubix
