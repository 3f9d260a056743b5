/*
 * Implements IPListener. listen() gets a bound socket from IPSocket::bind(), makes it
 * close-on-exec and non-blocking, listens, and reads back the bound address. accept() alternates a
 * non-blocking accept4() with a poll on the listening socket until a connection arrives, the
 * deadline passes or the notifier fires. now_ms() supplies the monotonic milliseconds the deadline
 * is measured in.
 */
#include "nubix/io/IPListener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "nubix/io/NetUtils.h"

namespace nubix {

namespace {

// Wall-clock changes do not move this value; for example, 5 s and 250000000 ns give 5250.
long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Initializes the virtual base directly, so intr is the notifier that accept() polls with.
IPListener::IPListener(const char* logbase, Notifier* intr)
    : IOHandlerBase(intr), IPSocket(SOCK_STREAM, logbase), logbase_(logbase) {}

IPListener::~IPListener() {}

int IPListener::listen(in_addr_t addr, u_int16_t port, int backlog) {
  ASSERTF(state_ == INIT || state_ == FINI, "listen() on a socket in state %s",
          statetoa(state_));
  if (bind(addr, port) != 0) return -1;
  // accept() waits in poll(); a connection that vanishes between the poll
  // and the accept must not leave it blocked.
  // Not handed to programs the process starts; nor is any accepted socket.
  if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0 || IO::set_nonblocking(fd_, true, logpath_) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      get_local() != 0) {
    // errno is saved because logging may change it. On this path the descriptor stays open and the
    // state is unchanged.
    int err = errno;
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "error listening on %s:%d: %s", Intoa(addr).buf(), port, strerror(err));
    }
    errno = err;
    return -1;
  }
  set_state(LISTENING);
  // When port was 0, local_port_ now holds the port the kernel chose.
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "listening on %s:%d backlog %d", Intoa(local_addr_).buf(), local_port_,
         backlog);
  }
  return 0;
}

int IPListener::accept(IPClient** client, int timeout_ms, Notifier* client_intr) {
  // Holding client_intr here deletes it on every failing return; release() hands it to the new
  // client only on success.
  std::unique_ptr<Notifier> intr(client_intr);
  ASSERTF(state_ == LISTENING, "accept() on a socket in state %s", statetoa(state_));
  const long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    // accept4() is tried before any wait, so a timeout of 0 still takes a pending connection.
    // Without SOCK_NONBLOCK the client descriptor is blocking even though the listener is not.
    int fd = ::accept4(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      IOHandlerBase::monitor(IO::ACCEPT, nullptr);
      *client = new IPClient(SOCK_STREAM, fd, sin.sin_addr.s_addr, ntohs(sin.sin_port),
                             logbase_.c_str(), intr.release());
      if (log_enabled(LOG_DEBUG)) {
        logf(LOG_DEBUG, "accepted %d from %s:%d", fd, Intoa(sin.sin_addr.s_addr).buf(),
             ntohs(sin.sin_port));
      }
      return 0;
    }
    int err = errno;
    // These end one attempt but not the wait: a signal arrived, or the connection vanished before
    // it was taken.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "error accepting on %s:%d: %s", Intoa(local_addr_).buf(), local_port_,
             strerror(err));
      }
      errno = err;
      return IOERROR;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      // For example, with timeout_ms 1000 started at 5000 ms and now at 5400, poll waits 600 ms.
      // Once the deadline has passed it waits 0, checking only once.
      long left = deadline - now_ms();
      if (left < 0) left = 0;
      wait_ms = static_cast<int>(left);
    }
    short revents = 0;
    int ret = IO::poll_single(fd_, POLLIN, &revents, wait_ms, get_notifier(), logpath_);
    // Negative results such as IOTIMEOUT, IOINTR and IOERROR pass through unchanged. A ready
    // result loops back to accept4(), which may find nothing again and then poll for the remaining
    // time.
    if (ret < 0) return ret;
    if (ret == 0) return IOTIMEOUT;
  }
}

}  // namespace nubix
