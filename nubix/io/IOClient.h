// The byte-stream interface of the library: reads and writes of one buffer
// or a vector of buffers in one-call, "all" and timed forms, plus the
// non-blocking mode. Results follow the IO helpers (nubix/io/IO.h): a byte
// count (0 at end of stream for reads) or a negative IOTimeoutReturn_t.
// The "all" forms succeed only when they return the full length.
//
// IOHandlerBase is a virtual base so that a class that is also a socket
// shares one notifier and one monitor. One thread uses an object at a time;
// another may wake a blocked call through the notifier.
#ifndef NUBIX_IO_IOCLIENT_H
#define NUBIX_IO_IOCLIENT_H

#include <sys/uio.h>

#include <cstddef>

#include "nubix/io/IO.h"
#include "nubix/io/IOHandlerBase.h"

namespace nubix {

class IOClient : public virtual IOHandlerBase {
 public:
  IOClient() {}
  virtual ~IOClient() {}

  virtual int read(char* bp, size_t len) = 0;
  virtual int write(const char* bp, size_t len) = 0;
  virtual int readv(const struct iovec* iov, int iovcnt) = 0;
  virtual int writev(const struct iovec* iov, int iovcnt) = 0;

  virtual int readall(char* bp, size_t len) = 0;
  virtual int writeall(const char* bp, size_t len) = 0;
  virtual int readvall(const struct iovec* iov, int iovcnt) = 0;
  virtual int writevall(const struct iovec* iov, int iovcnt) = 0;

  virtual int timeout_read(char* bp, size_t len, int timeout_ms) = 0;
  virtual int timeout_readv(const struct iovec* iov, int iovcnt, int timeout_ms) = 0;
  virtual int timeout_readall(char* bp, size_t len, int timeout_ms) = 0;
  virtual int timeout_readvall(const struct iovec* iov, int iovcnt, int timeout_ms) = 0;
  virtual int timeout_write(const char* bp, size_t len, int timeout_ms) = 0;
  virtual int timeout_writev(const struct iovec* iov, int iovcnt, int timeout_ms) = 0;
  virtual int timeout_writeall(const char* bp, size_t len, int timeout_ms) = 0;
  virtual int timeout_writevall(const struct iovec* iov, int iovcnt, int timeout_ms) = 0;

  // 0 on success; otherwise non-zero with errno set.
  virtual int get_nonblocking(bool* nonblockingp) = 0;
  virtual int set_nonblocking(bool nonblocking) = 0;
};

}  // namespace nubix

#endif  // NUBIX_IO_IOCLIENT_H
