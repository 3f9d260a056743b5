// An IPSocket that is also an IOClient, so code written against the byte
// stream interface can use a socket. The socket and the client share one
// IOHandlerBase (notifier and monitor). Every read and write is reported to
// the monitor afterwards as IO::READV or IO::WRITEV with a null info,
// whatever its result. Owns the socket and the notifier. One thread at a
// time; another may wake a blocked call through the notifier.
#ifndef NUBIX_IO_IPCLIENT_H
#define NUBIX_IO_IPCLIENT_H

#include "nubix/io/IOClient.h"
#include "nubix/io/IPSocket.h"

namespace nubix {

class IPClient : public IPSocket, public IOClient {
 public:
  // intr (may be null) passes to the object.
  IPClient(int socktype, const char* logbase, Notifier* intr = nullptr);
  // Adopts a connected descriptor (an accepted connection).
  IPClient(int socktype, int sock, in_addr_t remote_addr, u_int16_t remote_port,
           const char* logbase, Notifier* intr = nullptr);
  virtual ~IPClient();

  IPClient(const IPClient&) = delete;
  IPClient& operator=(const IPClient&) = delete;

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

 private:
  int read_done(int ret) {
    IOHandlerBase::monitor(IO::READV, nullptr);
    return ret;
  }
  int write_done(int ret) {
    IOHandlerBase::monitor(IO::WRITEV, nullptr);
    return ret;
  }
};

}  // namespace nubix

#endif  // NUBIX_IO_IPCLIENT_H
