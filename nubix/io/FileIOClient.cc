/*
 * Manages a named file on top of FdIOClient's descriptor. open() and mkstemp() set both fd_ and
 * path_, close() resets fd_ to -1, and unlink() clears path_. stat() and lstat() work on path_,
 * while the inherited I/O calls work on fd_. copy_contents() streams bytes from this client into
 * another through FileUtils::copy_loop, then turns its failure record into a log line and errno.
 */
#include "nubix/io/FileIOClient.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "nubix/util/FileUtils.h"
#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

// A copy of more than INT_MAX bytes still succeeded: its count saturates
// instead of wrapping into a negative (failure) or a too small result.
int copied(size_t total) { return total > INT_MAX ? INT_MAX : static_cast<int>(total); }

}  // namespace

FileIOClient::FileIOClient(const char* logpath) : FdIOClient(-1, nullptr, logpath) {}

// Closes only when a descriptor is held, so a client that was never opened, or was already closed,
// makes no close() call.
FileIOClient::~FileIOClient() {
  if (fd_ != -1) close();
}

int FileIOClient::open(const char* path, int flags, int* errnop) {
  path_.assign(path);
  fd_ = IO::open(path, flags, errnop, logpath_);
  return fd_;
}

int FileIOClient::open(const char* path, int flags, mode_t mode, int* errnop) {
  path_.assign(path);
  fd_ = IO::open(path, flags, mode, errnop, logpath_);
  return fd_;
}

// fd_ becomes -1 whatever close() returned, so the destructor does not try to close the same
// number again.
int FileIOClient::close() {
  int ret = IO::close(fd_, logpath_, path_.c_str());
  fd_ = -1;
  return ret;
}

int FileIOClient::reopen(int flags, int mode) {
  ASSERT(path_.length() != 0);
  fd_ = IO::open(path_.c_str(), flags, static_cast<mode_t>(mode), nullptr, logpath_);
  return fd_;
}

int FileIOClient::unlink() {
  // path_ is forgotten even when the unlink fails, so a second call returns 0 without trying
  // again.
  if (path_.empty()) return 0;
  int ret = IO::unlink(path_.c_str(), logpath_);
  path_.clear();
  return ret;
}

int FileIOClient::lseek(off_t offset, int whence) {
  return IO::lseek(fd_, offset, whence, logpath_);
}

int FileIOClient::truncate(off_t length) { return IO::truncate(fd_, length, logpath_); }

int FileIOClient::mkstemp(char* temp) {
  if (fd_ != -1) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "can't call mkstemp on open file");
    return -1;
  }
  // path_ takes the name that mkostemp() filled into temp, so later unlink() and stat() calls
  // reach the created file.
  fd_ = IO::mkstemp(temp, logpath_);
  path_.assign(temp);
  return fd_;
}

int FileIOClient::stat(struct stat* buf) { return IO::stat(path_.c_str(), buf, logpath_); }

int FileIOClient::lstat(struct stat* buf) { return IO::lstat(path_.c_str(), buf, logpath_); }

int FileIOClient::copy_contents(FileIOClient* dest, size_t len) {
  FileUtils::CopyFailure failure;
  // Each chunk is fetched by one read() call, which may return fewer bytes than asked. The writer
  // reports 0 only when writeall() moved the whole chunk, and -1 otherwise.
  ssize_t total = FileUtils::copy_loop(
      [this](char* buf, size_t n) { return static_cast<ssize_t>(read(buf, n)); },
      [dest](const char* buf, size_t n) {
        return dest->writeall(buf, n) == static_cast<int>(n) ? 0 : -1;
      },
      len, COPY_CHUNK, &failure);
  // copied() keeps a large count from turning negative: a copy of 3000000000 bytes returns INT_MAX
  // rather than a wrapped value.
  if (total >= 0) return copied(static_cast<size_t>(total));
  if (log_enabled(LOG_ERR)) {
    switch (failure.what) {
      case FileUtils::COPY_READ_ERROR:
        logf(LOG_ERR, "copy_contents: error reading %d bytes: %s",
             static_cast<int>(failure.chunk), SysCall::error_text(failure.err));
        break;
      case FileUtils::COPY_WRITE_ERROR:
        logf(LOG_ERR, "copy_contents: error writing %d bytes: %s",
             static_cast<int>(failure.chunk), SysCall::error_text(failure.err));
        break;
      default:
        logf(LOG_ERR, "copy_contents: file %s too short (expected %d bytes)", path_.c_str(),
             static_cast<int>(len));
        break;
    }
  }
  // errno is changed only when the failure record carries an error number; otherwise it keeps
  // whatever value it had.
  if (failure.err != 0) errno = failure.err;
  return -1;
}

}  // namespace nubix
