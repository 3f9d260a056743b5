// An IOClient over an open file descriptor. It does not own the descriptor
// (destroying it leaves the descriptor open) but owns the interrupt
// notifier it is given. One thread uses it at a time; another may wake a
// blocked call through the notifier.
#ifndef NUBIX_IO_FDIOCLIENT_H
#define NUBIX_IO_FDIOCLIENT_H

#include "nubix/debug/Logger.h"
#include "nubix/io/IOClient.h"

namespace nubix {

class FdIOClient : public IOClient, public Logger {
 public:
  // intr (may be null) passes to the object.
  FdIOClient(int fd, Notifier* intr = nullptr, const char* logpath = "/nubix/io/fdio");

  int read(char* bp, size_t len) override;
  int write(const char* bp, size_t len) override;
  int readv(const struct iovec* iov, int iovcnt) override;
  int writev(const struct iovec* iov, int iovcnt) override;

  int readall(char* bp, size_t len) override;
  int writeall(const char* bp, size_t len) override;
  int readvall(const struct iovec* iov, int iovcnt) override;
  int writevall(const struct iovec* iov, int iovcnt) override;

  int timeout_read(char* bp, size_t len, int timeout_ms) override;
  int timeout_readv(const struct iovec* iov, int iovcnt, int timeout_ms) override;
  int timeout_readall(char* bp, size_t len, int timeout_ms) override;
  int timeout_readvall(const struct iovec* iov, int iovcnt, int timeout_ms) override;
  int timeout_write(const char* bp, size_t len, int timeout_ms) override;
  int timeout_writev(const struct iovec* iov, int iovcnt, int timeout_ms) override;
  int timeout_writeall(const char* bp, size_t len, int timeout_ms) override;
  int timeout_writevall(const struct iovec* iov, int iovcnt, int timeout_ms) override;

  int get_nonblocking(bool* nonblockingp) override;
  int set_nonblocking(bool nonblocking) override;

  // fsync() of the descriptor. Returns 0, or -1 with errno set after logging
  // the failure under the client's log path.
  int sync();
  // The size of the file open on the descriptor (fstat(2)): the size, or -1
  // with errno set. Virtual so that a test client can stand in for a file.
  virtual off_t file_size();

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }

 protected:
  int fd_;
};

}  // namespace nubix

#endif  // NUBIX_IO_FDIOCLIENT_H
