/*
 * Forwards each read, write and non-blocking-mode call to the matching IO function on fd_, adding
 * the notifier from get_notifier() and the client's log path. Results therefore follow the IO
 * conventions: byte counts, or negative IO codes with errno set. sync() and file_size() call
 * fsync(2) and fstat(2) on the descriptor directly. fd_ is read afresh at each call, so set_fd()
 * redirects every later call without any other state changing.
 */
#include "nubix/io/FdIOClient.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nubix {

// intr goes to IOHandlerBase, and logpath fills the Logger's "%s" format; fd_ is only stored,
// never checked or opened here.
FdIOClient::FdIOClient(int fd, Notifier* intr, const char* logpath)
    : IOHandlerBase(intr), Logger("FdIOClient", "%s", logpath), fd_(fd) {}

int FdIOClient::read(char* bp, size_t len) {
  return IO::read(fd_, bp, len, get_notifier(), logpath_);
}
int FdIOClient::write(const char* bp, size_t len) {
  return IO::write(fd_, bp, len, get_notifier(), logpath_);
}
int FdIOClient::readv(const struct iovec* iov, int iovcnt) {
  return IO::readv(fd_, iov, iovcnt, get_notifier(), logpath_);
}
int FdIOClient::writev(const struct iovec* iov, int iovcnt) {
  return IO::writev(fd_, iov, iovcnt, get_notifier(), logpath_);
}
int FdIOClient::readall(char* bp, size_t len) {
  return IO::readall(fd_, bp, len, get_notifier(), logpath_);
}
int FdIOClient::writeall(const char* bp, size_t len) {
  return IO::writeall(fd_, bp, len, get_notifier(), logpath_);
}
int FdIOClient::readvall(const struct iovec* iov, int iovcnt) {
  return IO::readvall(fd_, iov, iovcnt, get_notifier(), logpath_);
}
int FdIOClient::writevall(const struct iovec* iov, int iovcnt) {
  return IO::writevall(fd_, iov, iovcnt, get_notifier(), logpath_);
}
// timeout_ms limits the whole call, including every partial transfer and every wait of the "all"
// forms; a negative value sets no limit, and the call still takes the waiting path.
int FdIOClient::timeout_read(char* bp, size_t len, int timeout_ms) {
  return IO::timeout_read(fd_, bp, len, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_readv(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return IO::timeout_readv(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_readall(char* bp, size_t len, int timeout_ms) {
  return IO::timeout_readall(fd_, bp, len, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_readvall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return IO::timeout_readvall(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_write(const char* bp, size_t len, int timeout_ms) {
  return IO::timeout_write(fd_, bp, len, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_writev(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return IO::timeout_writev(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_writeall(const char* bp, size_t len, int timeout_ms) {
  return IO::timeout_writeall(fd_, bp, len, timeout_ms, get_notifier(), logpath_);
}
int FdIOClient::timeout_writevall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return IO::timeout_writevall(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_);
}

int FdIOClient::get_nonblocking(bool* nonblockingp) {
  return IO::get_nonblocking(fd_, nonblockingp, logpath_);
}
int FdIOClient::set_nonblocking(bool nonblocking) {
  return IO::set_nonblocking(fd_, nonblocking, logpath_);
}

// errno is saved before logging and restored afterwards, so the caller sees fsync()'s error rather
// than one left by strerror() or the logger.
int FdIOClient::sync() {
  if (::fsync(fd_) == 0) return 0;
  const int err = errno;
  if (log_enabled(LOG_ERR)) logf(LOG_ERR, "sync: error in fsync of fd %d: %s", fd_, strerror(err));
  errno = err;
  return -1;
}

// A failure writes no log line, unlike sync(): -1 comes back with fstat()'s errno for the caller
// to report.
off_t FdIOClient::file_size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace nubix
