// The system-call layer under every I/O client: reads and writes of one
// buffer or a vector of buffers in one-call, "all" and timed forms, the send
// and receive families, a single-descriptor poll, non-blocking mode and the
// file operations the clients need.
//
// Waiting. A call that has an interrupt notifier (intr) or a time limit
// waits with poll() on the descriptor and on intr->read_fd() together, so a
// notify() from another thread ends the call with IOINTR (and consumes the
// notification). Time limits are measured on the monotonic clock and cover
// the whole call, every partial transfer of an "all" form included; a
// negative timeout_ms means no limit. EINTR from signals is retried. A call
// with neither notifier nor limit goes straight to the system call; on a
// non-blocking descriptor its one-call forms then report IOAGAIN.
//
// Results. A byte count (0 at end of stream for reads), or a negative
// IOTimeoutReturn_t code with errno set for IOERROR. The "all" forms return
// the full length once everything moved; at end of stream a read "all" form
// returns the bytes it got before (so anything short of the length is
// failure), and an error, time-out or interruption part-way returns the code.
//
// Every helper takes the caller's log path (null: no logging) and logs under
// it. All of them may be called from any thread; a descriptor should be
// used by one thread at a time.
#ifndef NUBIX_IO_IO_H
#define NUBIX_IO_IO_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace nubix {

class Notifier;

// Result codes shared by every I/O operation.
typedef enum {
  IOEOF = 0,          // end of stream: a read found no more data
  IOERROR = -1,       // the operation failed; errno tells why
  IOTIMEOUT = -2,     // the time limit ran out
  IOINTR = -3,        // woken through the interrupt notifier
  IOAGAIN = -4,       // the operation would block
  IORATELIMIT = -5,   // a rate limiter refused the send
} IOTimeoutReturn_t;

class IO {
 public:
  // Operation kinds reported to an IOMonitor.
  typedef enum {
    READV = 1,
    RECV = 2,
    RECVFROM = 3,
    RECVMSG = 4,
    WRITEV = 5,
    SEND = 6,
    SENDTO = 7,
    SENDMSG = 8,
    CONNECT = 9,
    ACCEPT = 10,
  } IO_Op_t;

  typedef enum {
    MMAP_RO = 0,
    MMAP_RW = 1,
  } IO_Mmap_t;

  // The text of a result code ("IOTIMEOUT", ...), or "bytes" for a count.
  static const char* ioerr2str(int err);

  // One system call's worth.
  static int read(int fd, char* bp, size_t len, Notifier* intr, const char* log);
  static int readv(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                   const char* log);
  static int write(int fd, const char* bp, size_t len, Notifier* intr, const char* log);
  static int writev(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                    const char* log);

  // The whole length.
  static int readall(int fd, char* bp, size_t len, Notifier* intr, const char* log);
  static int readvall(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                      const char* log);
  static int writeall(int fd, const char* bp, size_t len, Notifier* intr, const char* log);
  static int writevall(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                       const char* log);

  // As above, or IOTIMEOUT once timeout_ms milliseconds have passed.
  static int timeout_read(int fd, char* bp, size_t len, int timeout_ms, Notifier* intr,
                          const char* log);
  static int timeout_readv(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                           Notifier* intr, const char* log);
  static int timeout_readall(int fd, char* bp, size_t len, int timeout_ms, Notifier* intr,
                             const char* log);
  static int timeout_readvall(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                              Notifier* intr, const char* log);
  static int timeout_write(int fd, const char* bp, size_t len, int timeout_ms,
                           Notifier* intr, const char* log);
  static int timeout_writev(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                            Notifier* intr, const char* log);
  static int timeout_writeall(int fd, const char* bp, size_t len, int timeout_ms,
                              Notifier* intr, const char* log);
  static int timeout_writevall(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                               Notifier* intr, const char* log);

  // Socket families: one system call's worth, waiting as described above.
  static int recv(int fd, char* bp, size_t len, int flags, Notifier* intr, const char* log);
  static int recvfrom(int fd, char* bp, size_t len, int flags, struct sockaddr* from,
                      socklen_t* fromlen, Notifier* intr, const char* log);
  static int recvmsg(int fd, struct msghdr* msg, int flags, Notifier* intr, const char* log);
  static int send(int fd, const char* bp, size_t len, int flags, Notifier* intr,
                  const char* log);
  static int sendto(int fd, const char* bp, size_t len, int flags, const struct sockaddr* to,
                    socklen_t tolen, Notifier* intr, const char* log);
  static int sendmsg(int fd, const struct msghdr* msg, int flags, Notifier* intr,
                     const char* log);

  // Waits until fd has one of events (or an error/hang-up): a positive
  // result with *revents set (revents may be null), IOTIMEOUT, IOINTR, or
  // IOERROR with errno set.
  static int poll_single(int fd, short events, short* revents, int timeout_ms,
                         Notifier* intr, const char* log);

  // 0 on success; -1 with errno set.
  static int get_nonblocking(int fd, bool* nonblockingp, const char* log);
  static int set_nonblocking(int fd, bool nonblocking, const char* log);

  // The new descriptor, or -1 with the error number also stored in *errnop
  // (when errnop is not null).
  static int open(const char* path, int flags, int* errnop, const char* log);
  static int open(const char* path, int flags, mode_t mode, int* errnop, const char* log);
  // filename only names the file in log lines (may be null).
  static int close(int fd, const char* log, const char* filename = nullptr);
  static int unlink(const char* path, const char* log);
  static int truncate(int fd, off_t length, const char* log);
  static int stat(const char* path, struct stat* buf, const char* log);
  static int lstat(const char* path, struct stat* buf, const char* log);
  // The new offset, or -1. Offsets past INT_MAX do not fit the result and
  // fail with EOVERFLOW after the seek was made.
  static int lseek(int fd, off_t offset, int whence, const char* log);
  // Creates a unique file from the template (ending in "XXXXXX"), which
  // receives the name in place; the descriptor or -1.
  static int mkstemp(char* temp, const char* log);
};

}  // namespace nubix

#endif  // NUBIX_IO_IO_H
