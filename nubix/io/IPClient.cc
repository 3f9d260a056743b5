/*
 * Implements IPClient's byte-stream calls by passing each one to the matching IO helper, along
 * with the socket's descriptor, the shared notifier and the log path. After the helper returns,
 * every read form reports IO::READV to the monitor and every write form reports IO::WRITEV,
 * whatever the result. The helper's result and errno still reach the caller. The non-blocking
 * getters and setters go straight to the helpers and report nothing.
 */
#include "nubix/io/IPClient.h"

#include <errno.h>

namespace nubix {

// IPClient is the most derived class, so it initializes the virtual base IOHandlerBase itself.
// That makes intr the shared notifier and skips the IOHandlerBase(nullptr) in IPSocket's
// constructor. The descriptor is created later, by bind() or connect().
IPClient::IPClient(int socktype, const char* logbase, Notifier* intr)
    : IOHandlerBase(intr), IPSocket(socktype, logbase), IOClient() {}

// The same virtual-base rule applies here; IPSocket adopts sock as already ESTABLISHED and applies
// its socket options to it at once.
IPClient::IPClient(int socktype, int sock, in_addr_t remote_addr, u_int16_t remote_port,
                   const char* logbase, Notifier* intr)
    : IOHandlerBase(intr),
      IPSocket(socktype, sock, remote_addr, remote_port, logbase),
      IOClient() {}

IPClient::~IPClient() {}

// The monitor runs after the helper; errno must still be the helper's when
// the caller looks at it.
#define IPCLIENT_REPORT(done, call) \
  do {                              \
    int ret_ = (call);              \
    int err_ = errno;               \
    done(ret_);                     \
    errno = err_;                   \
    return ret_;                    \
  } while (0)

// Each method is a single IPCLIENT_REPORT, which itself returns. The monitor is told once per
// call, even when an "all" form made several partial transfers.
int IPClient::read(char* bp, size_t len) {
  IPCLIENT_REPORT(read_done, IO::read(fd_, bp, len, get_notifier(), logpath_));
}
int IPClient::readv(const struct iovec* iov, int iovcnt) {
  IPCLIENT_REPORT(read_done, IO::readv(fd_, iov, iovcnt, get_notifier(), logpath_));
}
// Only a result equal to len means everything arrived; a smaller non-negative count means the
// stream ended first.
int IPClient::readall(char* bp, size_t len) {
  IPCLIENT_REPORT(read_done, IO::readall(fd_, bp, len, get_notifier(), logpath_));
}
int IPClient::readvall(const struct iovec* iov, int iovcnt) {
  IPCLIENT_REPORT(read_done, IO::readvall(fd_, iov, iovcnt, get_notifier(), logpath_));
}
int IPClient::timeout_read(char* bp, size_t len, int timeout_ms) {
  IPCLIENT_REPORT(read_done, IO::timeout_read(fd_, bp, len, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_readv(const struct iovec* iov, int iovcnt, int timeout_ms) {
  IPCLIENT_REPORT(read_done,
                  IO::timeout_readv(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_readall(char* bp, size_t len, int timeout_ms) {
  IPCLIENT_REPORT(read_done,
                  IO::timeout_readall(fd_, bp, len, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_readvall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  IPCLIENT_REPORT(read_done,
                  IO::timeout_readvall(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_));
}

int IPClient::write(const char* bp, size_t len) {
  IPCLIENT_REPORT(write_done, IO::write(fd_, bp, len, get_notifier(), logpath_));
}
int IPClient::writev(const struct iovec* iov, int iovcnt) {
  IPCLIENT_REPORT(write_done, IO::writev(fd_, iov, iovcnt, get_notifier(), logpath_));
}
int IPClient::writeall(const char* bp, size_t len) {
  IPCLIENT_REPORT(write_done, IO::writeall(fd_, bp, len, get_notifier(), logpath_));
}
int IPClient::writevall(const struct iovec* iov, int iovcnt) {
  IPCLIENT_REPORT(write_done, IO::writevall(fd_, iov, iovcnt, get_notifier(), logpath_));
}
int IPClient::timeout_write(const char* bp, size_t len, int timeout_ms) {
  IPCLIENT_REPORT(write_done,
                  IO::timeout_write(fd_, bp, len, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_writev(const struct iovec* iov, int iovcnt, int timeout_ms) {
  IPCLIENT_REPORT(write_done,
                  IO::timeout_writev(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_writeall(const char* bp, size_t len, int timeout_ms) {
  IPCLIENT_REPORT(write_done,
                  IO::timeout_writeall(fd_, bp, len, timeout_ms, get_notifier(), logpath_));
}
int IPClient::timeout_writevall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  IPCLIENT_REPORT(write_done,
                  IO::timeout_writevall(fd_, iov, iovcnt, timeout_ms, get_notifier(), logpath_));
}

#undef IPCLIENT_REPORT

// These are not reported to the monitor; the result is 0, or -1 with errno, exactly as IO returns
// it.
int IPClient::get_nonblocking(bool* nonblockingp) {
  return IO::get_nonblocking(fd_, nonblockingp, logpath_);
}
int IPClient::set_nonblocking(bool nonblocking) {
  return IO::set_nonblocking(fd_, nonblocking, logpath_);
}

}  // namespace nubix
