/*
 * Implements IPSocket, an IPv4 socket that creates its descriptor lazily, applies options from
 * params_, and tracks a connection state through set_state(). bind() and connect() call
 * init_socket() when there is no descriptor; the adopting constructor instead configures the
 * descriptor it is given. shutdown() moves the state toward CLOSED and close() sets FINI, after
 * which bind() or connect() can build a new descriptor. The send, receive and poll methods hand
 * the descriptor and the shared notifier to the IO helpers.
 */
#include "nubix/io/IPSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "nubix/io/IO.h"
#include "nubix/io/NetUtils.h"

namespace nubix {

namespace {

// Zeroing clears sin_zero. addr is taken as already in network order, while port is converted, so
// 8080 is stored as htons(8080).
struct sockaddr_in make_sin(in_addr_t addr, u_int16_t port) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  return sin;
}

}  // namespace

// There is no descriptor yet. logfd_ tells init_socket() to append its number to the log path once
// it exists.
IPSocket::IPSocket(int socktype, const char* logbase)
    : IOHandlerBase(nullptr),
      Logger("IPSocket", "%s", logbase),
      fd_(-1),
      socktype_(socktype),
      state_(INIT),
      logfd_(true),
      local_addr_(INADDR_ANY),
      local_port_(0),
      remote_addr_(INADDR_NONE),
      remote_port_(0) {}

// The descriptor number is already in the log path, so logfd_ is false. The local address stays
// INADDR_NONE until get_local() reads it.
IPSocket::IPSocket(int socktype, int sock, in_addr_t remote_addr, u_int16_t remote_port,
                   const char* logbase)
    : IOHandlerBase(nullptr),
      Logger("IPSocket", "%s/%d", logbase, sock),
      fd_(sock),
      socktype_(socktype),
      state_(ESTABLISHED),
      logfd_(false),
      local_addr_(INADDR_NONE),
      local_port_(0),
      remote_addr_(remote_addr),
      remote_port_(remote_port) {
  configure();
}

IPSocket::~IPSocket() { close(); }

const char* IPSocket::statetoa(state_t state) {
  switch (state) {
    case INIT: return "INIT";
    case LISTENING: return "LISTENING";
    case CONNECTING: return "CONNECTING";
    case ESTABLISHED: return "ESTABLISHED";
    case RDCLOSED: return "RDCLOSED";
    case WRCLOSED: return "WRCLOSED";
    case CLOSED: return "CLOSED";
    case FINI: return "FINI";
  }
  ASSERT(0);
  return nullptr;
}

// Transitions are logged only here; init_socket()'s direct FINI to INIT write is not logged.
void IPSocket::set_state(state_t state) {
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "state %s -> %s", statetoa(state_), statetoa(state));
  }
  state_ = state;
}

// Requires no descriptor and a state of INIT or FINI, so a closed socket can be made anew. On
// failure fd_ stays -1 and errno survives the logging; callers test fd_ to detect this.
void IPSocket::init_socket() {
  ASSERT(state_ == INIT || state_ == FINI);
  ASSERT(fd_ == -1);
  state_ = INIT;
  fd_ = ::socket(AF_INET, socktype_, 0);
  if (fd_ == -1) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error creating socket: %s", strerror(err));
    errno = err;
    return;
  }
  if (logfd_) logpath_appendf("/%d", fd_);
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "created socket %d", fd_);
  configure();
}

// Each option is tried separately and a failure only logs a warning, so configure() never fails.
// TCP_NODELAY applies to stream sockets only, and broadcast and multicast to datagram sockets
// only.
void IPSocket::configure() {
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "IPSocket::configure");
    logf(LOG_DEBUG, "    params.reuseaddr_: %d", params_.reuseaddr_);
    logf(LOG_DEBUG, "    params.reuseport_: %d", params_.reuseport_);
    logf(LOG_DEBUG, "    params.broadcast_: %d", params_.broadcast_);
    logf(LOG_DEBUG, "    params.multicast_: %d", params_.multicast_);
    logf(LOG_DEBUG, "    local_addr_      : %s", Intoa(local_addr_).buf());
    logf(LOG_DEBUG, "    remote_addr_     : %s", Intoa(remote_addr_).buf());
    logf(LOG_DEBUG, "    local_port_      : %d", local_port_);
    logf(LOG_DEBUG, "    remote_port_     : %d", remote_port_);
  }

  const int on = 1;
  if (params_.reuseaddr_) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "setting SO_REUSEADDR");
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting SO_REUSEADDR: %s", strerror(errno));
    }
  }
  if (params_.reuseport_) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "setting SO_REUSEPORT");
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting SO_REUSEPORT: %s", strerror(errno));
    }
  }
  if (socktype_ == SOCK_STREAM && params_.tcp_nodelay_) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "setting TCP_NODELAY");
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting TCP_NODELAY: %s", strerror(errno));
    }
  }
  if (socktype_ == SOCK_DGRAM && params_.broadcast_) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "setting SO_BROADCAST");
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting SO_BROADCAST: %s", strerror(errno));
    }
  }
  if (socktype_ == SOCK_DGRAM && params_.multicast_) {
    const in_addr_t group_bits = inet_addr("224.0.0.0");
    if ((remote_addr_ & group_bits) != group_bits) {
      if (log_enabled(LOG_WARN)) {
        logf(LOG_WARN, "multicast option set on non-multicast address: %s",
             Intoa(remote_addr_).buf());
      }
      return;
    }
    // The join uses the addresses as they stand. For a socket made by bind(), local_addr_ still
    // holds its earlier value, because bind() stores the new one after init_socket().
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = remote_addr_;
    mreq.imr_interface.s_addr = local_addr_;
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting multicast options: %s", strerror(errno));
      logf(LOG_WARN, "local_addr_   : %s", Intoa(local_addr_).buf());
      logf(LOG_WARN, "remote_addr_  : %s", Intoa(remote_addr_).buf());
    }
    // The option takes one byte and the cast keeps only the low byte, so 300 becomes 44.
    const u_char ttl = static_cast<u_char>(params_.mcast_ttl_);
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting multicast ttl: %s", strerror(errno));
    }
    struct in_addr iface;
    iface.s_addr = local_addr_;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting outbound multicast interface: %s",
           Intoa(local_addr_).buf());
    }
  }
  if (params_.recv_bufsize_ > 0) {
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "setting SO_RCVBUF to %d", params_.recv_bufsize_);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &params_.recv_bufsize_,
                     sizeof(params_.recv_bufsize_)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting SO_RCVBUF to %d: %s", params_.recv_bufsize_,
           strerror(errno));
    }
  }
  if (params_.send_bufsize_ > 0) {
    if (log_enabled(LOG_WARN)) logf(LOG_WARN, "setting SO_SNDBUF to %d", params_.send_bufsize_);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &params_.send_bufsize_,
                     sizeof(params_.send_bufsize_)) != 0 &&
        log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "error setting SO_SNDBUF to %d: %s", params_.send_bufsize_,
           strerror(errno));
    }
  }
}

// local_addr_ and local_port_ are stored before ::bind, so they hold the requested values even if
// binding fails. With port 0, local_port_ stays 0 until get_local().
int IPSocket::bind(in_addr_t local_addr, u_int16_t local_port) {
  if (fd_ == -1) {
    init_socket();
    // No descriptor: the socket() failure is already logged and in errno.
    if (fd_ == -1) return -1;
  }
  local_addr_ = local_addr;
  local_port_ = local_port;
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "binding to %s:%d", Intoa(local_addr).buf(), local_port);
  }
  struct sockaddr_in sin = make_sin(local_addr, local_port);
  if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "error binding to %s:%d: %s", Intoa(local_addr).buf(), local_port,
           strerror(err));
    }
    errno = err;
    return -1;
  }
  return 0;
}

int IPSocket::connect(in_addr_t remote_addr, u_int16_t remote_port) {
  remote_addr_ = remote_addr;
  remote_port_ = remote_port;
  return connect();
}

// State becomes CONNECTING before ::connect, and ESTABLISHED only on immediate success. Every
// failure, including EINPROGRESS and EISCONN, returns -1 with errno kept and the state left at
// CONNECTING, so callers must tell the cases apart by errno.
int IPSocket::connect() {
  if (state_ == ESTABLISHED) return 0;
  if (fd_ == -1) {
    init_socket();
    if (fd_ == -1) return -1;  // stays INIT; socket()'s errno is kept
  }
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "connecting to %s:%d", Intoa(remote_addr_).buf(), remote_port_);
  }
  set_state(CONNECTING);
  struct sockaddr_in sin = make_sin(remote_addr_, remote_port_);
  if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0) {
    set_state(ESTABLISHED);
    return 0;
  }
  int err = errno;
  if (err == EISCONN) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "already connected to %s:%d", Intoa(remote_addr_).buf(), remote_port_);
    }
  } else if (err == EINPROGRESS) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "delayed connect to %s:%d (EINPROGRESS)", Intoa(remote_addr_).buf(),
           remote_port_);
    }
  } else if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "error connecting to %s:%d: %s", Intoa(remote_addr_).buf(), remote_port_,
         strerror(err));
  }
  errno = err;
  return -1;
}

// Finishes a connect() left at CONNECTING once the socket polls writable; reading SO_ERROR also
// clears it. Returns 0 (the state is now ESTABLISHED), the pending error number, or getsockopt()'s
// errno; on any non-zero result the state stays CONNECTING.
int IPSocket::async_connect_result() {
  ASSERT(state_ == CONNECTING);
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "getting connect result");
  int result = 0;
  socklen_t len = sizeof(result);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &result, &len) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error getting connect result: %s", strerror(err));
    return err;
  }
  if (result == 0) set_state(ESTABLISHED);
  return result;
}

// If ::close fails, fd_ and the state are kept. Without a descriptor the call just returns 0, so
// later calls, including the destructor's, do nothing.
int IPSocket::close() {
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "closing socket in state %s", statetoa(state_));
  if (fd_ != -1) {
    if (::close(fd_) != 0) {
      int err = errno;
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "error closing socket in state %s: %s", statetoa(state_), strerror(err));
      }
      errno = err;
      return -1;
    }
    set_state(FINI);
    fd_ = -1;
    return 0;
  }
  ASSERT(state_ == INIT || state_ == FINI);
  return 0;
}

int IPSocket::shutdown(int how) {
  // Indexed by how, which matches SHUT_RD 0, SHUT_WR 1 and SHUT_RDWR 2.
  static const char* const modes[] = {"R", "W", "RW"};
  if (how < 0 || how > 2) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "shutdown invalid mode %d", how);
    return -1;
  }
  const char* mode = modes[how];
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "shutdown(%s) state %s", mode, statetoa(state_));
  if (state_ == INIT || state_ == FINI) {
    ASSERT(fd_ == -1);
    return 0;
  }
  // A failing ::shutdown is only logged; the state table below still decides the result.
  if (::shutdown(fd_, how) != 0 && log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "error in shutdown(%s) state %s: %s", mode, statetoa(state_), strerror(errno));
  }
  // ESTABLISHED goes to RDCLOSED, WRCLOSED or CLOSED depending on how. RDCLOSED accepts only
  // SHUT_WR and WRCLOSED only SHUT_RD, both reaching CLOSED. Any other pair returns -1 after
  // ::shutdown already ran, e.g. SHUT_RDWR on RDCLOSED.
  state_t next = state_;
  bool valid = false;
  switch (state_) {
    case ESTABLISHED:
      next = how == SHUT_RD ? RDCLOSED : (how == SHUT_WR ? WRCLOSED : CLOSED);
      valid = true;
      break;
    case RDCLOSED:
      valid = how == SHUT_WR;
      next = CLOSED;
      break;
    case WRCLOSED:
      valid = how == SHUT_RD;
      next = CLOSED;
      break;
    default:
      break;
  }
  if (!valid) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "invalid state %s for shutdown(%s)", statetoa(state_), mode);
    }
    return -1;
  }
  set_state(next);
  return 0;
}

int IPSocket::send(const char* bp, size_t len, int flags) {
  return IO::send(fd_, bp, len, flags, get_notifier(), logpath_);
}

int IPSocket::sendto(char* bp, size_t len, int flags, in_addr_t addr, u_int16_t port) {
  struct sockaddr_in sin = make_sin(addr, port);
  return IO::sendto(fd_, bp, len, flags, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin),
                    get_notifier(), logpath_);
}

int IPSocket::sendmsg(const struct msghdr* msg, int flags) {
  return IO::sendmsg(fd_, msg, flags, get_notifier(), logpath_);
}

int IPSocket::recv(char* bp, size_t len, int flags) {
  return IO::recv(fd_, bp, len, flags, get_notifier(), logpath_);
}

int IPSocket::recvfrom(char* bp, size_t len, int flags, in_addr_t* addr, u_int16_t* port) {
  struct sockaddr_in sin;
  // A source the kernel leaves unfilled reads back as address 0, port 0.
  memset(&sin, 0, sizeof(sin));
  socklen_t sinlen = sizeof(sin);
  int cc = IO::recvfrom(fd_, bp, len, flags, reinterpret_cast<struct sockaddr*>(&sin), &sinlen,
                        get_notifier(), logpath_);
  // addr and port, each optional, are written only for a non-negative result. Every negative
  // result except IOINTR is logged as an error, with errno restored.
  if (cc >= 0) {
    if (addr != nullptr) *addr = sin.sin_addr.s_addr;
    if (port != nullptr) *port = ntohs(sin.sin_port);
  } else if (cc != IOINTR) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error in recvfrom(): %s", strerror(err));
    errno = err;
  }
  return cc;
}

int IPSocket::recvmsg(struct msghdr* msg, int flags) {
  return IO::recvmsg(fd_, msg, flags, get_notifier(), logpath_);
}

// *revents receives 0 when poll set nothing.
int IPSocket::poll_sockfd(int events, int* revents, int timeout_ms) {
  short r = 0;
  int ret = IO::poll_single(fd_, static_cast<short>(events), &r, timeout_ms, get_notifier(),
                            logpath_);
  if (revents != nullptr) *revents = r;
  return ret;
}

// On failure this returns -1 with the system call's errno, unlogged, and the cached values stay as
// they were.
int IPSocket::get_local() {
  struct sockaddr_in sin;
  socklen_t len = sizeof(sin);
  if (::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0) return -1;
  local_addr_ = sin.sin_addr.s_addr;
  local_port_ = ntohs(sin.sin_port);
  return 0;
}

int IPSocket::get_remote() {
  struct sockaddr_in sin;
  socklen_t len = sizeof(sin);
  if (::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0) return -1;
  remote_addr_ = sin.sin_addr.s_addr;
  remote_port_ = ntohs(sin.sin_port);
  return 0;
}

}  // namespace nubix
