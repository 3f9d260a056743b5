/*
 * Implements IO's system-call wrappers: descriptor reads and writes in one-call, "all" and timed
 * forms, socket send and receive, single-descriptor polling, flag changes and file calls, each
 * logging under an optional log path. The read and write forms go through rw1() (one buffer) into
 * rw(). rw() copies the iovec array into an IovCursor, calls transfer() for each attempt and calls
 * wait_fd() whenever the descriptor must be waited for. It keeps one Deadline and one probed
 * kind_t for the whole call. Results are byte counts or negative IO codes (IOERROR with errno,
 * IOTIMEOUT, IOINTR, IOAGAIN).
 */
#include "nubix/io/IO.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/io/Deadline.h"
#include "nubix/io/Notifier.h"

namespace nubix {

namespace {

// Debug lines need a log path: a null log silences them without asking the logger.
bool debug_on(const char* log) { return log != nullptr && log_enabled(LOG_DEBUG, log); }

// Waits for events on fd, or for intr. Returns 1 when fd is ready, IOINTR
// (notification consumed), IOTIMEOUT, or IOERROR.
int wait_fd(int fd, short events, short* revents, const Deadline& dl, Notifier* intr,
            const char* log) {
  if (fd < 0) {  // poll() would ignore it and wait for nothing
    errno = EBADF;
    return IOERROR;
  }
  // Slot 1 holds the notifier's read end only when there is a notifier, so nfds is 1 or 2 and
  // poll() never sees an unfilled slot.
  struct pollfd pfd[2];
  pfd[0].fd = fd;
  pfd[0].events = events;
  pfd[0].revents = 0;
  int nfds = 1;
  if (intr != nullptr) {
    pfd[1].fd = intr->read_fd();
    pfd[1].events = POLLIN;
    pfd[1].revents = 0;
    nfds = 2;
  }
  for (;;) {
    // dl.remaining() is recomputed on every pass, so a poll restarted after EINTR waits only for
    // what is left of the call's limit. For example, a 500 ms limit interrupted at 200 ms polls
    // again for about 300 ms; an unlimited Deadline gives -1 and waits indefinitely.
    int r = ::poll(pfd, nfds, dl.remaining());
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (log != nullptr && log_enabled(LOG_ERR, log)) {
        logf(log, LOG_ERR, "error in poll on fd %d: %s", fd, strerror(err));
      }
      errno = err;
      return IOERROR;
    }
    if (r == 0) {
      if (debug_on(log)) logf(log, LOG_DEBUG, "poll on fd %d timed out", fd);
      return IOTIMEOUT;
    }
    // The notifier is checked before the descriptor, so a pending interrupt wins even when fd is
    // ready too. clear() consumes it, so the next wait is not woken by the same notification.
    if (nfds == 2 && pfd[1].revents != 0) {
      intr->clear();
      if (debug_on(log)) logf(log, LOG_DEBUG, "poll on fd %d interrupted", fd);
      return IOINTR;
    }
    // POLLNVAL means fd is not open. Other flags such as POLLERR or POLLHUP count as ready, and
    // the transfer that follows reports the error or the end of stream.
    if (pfd[0].revents & POLLNVAL) {
      errno = EBADF;
      return IOERROR;
    }
    if (revents != nullptr) *revents = pfd[0].revents;
    return 1;
  }
}

// A private copy of an iovec array that "all" forms advance through.
class IovCursor {
 public:
  // The caller's array is copied because advance() rewrites iov_base and iov_len. Up to kSmall
  // entries live in small_, more in big_. total_ sums every length, including empty entries, and a
  // negative iovcnt counts as 0.
  IovCursor(const struct iovec* iov, int iovcnt) : total_(0) {
    if (iovcnt < 0) iovcnt = 0;
    struct iovec* dst = iovcnt <= kSmall ? small_ : (big_.resize(iovcnt), big_.data());
    for (int i = 0; i < iovcnt; ++i) {
      dst[i] = iov[i];
      total_ += iov[i].iov_len;
    }
    cur_ = dst;
    cnt_ = iovcnt;
    skip_empty();
  }
  IovCursor(const IovCursor&) = delete;
  IovCursor& operator=(const IovCursor&) = delete;

  size_t total() const { return total_; }
  bool done() const { return cnt_ == 0; }
  struct iovec* iov() { return cur_; }
  // At most IOV_MAX entries go to one readv() or writev() call, which would fail with more; an
  // "all" form reaches the remaining entries on later passes.
  int cnt() const { return cnt_ > IOV_MAX ? IOV_MAX : cnt_; }

  // Example: lengths {4, 6} advanced by 7. The first entry is used up (n becomes 3), then the
  // second entry starts 3 bytes in with 3 bytes left.
  void advance(size_t n) {
    while (n > 0 && cnt_ > 0) {
      if (n < cur_->iov_len) {
        cur_->iov_base = static_cast<char*>(cur_->iov_base) + n;
        cur_->iov_len -= n;
        return;
      }
      n -= cur_->iov_len;
      ++cur_;
      --cnt_;
    }
    skip_empty();
  }

 private:
  // Dropping zero-length entries makes done() mean that no bytes are left to move, both at
  // construction and after each advance().
  void skip_empty() {
    while (cnt_ > 0 && cur_->iov_len == 0) {
      ++cur_;
      --cnt_;
    }
  }

  static const int kSmall = 16;
  struct iovec small_[kSmall];
  std::vector<struct iovec> big_;
  struct iovec* cur_;
  int cnt_;
  size_t total_;
};

enum dir_t { DIR_READ, DIR_WRITE };

// What a waiting call knows about its descriptor.
enum kind_t {
  KIND_UNKNOWN,     // not probed yet
  KIND_SOCKET,      // transfers can be made with MSG_DONTWAIT
  KIND_NONBLOCK,    // another kind of descriptor in non-blocking mode
  KIND_BLOCKING,    // another kind in blocking mode: transfer only after poll
};

// One transfer attempt on fd. With waiting false it is the plain system
// call. With waiting true the attempt must not block for long: sockets are
// read and written with MSG_DONTWAIT (so they are tried before polling), and
// other descriptors are only touched after poll() reported them ready, writes
// in blocking mode cut to PIPE_BUF, the amount a pipe that polled writable
// takes without blocking. A descriptor that must be polled first reports
// EAGAIN.
ssize_t transfer(int fd, dir_t dir, struct iovec* iov, int cnt, bool waiting, bool polled,
                 kind_t* kind) {
  // Without waiting, the call blocks or not as the descriptor's own mode decides; one buffer uses
  // read() or write(), several use readv() or writev().
  if (!waiting) {
    if (dir == DIR_READ) return cnt == 1 ? ::read(fd, iov[0].iov_base, iov[0].iov_len)
                                         : ::readv(fd, iov, cnt);
    return cnt == 1 ? ::write(fd, iov[0].iov_base, iov[0].iov_len) : ::writev(fd, iov, cnt);
  }
  // The first waiting attempt probes the descriptor. A socket answers recvmsg() or sendmsg() with
  // data or with an error other than ENOTSOCK, and is kept as KIND_SOCKET; MSG_NOSIGNAL turns a
  // write to a closed peer into EPIPE instead of SIGPIPE. Any other descriptor is sorted once by
  // O_NONBLOCK, and a failing fcntl() counts as blocking.
  if (*kind == KIND_UNKNOWN || *kind == KIND_SOCKET) {
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t cc = dir == DIR_READ ? ::recvmsg(fd, &msg, MSG_DONTWAIT)
                                 : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (cc >= 0 || errno != ENOTSOCK) {
      *kind = KIND_SOCKET;
      return cc;
    }
    int fl = ::fcntl(fd, F_GETFL);
    *kind = (fl >= 0 && (fl & O_NONBLOCK) != 0) ? KIND_NONBLOCK : KIND_BLOCKING;
  }
  // A non-socket is only touched after poll() has reported it ready since the last attempt; EAGAIN
  // sends rw() to wait_fd(), after which rw() sets polled.
  if (!polled) {
    errno = EAGAIN;  // poll first
    return -1;
  }
  if (dir == DIR_READ) {
    return cnt == 1 ? ::read(fd, iov[0].iov_base, iov[0].iov_len) : ::readv(fd, iov, cnt);
  }
  // A blocking descriptor that polled writable may still block on a large write, so at most
  // PIPE_BUF bytes over at most 64 non-empty entries go out. With a PIPE_BUF of 4096, as on Linux,
  // and entries of 3000 and 3000 bytes, cut holds 3000 and 1096; an "all" form sends the rest on a
  // later pass.
  if (*kind == KIND_BLOCKING) {
    struct iovec cut[64];
    int n = 0;
    size_t left = PIPE_BUF;
    for (int i = 0; i < cnt && n < 64 && left > 0; ++i) {
      if (iov[i].iov_len == 0) continue;
      cut[n].iov_base = iov[i].iov_base;
      cut[n].iov_len = iov[i].iov_len < left ? iov[i].iov_len : left;
      left -= cut[n].iov_len;
      ++n;
    }
    return ::writev(fd, cut, n);
  }
  return cnt == 1 ? ::write(fd, iov[0].iov_base, iov[0].iov_len) : ::writev(fd, iov, cnt);
}

// The engine behind the read and write forms. A call that waits (it has a
// notifier or a time limit) tries a socket first and polls only when the
// socket has nothing to give or no room, so a busy stream costs no extra
// system calls; other descriptors are polled before every transfer.
int rw(const char* name, int fd, const struct iovec* iov, int iovcnt, dir_t dir, bool all,
       int timeout_ms, bool timed, Notifier* intr, const char* log) {
  // want must fit in int because the byte count is the result, so a request for more than INT_MAX
  // bytes fails with EINVAL before any transfer.
  IovCursor cur(iov, iovcnt);
  const size_t want = cur.total();
  if (want > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return IOERROR;
  }
  // One Deadline covers the whole call; an untimed call gets -1 and so waits without limit.
  // waiting selects transfer()'s non-blocking path whenever a notifier must be able to interrupt
  // the call or a limit must hold.
  const Deadline dl(timed ? timeout_ms : -1);
  const bool waiting = timed || intr != nullptr;
  const short events = dir == DIR_READ ? POLLIN : POLLOUT;
  kind_t kind = KIND_UNKNOWN;
  bool polled = false;  // poll() reported the descriptor ready since the last transfer
  size_t done = 0;
  int ret;

  // An "all" call with nothing to move returns 0 without touching fd.
  if (all && cur.done()) return 0;
  for (;;) {
    ssize_t cc = transfer(fd, dir, cur.iov(), cur.cnt(), waiting, polled, &kind);
    // A ready report is used up by one attempt, so a non-socket is polled again before its next
    // transfer.
    polled = false;
    if (cc < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A plain one-call form on a non-blocking descriptor reports IOAGAIN instead of waiting.
        if (!waiting && !all) {
          ret = IOAGAIN;
          break;
        }
        // Waiting forms, and "all" forms on a non-blocking descriptor, wait
        // for it (only the waiting forms can be interrupted).
        int r = wait_fd(fd, events, nullptr, dl, intr, log);
        // A negative code from wait_fd() (IOTIMEOUT, IOINTR or IOERROR) ends the call, and the
        // bytes already moved are not part of the result.
        if (r < 0) {
          ret = r;
          break;
        }
        polled = true;
        continue;
      }
      int err = errno;
      if (debug_on(log)) {
        logf(log, LOG_DEBUG, "%s fd %d: error after %zu/%zu bytes: %s", name, fd, done, want,
             strerror(err));
      }
      errno = err;
      ret = IOERROR;
      break;
    }
    if (cc == 0 && dir == DIR_READ && !cur.done()) {
      // End of stream: what arrived before is the result.
      ret = static_cast<int>(done);
      if (debug_on(log)) {
        logf(log, LOG_DEBUG, "%s fd %d: eof after %zu/%zu bytes", name, fd, done, want);
      }
      return ret;
    }
    if (cc == 0 && dir == DIR_WRITE && !cur.done()) {
      // A write that moves nothing would make an "all" form spin.
      errno = EIO;
      ret = IOERROR;
      break;
    }
    // Partial transfers add up: a readall of 10 bytes that receives 4 and then 6 advances the
    // cursor twice and returns 10 once done() is true. A one-call form returns after its first
    // transfer.
    done += static_cast<size_t>(cc);
    cur.advance(static_cast<size_t>(cc));
    if (!all || cur.done()) {
      ret = static_cast<int>(done);
      break;
    }
    if (timed && dl.remaining() == 0) {
      // The limit covers the whole call, even while bytes keep moving.
      ret = IOTIMEOUT;
      break;
    }
  }
  // Byte counts and the named codes IOAGAIN, IOTIMEOUT and IOINTR are logged here together with
  // the progress made; IOERROR is left out.
  if (debug_on(log)) {
    if (ret >= 0) {
      logf(log, LOG_DEBUG, "%s fd %d: %d/%zu bytes", name, fd, ret, want);
    } else if (ret != IOERROR) {
      logf(log, LOG_DEBUG, "%s fd %d: %s after %zu/%zu bytes", name, fd, IO::ioerr2str(ret),
           done, want);
    }
  }
  return ret;
}

// Wraps one buffer into a single iovec for rw().
int rw1(const char* name, int fd, char* bp, size_t len, dir_t dir, bool all, int timeout_ms,
        bool timed, Notifier* intr, const char* log) {
  struct iovec iov;
  iov.iov_base = bp;
  iov.iov_len = len;
  if (len == 0 && !all) {
    // A zero-length one-call transfer still goes to the descriptor.
    ssize_t cc;
    // EINTR is retried. The result is 0 or IOERROR, never a byte count, so an error such as a bad
    // descriptor still shows for an empty transfer.
    do {
      cc = dir == DIR_READ ? ::read(fd, bp, 0) : ::write(fd, bp, 0);
    } while (cc < 0 && errno == EINTR);
    return cc < 0 ? IOERROR : 0;
  }
  return rw(name, fd, &iov, 1, dir, all, timeout_ms, timed, intr, log);
}

// The send / receive families: one call; with a notifier it is made with
// MSG_DONTWAIT and, when the socket has nothing to give or no room, waited
// for on the socket and the notifier together.
template <typename Op>
int sockop(int fd, short events, Notifier* intr, const char* log, const char* name, Op op) {
  // Socket calls take no time limit, so only the notifier or an error ends a wait.
  const Deadline dl(-1);
  for (;;) {
    // Without a notifier the call blocks or not as the socket and the caller's flags decide, and
    // EAGAIN comes back as IOAGAIN. With a notifier, MSG_DONTWAIT is added, so the call never
    // blocks where the notifier cannot wake it.
    ssize_t cc = op(intr != nullptr ? MSG_DONTWAIT : 0);
    if (cc >= 0) {
      if (debug_on(log)) logf(log, LOG_DEBUG, "%s fd %d: %zd bytes", name, fd, cc);
      return static_cast<int>(cc);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (intr == nullptr) return IOAGAIN;
      int r = wait_fd(fd, events, nullptr, dl, intr, log);
      if (r < 0) return r;
      // Once wait_fd() reports the socket ready, the call is made again; another EAGAIN simply
      // leads to another wait.
      continue;
    }
    int err = errno;
    if (debug_on(log)) logf(log, LOG_DEBUG, "%s fd %d: %s", name, fd, strerror(err));
    errno = err;
    return IOERROR;
  }
}

}  // namespace

// A value that matches none of the named codes gives "bytes" when it is positive and "unknown"
// otherwise.
const char* IO::ioerr2str(int err) {
  switch (err) {
    case IOEOF: return "IOEOF";
    case IOERROR: return "IOERROR";
    case IOTIMEOUT: return "IOTIMEOUT";
    case IOINTR: return "IOINTR";
    case IOAGAIN: return "IOAGAIN";
    case IORATELIMIT: return "IORATELIMIT";
    default: return err > 0 ? "bytes" : "unknown";
  }
}

// Each public form fixes the engine's flags: "all" for the "all" forms, and timed with timeout_ms
// for the timeout_ forms (-1 and false otherwise). The name appears only in log lines. const is
// cast away from write buffers only because an iovec holds a non-const pointer.
int IO::read(int fd, char* bp, size_t len, Notifier* intr, const char* log) {
  return rw1("read", fd, bp, len, DIR_READ, false, -1, false, intr, log);
}
int IO::readv(int fd, const struct iovec* iov, int iovcnt, Notifier* intr, const char* log) {
  return rw("readv", fd, iov, iovcnt, DIR_READ, false, -1, false, intr, log);
}
int IO::write(int fd, const char* bp, size_t len, Notifier* intr, const char* log) {
  return rw1("write", fd, const_cast<char*>(bp), len, DIR_WRITE, false, -1, false, intr, log);
}
int IO::writev(int fd, const struct iovec* iov, int iovcnt, Notifier* intr, const char* log) {
  return rw("writev", fd, iov, iovcnt, DIR_WRITE, false, -1, false, intr, log);
}
int IO::readall(int fd, char* bp, size_t len, Notifier* intr, const char* log) {
  return rw1("readall", fd, bp, len, DIR_READ, true, -1, false, intr, log);
}
int IO::readvall(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                 const char* log) {
  return rw("readvall", fd, iov, iovcnt, DIR_READ, true, -1, false, intr, log);
}
int IO::writeall(int fd, const char* bp, size_t len, Notifier* intr, const char* log) {
  return rw1("writeall", fd, const_cast<char*>(bp), len, DIR_WRITE, true, -1, false, intr, log);
}
int IO::writevall(int fd, const struct iovec* iov, int iovcnt, Notifier* intr,
                  const char* log) {
  return rw("writevall", fd, iov, iovcnt, DIR_WRITE, true, -1, false, intr, log);
}

// A negative timeout_ms makes a Deadline without limit; the call still takes the waiting path.
int IO::timeout_read(int fd, char* bp, size_t len, int timeout_ms, Notifier* intr,
                     const char* log) {
  return rw1("timeout_read", fd, bp, len, DIR_READ, false, timeout_ms, true, intr, log);
}
int IO::timeout_readv(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                      Notifier* intr, const char* log) {
  return rw("timeout_readv", fd, iov, iovcnt, DIR_READ, false, timeout_ms, true, intr, log);
}
int IO::timeout_readall(int fd, char* bp, size_t len, int timeout_ms, Notifier* intr,
                        const char* log) {
  return rw1("timeout_readall", fd, bp, len, DIR_READ, true, timeout_ms, true, intr, log);
}
int IO::timeout_readvall(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                         Notifier* intr, const char* log) {
  return rw("timeout_readvall", fd, iov, iovcnt, DIR_READ, true, timeout_ms, true, intr, log);
}
int IO::timeout_write(int fd, const char* bp, size_t len, int timeout_ms, Notifier* intr,
                      const char* log) {
  return rw1("timeout_write", fd, const_cast<char*>(bp), len, DIR_WRITE, false, timeout_ms, true,
             intr, log);
}
int IO::timeout_writev(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                       Notifier* intr, const char* log) {
  return rw("timeout_writev", fd, iov, iovcnt, DIR_WRITE, false, timeout_ms, true, intr, log);
}
int IO::timeout_writeall(int fd, const char* bp, size_t len, int timeout_ms, Notifier* intr,
                         const char* log) {
  return rw1("timeout_writeall", fd, const_cast<char*>(bp), len, DIR_WRITE, true, timeout_ms,
             true, intr, log);
}
int IO::timeout_writevall(int fd, const struct iovec* iov, int iovcnt, int timeout_ms,
                          Notifier* intr, const char* log) {
  return rw("timeout_writevall", fd, iov, iovcnt, DIR_WRITE, true, timeout_ms, true, intr, log);
}

// The lambdas capture the arguments by reference and add only the flag chosen by sockop() to the
// caller's own flags.
int IO::recv(int fd, char* bp, size_t len, int flags, Notifier* intr, const char* log) {
  return sockop(fd, POLLIN, intr, log, "recv",
                [&](int extra) { return ::recv(fd, bp, len, flags | extra); });
}

int IO::recvfrom(int fd, char* bp, size_t len, int flags, struct sockaddr* from,
                 socklen_t* fromlen, Notifier* intr, const char* log) {
  return sockop(fd, POLLIN, intr, log, "recvfrom", [&](int extra) {
    return ::recvfrom(fd, bp, len, flags | extra, from, fromlen);
  });
}

int IO::recvmsg(int fd, struct msghdr* msg, int flags, Notifier* intr, const char* log) {
  return sockop(fd, POLLIN, intr, log, "recvmsg",
                [&](int extra) { return ::recvmsg(fd, msg, flags | extra); });
}

int IO::send(int fd, const char* bp, size_t len, int flags, Notifier* intr, const char* log) {
  return sockop(fd, POLLOUT, intr, log, "send",
                [&](int extra) { return ::send(fd, bp, len, flags | extra); });
}

int IO::sendto(int fd, const char* bp, size_t len, int flags, const struct sockaddr* to,
               socklen_t tolen, Notifier* intr, const char* log) {
  return sockop(fd, POLLOUT, intr, log, "sendto", [&](int extra) {
    return ::sendto(fd, bp, len, flags | extra, to, tolen);
  });
}

int IO::sendmsg(int fd, const struct msghdr* msg, int flags, Notifier* intr,
                const char* log) {
  return sockop(fd, POLLOUT, intr, log, "sendmsg",
                [&](int extra) { return ::sendmsg(fd, msg, flags | extra); });
}

// revents is written only when fd is ready. A negative timeout waits without limit, and a timeout
// of 0 polls once.
int IO::poll_single(int fd, short events, short* revents, int timeout_ms, Notifier* intr,
                    const char* log) {
  const Deadline dl(timeout_ms);
  short r = 0;
  int ret = wait_fd(fd, events, &r, dl, intr, log);
  if (ret > 0 && revents != nullptr) *revents = r;
  return ret;
}

// On failure *nonblockingp is left untouched.
int IO::get_nonblocking(int fd, bool* nonblockingp, const char* log) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) {
    int err = errno;
    if (log != nullptr && log_enabled(LOG_ERR, log)) {
      logf(log, LOG_ERR, "error getting flags of fd %d: %s", fd, strerror(err));
    }
    errno = err;
    return -1;
  }
  *nonblockingp = (fl & O_NONBLOCK) != 0;
  return 0;
}

// F_SETFL is skipped when the flag already has the requested value. On failure, errno comes from
// whichever fcntl() call failed.
int IO::set_nonblocking(int fd, bool nonblocking, const char* log) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) {
    int nfl = nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (nfl == fl || ::fcntl(fd, F_SETFL, nfl) == 0) {
      if (debug_on(log)) {
        logf(log, LOG_DEBUG, "fd %d set to %s", fd, nonblocking ? "nonblocking" : "blocking");
      }
      return 0;
    }
  }
  int err = errno;
  if (log != nullptr && log_enabled(LOG_ERR, log)) {
    logf(log, LOG_ERR, "error setting fd %d to %s: %s", fd,
         nonblocking ? "nonblocking" : "blocking", strerror(err));
  }
  errno = err;
  return -1;
}

// Passes a mode of 0; the mode only matters when the flags create a file.
int IO::open(const char* path, int flags, int* errnop, const char* log) {
  return IO::open(path, flags, 0, errnop, log);
}

// EINTR from open() is retried. A failure is logged only at debug level, leaving the reporting to
// the caller through errnop or errno.
int IO::open(const char* path, int flags, mode_t mode, int* errnop, const char* log) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (errnop != nullptr) *errnop = err;
    if (debug_on(log)) logf(log, LOG_DEBUG, "error opening %s: %s", path, strerror(err));
    errno = err;
    return -1;
  }
  if (debug_on(log)) logf(log, LOG_DEBUG, "opened %s: fd %d", path, fd);
  return fd;
}

int IO::close(int fd, const char* log, const char* filename) {
  // Linux releases the descriptor even when close() reports EINTR, so it
  // must not be retried.
  int ret = ::close(fd);
  int err = errno;
  if (ret != 0) {
    if (log != nullptr && log_enabled(LOG_ERR, log)) {
      logf(log, LOG_ERR, "error closing fd %d (%s): %s", fd,
           filename != nullptr ? filename : "", strerror(err));
    }
    errno = err;
    return -1;
  }
  if (debug_on(log)) {
    logf(log, LOG_DEBUG, "closed fd %d (%s)", fd, filename != nullptr ? filename : "");
  }
  return 0;
}

// errno is saved before logging and restored afterwards, so the caller sees the error of unlink()
// itself.
int IO::unlink(const char* path, const char* log) {
  int ret = ::unlink(path);
  int err = errno;
  if (debug_on(log)) {
    if (ret == 0) {
      logf(log, LOG_DEBUG, "unlinked %s", path);
    } else {
      logf(log, LOG_DEBUG, "error unlinking %s: %s", path, strerror(err));
    }
  }
  errno = err;
  return ret == 0 ? 0 : -1;
}

// Works on the open descriptor through ftruncate(), retrying EINTR.
int IO::truncate(int fd, off_t length, const char* log) {
  int ret;
  do {
    ret = ::ftruncate(fd, length);
  } while (ret < 0 && errno == EINTR);
  int err = errno;
  if (debug_on(log)) {
    if (ret == 0) {
      logf(log, LOG_DEBUG, "truncated fd %d to %lld", fd, static_cast<long long>(length));
    } else {
      logf(log, LOG_DEBUG, "error truncating fd %d to %lld: %s", fd,
           static_cast<long long>(length), strerror(err));
    }
  }
  errno = err;
  return ret == 0 ? 0 : -1;
}

// stat() follows symbolic links, while lstat() below reports on the link itself.
int IO::stat(const char* path, struct stat* buf, const char* log) {
  int ret = ::stat(path, buf);
  int err = errno;
  if (ret != 0 && debug_on(log)) logf(log, LOG_DEBUG, "error in stat %s: %s", path, strerror(err));
  errno = err;
  return ret == 0 ? 0 : -1;
}

int IO::lstat(const char* path, struct stat* buf, const char* log) {
  int ret = ::lstat(path, buf);
  int err = errno;
  if (ret != 0 && debug_on(log)) {
    logf(log, LOG_DEBUG, "error in lstat %s: %s", path, strerror(err));
  }
  errno = err;
  return ret == 0 ? 0 : -1;
}

// The offset is returned as an int, so a position beyond INT_MAX fails with EOVERFLOW even though
// the seek itself has taken place.
int IO::lseek(int fd, off_t offset, int whence, const char* log) {
  off_t ret = ::lseek(fd, offset, whence);
  int err = errno;
  if (ret < 0) {
    if (debug_on(log)) {
      logf(log, LOG_DEBUG, "error seeking fd %d to %lld/%d: %s", fd,
           static_cast<long long>(offset), whence, strerror(err));
    }
    errno = err;
    return -1;
  }
  if (ret > INT_MAX) {
    if (log != nullptr && log_enabled(LOG_ERR, log)) {
      logf(log, LOG_ERR, "offset %lld of fd %d does not fit the result",
           static_cast<long long>(ret), fd);
    }
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(ret);
}

// mkostemp() with O_CLOEXEC keeps the descriptor from being inherited across exec. temp must end
// in XXXXXX and is filled in place with the name of the created file.
int IO::mkstemp(char* temp, const char* log) {
  int fd = ::mkostemp(temp, O_CLOEXEC);
  int err = errno;
  if (debug_on(log)) {
    if (fd >= 0) {
      logf(log, LOG_DEBUG, "created temporary file %s: fd %d", temp, fd);
    } else {
      logf(log, LOG_DEBUG, "error creating temporary file %s: %s", temp, strerror(err));
    }
  }
  errno = err;
  return fd < 0 ? -1 : fd;
}

}  // namespace nubix
