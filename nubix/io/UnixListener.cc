/*
 * Serves a Unix-domain stream socket at a filesystem path. listen refuses a path held by a
 * non-socket or a live listener, and replaces a stale socket file only when a test connect is
 * refused. It records the file's device and inode, so the destructor unlinks the file only if it
 * is still the one bound here. accept loops over a non-blocking accept4, waiting in poll until the
 * deadline and waking early through the notifier.
 */
#include "nubix/io/UnixListener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"

namespace nubix {

namespace {

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

UnixListener::UnixListener(const char* logpath, Notifier* intr)
    : IOHandlerBase(intr), Logger("UnixListener", "%s", logpath), fd_(-1), dev_(0), ino_(0) {}

// The inode check keeps the destructor from removing a socket file that replaced ours at the same
// path.
UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
  struct stat st;
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

int UnixListener::listen(const char* path, int backlog) {
  ASSERTF(fd_ < 0, "listen() twice on %s", path);
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path exactly as long as sun_path is refused.
  if (strlen(path) >= sizeof(sa.sun_path)) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "socket path too long: %s", path);
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(sa.sun_path, path);

  struct stat st;
  if (::lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "%s exists and is not a socket", path);
      errno = EEXIST;
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "socket(AF_UNIX): %s", strerror(errno));
      return -1;
    }
    int r = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    int err = errno;
    ::close(probe);
    // A successful connect, or any error other than ECONNREFUSED, is taken as a live listener.
    if (r == 0 || err != ECONNREFUSED) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "socket %s is in use by another process", path);
      errno = EADDRINUSE;
      return -1;
    }
    ::unlink(path);  // stale: nobody listens there any more
  }

  // Non-blocking, so that a connection that vanishes between the poll and
  // the accept cannot leave accept() blocked.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "socket(AF_UNIX): %s", strerror(errno));
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "bind %s: %s", path, strerror(err));
    ::close(fd);
    errno = err;
    return -1;
  }
  // Until listen() no one can connect, so the mode is right before anyone
  // could try.
  if (::chmod(path, 0600) != 0 || ::listen(fd, backlog) != 0 || ::lstat(path, &st) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "socket %s: %s", path, strerror(err));
    ::close(fd);
    ::unlink(path);
    errno = err;
    return -1;
  }
  // The dev/ino come from the lstat after listen, identifying the file this bind created.
  fd_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "listening on %s backlog %d", path, backlog);
  return 0;
}

int UnixListener::accept(int* fd, int timeout_ms, bool nonblocking) {
  ASSERTF(fd_ >= 0, "accept() before listen()");
  // With a negative timeout the deadline is never read; wait_ms stays -1, so poll waits without
  // limit.
  const long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, flags);
    if (c >= 0) {
      IOHandlerBase::monitor(IO::ACCEPT, nullptr);
      *fd = c;
      return 0;
    }
    int err = errno;
    // These errors concern a connection that went away before it was accepted, so the loop retries
    // without waiting.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "error accepting on %s: %s", path_.c_str(), strerror(err));
      }
      errno = err;
      return IOERROR;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      long left = deadline - now_ms();
      wait_ms = static_cast<int>(left < 0 ? 0 : left);
    }
    short revents = 0;
    int ret = IO::poll_single(fd_, POLLIN, &revents, wait_ms, get_notifier(), nullptr);
    // Negative poll results, such as IOINTR from the notifier, pass to the caller unchanged.
    if (ret < 0) return ret;
    if (ret == 0) return IOTIMEOUT;
  }
}

}  // namespace nubix
