// A listening Unix-domain stream socket at a path in the file system.
// listen() refuses a path held by anything but a socket, and one that a
// live process still answers on; a socket left behind by a process that
// died is removed and bound afresh. The file gets mode 0600 before the
// socket listens, so nobody else can connect in between. accept() waits
// for the next connection, within a time limit and woken through the
// notifier, and hands over its descriptor.
//
// The listener owns its descriptor, its notifier and the socket file: it
// removes the file when destroyed, but only while the path still names
// the file it bound (checked by device and inode), never one that another
// process put there since. Each accepted descriptor belongs to the caller.
// One thread accepts at a time; any other thread may end a waiting
// accept() through interrupt_from_io() (it returns IOINTR).
#ifndef NUBIX_IO_UNIXLISTENER_H
#define NUBIX_IO_UNIXLISTENER_H

#include <sys/types.h>

#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/io/IOHandlerBase.h"

namespace nubix {

class UnixListener : public IOHandlerBase, public Logger {
 public:
  static constexpr int DEFAULT_BACKLOG = 16;

  // intr (may be null) passes to the object; without one, accept() can
  // only be ended by its time limit.
  explicit UnixListener(const char* logpath, Notifier* intr = nullptr);
  ~UnixListener() override;

  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Binds path and listens (once per object). 0, or -1 with an error line
  // naming the path (errno set when a system call failed).
  int listen(const char* path, int backlog = DEFAULT_BACKLOG);

  // Waits up to timeout_ms (negative: no limit, 0: only what is pending)
  // for a connection. On success *fd is the new close-on-exec descriptor
  // (non-blocking if asked) and the result is 0; otherwise *fd is untouched
  // and the result is IOTIMEOUT, IOINTR, or IOERROR with errno set.
  int accept(int* fd, int timeout_ms = -1, bool nonblocking = false);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;  // the bound socket file, empty before listen()
  dev_t dev_;
  ino_t ino_;
};

}  // namespace nubix

#endif  // NUBIX_IO_UNIXLISTENER_H
