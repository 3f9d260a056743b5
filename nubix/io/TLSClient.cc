/*
 * Puts an OpenSSL session over an already connected descriptor and offers the blocking, timed and
 * vectored read/write family. The constructor makes the descriptor non-blocking, attaches a custom
 * BIO over it and picks the accept or connect state from the context's role. Every operation
 * funnels into run(), which repeats the SSL call. On WANT_READ or WANT_WRITE it polls the
 * descriptor in that direction, together with the notifier, until success, deadline or error. The
 * handshake runs through handshake() or handshake_step(), or implicitly inside the first read or
 * write. A failure sets broken_ for good. The user's non-blocking setting is only a flag; the
 * descriptor itself stays non-blocking until the destructor.
 */
#include "nubix/io/TLSClient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/io/Deadline.h"
#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

// op indexes names directly, with no range check, so it must be one of the four operations run()
// handles.
const char* op_name(int op) {
  static const char* const names[] = {"handshake", "read", "write", "shutdown"};
  return names[op];
}

// The descriptor's BIO. OpenSSL's own socket BIO writes with write(2), so a
// peer that closed first raises SIGPIPE, which ends a process that did not
// ignore it; this one sends with MSG_NOSIGNAL and gives EPIPE instead.
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// EINTR counts too, so an interrupted call becomes a retry request and run() polls and tries again
// instead of failing.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Setting the retry flag makes SSL_get_error report WANT_WRITE. A descriptor that is not a socket,
// such as a pipe, falls back to plain write(2), without MSG_NOSIGNAL.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd_of(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd_of(b), data, static_cast<size_t>(len));
  if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Returns 0 at end of stream; only "would block" and EINTR set the retry flag.
int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::read(fd_of(b), data, static_cast<size_t>(len));
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* text) { return bio_write(b, text, static_cast<int>(strlen(text))); }

// Only flush and fetching the descriptor are supported. Flush reports success because this BIO
// buffers nothing, and every other request answers 0.
long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  (void)num;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd_of(b);
      return fd_of(b);
    default:
      return 0;
  }
}

// Built once on first use; initialising a function-local static runs only once even with several
// threads. The method is never freed.
const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nubix socket");
    ASSERTF(m != nullptr, "BIO_meth_new failed");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

// The descriptor is stored as an integer in the BIO's data pointer, so nothing is allocated for
// it, and freeing the BIO does not close it.
BIO* socket_bio(int fd) {
  BIO* b = BIO_new(socket_method());
  ASSERTF(b != nullptr, "BIO_new: out of memory");
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

}  // namespace

TLSClient::TLSClient(TLSContext* ctx, int fd, Notifier* intr, const char* logpath)
    : IOHandlerBase(intr),
      Logger("TLSClient", "%s", logpath),
      ctx_(ctx),
      fd_(fd),
      ssl_(ctx->new_ssl()),
      user_nonblocking_(false),
      fd_was_nonblocking_(false),
      done_(false),
      shut_(false),
      broken_(false),
      want_(POLLIN) {
  // The user's flag starts from the descriptor's own mode, so a blocking socket keeps waiting
  // calls even though the descriptor is switched to non-blocking.
  if (IO::get_nonblocking(fd_, &fd_was_nonblocking_, logpath_) == 0) {
    user_nonblocking_ = fd_was_nonblocking_;
    if (!fd_was_nonblocking_) IO::set_nonblocking(fd_, true, logpath_);
  }
  BIO* bio = socket_bio(fd_);
  // One BIO serves both directions and is owned by ssl_ from here on, so SSL_free() in the
  // destructor releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Makes session_key_ reachable from the SSL object; set_peer_name() fills it in later.
  SSL_set_app_data(ssl_, &session_key_);
  if (ctx_->role() == TLSContext::SERVER) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TLSClient::~TLSClient() {
  SSL_free(ssl_);
  if (!fd_was_nonblocking_) IO::set_nonblocking(fd_, false, logpath_);
}

void TLSClient::set_peer_name(const std::string& host, int port) {
  ASSERT(ctx_->role() == TLSContext::CLIENT && !done_);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  session_key_ = host + ":" + std::to_string(port);
  SSL_SESSION* sess = ctx_->get_session(session_key_);
  if (sess != nullptr) {
    SSL_set_session(ssl_, sess);
    // get_session() hands over a reference, which is dropped once SSL_set_session() has taken its
    // own.
    SSL_SESSION_free(sess);
  }
}

// FIONREAD counts bytes waiting on the descriptor itself; an ioctl failure gives -1.
int TLSClient::pending_plaintext(int fd) {
  int n = 0;
  if (SysCall::retry([&] { return ioctl(fd, FIONREAD, &n); }) < 0) return -1;
  return n;
}

// Once broken_ is set, every later run() returns IOERROR with errno EPROTO at once.
int TLSClient::fail(op_t op, const std::string& reason) {
  broken_ = true;
  error_ = reason;
  if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "TLS %s failed: %s", op_name(op), reason.c_str());
  return IOERROR;
}

int TLSClient::run(op_t op, char* rbuf, const char* wbuf, size_t len, bool all, int timeout_ms,
                   bool may_wait) {
  if (broken_) {
    errno = EPROTO;
    return IOERROR;
  }
  // A verifying client that never got set_peer_name() is refused before any byte is sent.
  if (!done_ && ctx_->role() == TLSContext::CLIENT && ctx_->verify() && session_key_.empty()) {
    errno = EINVAL;
    return fail(op, "no peer name to verify the certificate against");
  }
  // One deadline covers the whole call, every round of SSL calls and polls included.
  Deadline dl(timeout_ms);
  size_t moved = 0;
  for (;;) {
    // Clearing both the error queue and errno leaves SSL_get_error and the errno test below seeing
    // only this round's failure.
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int ok = 0;
    switch (op) {
      case OP_HANDSHAKE:
        ok = SSL_do_handshake(ssl_);
        break;
      case OP_READ:
        // When nothing is left to move, the call counts as done without touching SSL. A read of
        // length 0 therefore returns 0 at once.
        ok = len == moved ? 1 : SSL_read_ex(ssl_, rbuf + moved, len - moved, &n);
        break;
      case OP_WRITE:
        ok = len == moved ? 1 : SSL_write_ex(ssl_, wbuf + moved, len - moved, &n);
        break;
      case OP_SHUTDOWN:
        ok = SSL_shutdown(ssl_);
        if (ok == 0) ok = 1;  // our alert is out; the peer's is not awaited
        break;
    }
    if (ok > 0) {
      if (op == OP_HANDSHAKE) {
        done_ = true;
        if (log_enabled(LOG_DEBUG)) {
          logf(LOG_DEBUG, "TLS handshake done: %s %s%s", protocol(), cipher(),
               session_reused() ? ", session resumed" : "");
        }
        return 0;
      }
      if (op == OP_SHUTDOWN) {
        shut_ = true;
        return 0;
      }
      done_ = true;  // a read or write completes a handshake still open
      moved += n;
      // Without all, the first chunk returns. With all, for example readall(100) that gets 30
      // bytes loops to ask for the remaining 70.
      if (!all || moved == len) return static_cast<int>(moved);
      continue;
    }
    int err = SSL_get_error(ssl_, ok);
    if (err == SSL_ERROR_WANT_READ) {
      want_ = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      want_ = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN && op == OP_READ) {
      // A clean close returns the bytes gathered so far, so 0 means end of stream. For handshake
      // or write it falls to the error branch.
      return static_cast<int>(moved);  // the peer closed the stream
    } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
      // errno is saved because fail() logs, and logging may overwrite it.
      int saved = errno;
      fail(op, std::string(SysCall::error_text(saved)));
      errno = saved;
      return IOERROR;
    } else {
      // The given text is the reason when OpenSSL queued none, as for a SYSCALL error with errno
      // 0. A failed handshake also names the certificate check result.
      std::string reason = TLSContext::drain_errors("connection closed by the peer");
      long verify = SSL_get_verify_result(ssl_);
      if (op == OP_HANDSHAKE && verify != X509_V_OK) {
        reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      fail(op, reason);
      errno = EPROTO;
      return IOERROR;
    }
    // Partial progress is reported as a count. Otherwise IOAGAIN, with want_ telling the caller
    // which direction to wait for.
    if (!may_wait) return moved > 0 ? static_cast<int>(moved) : IOAGAIN;
    // A peer that trickles bytes keeps the descriptor ready: the limit is
    // checked on every round, not only by poll().
    if (dl.passed()) return IOTIMEOUT;
    short revents = 0;
    // A negative result such as IOINTR from the notifier or IOTIMEOUT ends the call. Any readiness
    // goes back to retrying the SSL call.
    int r = IO::poll_single(fd_, want_, &revents, dl.remaining(), get_notifier(), logpath_);
    if (r < 0) return r;
  }
}

int TLSClient::handshake(int timeout_ms) {
  if (done_) return 0;
  // An already finished handshake returns 0 without any I/O.
  return run(OP_HANDSHAKE, nullptr, nullptr, 0, false, timeout_ms, may_wait(timeout_ms));
}

int TLSClient::handshake_step() {
  if (done_) return 0;
  // Never waits: repeated calls advance the handshake as the descriptor becomes ready, returning
  // IOAGAIN until it is done.
  return run(OP_HANDSHAKE, nullptr, nullptr, 0, false, -1, false);
}

int TLSClient::shutdown(int timeout_ms) {
  // With no handshake, an earlier shutdown or a broken session, nothing is sent and 0 is returned.
  if (!done_ || shut_ || broken_) return 0;
  return run(OP_SHUTDOWN, nullptr, nullptr, 0, false, timeout_ms, may_wait(timeout_ms));
}

const char* TLSClient::protocol() const { return SSL_get_version(ssl_); }

const char* TLSClient::cipher() const { return SSL_get_cipher_name(ssl_); }

bool TLSClient::session_reused() const { return SSL_session_reused(ssl_) == 1; }

std::string TLSClient::peer_subject() const {
  // The get1 call takes a reference, which is freed after the subject is copied. The text is cut
  // to fit 512 bytes, and no certificate gives an empty string.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return std::string();
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
  X509_free(cert);
  return buf;
}

int TLSClient::readv_engine(const struct iovec* iov, int iovcnt, bool all, int timeout_ms) {
  Deadline dl(timeout_ms);
  // All entries share one deadline, so later entries get only the time still left.
  bool wait = may_wait(timeout_ms);
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    if (iov[i].iov_len == 0) continue;
    int r = run(OP_READ, static_cast<char*>(iov[i].iov_base), nullptr, iov[i].iov_len, all,
                dl.remaining(), wait);
    if (r < 0) return total > 0 && !all && r == IOAGAIN ? static_cast<int>(total) : r;
    total += static_cast<size_t>(r);
    // Without all, the first non-empty entry ends the call. With all, a short result, meaning end
    // of stream, stops before the next entry.
    if (!all || static_cast<size_t>(r) < iov[i].iov_len) break;
  }
  return static_cast<int>(total);
}

int TLSClient::writev_engine(const struct iovec* iov, int iovcnt, bool all, int timeout_ms) {
  // One buffer, so the vector goes out in as few records as its size allows.
  std::string joined;
  // Every entry is copied, so the memory cost equals the vector's total length.
  for (int i = 0; i < iovcnt; ++i) {
    joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  return run(OP_WRITE, nullptr, joined.data(), joined.size(), all, timeout_ms,
             may_wait(timeout_ms));
}

int TLSClient::read(char* bp, size_t len) {
  return run(OP_READ, bp, nullptr, len, false, -1, may_wait(-1));
}
int TLSClient::write(const char* bp, size_t len) {
  return run(OP_WRITE, nullptr, bp, len, false, -1, may_wait(-1));
}
int TLSClient::readv(const struct iovec* iov, int iovcnt) {
  return readv_engine(iov, iovcnt, false, -1);
}
int TLSClient::writev(const struct iovec* iov, int iovcnt) {
  return writev_engine(iov, iovcnt, false, -1);
}
// With all true, run() loops until len bytes arrive, the stream ends, or an error occurs.
int TLSClient::readall(char* bp, size_t len) {
  return run(OP_READ, bp, nullptr, len, true, -1, may_wait(-1));
}
int TLSClient::writeall(const char* bp, size_t len) {
  return run(OP_WRITE, nullptr, bp, len, true, -1, may_wait(-1));
}
int TLSClient::readvall(const struct iovec* iov, int iovcnt) {
  return readv_engine(iov, iovcnt, true, -1);
}
int TLSClient::writevall(const struct iovec* iov, int iovcnt) {
  return writev_engine(iov, iovcnt, true, -1);
}
int TLSClient::timeout_read(char* bp, size_t len, int timeout_ms) {
  return run(OP_READ, bp, nullptr, len, false, timeout_ms, may_wait(timeout_ms));
}
int TLSClient::timeout_readv(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return readv_engine(iov, iovcnt, false, timeout_ms);
}
int TLSClient::timeout_readall(char* bp, size_t len, int timeout_ms) {
  return run(OP_READ, bp, nullptr, len, true, timeout_ms, may_wait(timeout_ms));
}
int TLSClient::timeout_readvall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return readv_engine(iov, iovcnt, true, timeout_ms);
}
int TLSClient::timeout_write(const char* bp, size_t len, int timeout_ms) {
  return run(OP_WRITE, nullptr, bp, len, false, timeout_ms, may_wait(timeout_ms));
}
int TLSClient::timeout_writev(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return writev_engine(iov, iovcnt, false, timeout_ms);
}
int TLSClient::timeout_writeall(const char* bp, size_t len, int timeout_ms) {
  return run(OP_WRITE, nullptr, bp, len, true, timeout_ms, may_wait(timeout_ms));
}
int TLSClient::timeout_writevall(const struct iovec* iov, int iovcnt, int timeout_ms) {
  return writev_engine(iov, iovcnt, true, timeout_ms);
}

int TLSClient::get_nonblocking(bool* nonblockingp) {
  *nonblockingp = user_nonblocking_;
  return 0;
}

int TLSClient::set_nonblocking(bool nonblocking) {
  // Only the flag changes; the descriptor's own mode is not touched here.
  user_nonblocking_ = nonblocking;
  return 0;
}

}  // namespace nubix
