// TLSClient: an IOClient that speaks TLS over a connected socket that
// someone else owns (an IPClient's descriptor, an accepted connection).
// The side (server or client) is the context's role.
//
// Use. Build it on the descriptor once the plain-text part of the protocol
// is over, call handshake() (or drive handshake_step()), then read and write
// through the IOClient operations; shutdown() sends the closing alert.
// Destroying the object frees the TLS state, leaves the descriptor open and
// gives it back in the blocking mode it had.
//
// Plain text before the handshake. Bytes that a peer sent after the command
// that starts TLS, before it could have seen the answer, must not be taken
// as protected data. The caller discards whatever its own line buffer holds
// and asks pending_plaintext() about the socket before it answers; bytes
// that arrive later are part of what the handshake reads, and anything that
// is not a TLS record fails it.
//
// Blocking and non-blocking use. Under the hood the descriptor is always
// non-blocking and waits are polls, so every wait is bounded by the time
// limit of the call and woken by the interrupt notifier (IOINTR). With
// set_nonblocking(true) nothing waits: an operation that cannot go on
// returns IOAGAIN, and wait_events() says whether to poll the descriptor
// for POLLIN or POLLOUT before calling again with the same arguments (TLS
// may need to write while reading, or read while writing). Results follow
// IO.h: byte counts, 0 at end of stream, negative IOTimeoutReturn_t codes.
// After IOERROR, error_text() gives the reason (also logged).
//
// Writes never raise SIGPIPE: a peer that left gives IOERROR (EPIPE or
// ECONNRESET), whatever the process does with the signal.
//
// One thread uses an object at a time; another may wake a blocked call
// through the notifier. The context must outlive the object.
#ifndef NUBIX_IO_TLSCLIENT_H
#define NUBIX_IO_TLSCLIENT_H

#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/io/IOClient.h"
#include "nubix/io/TLSContext.h"

namespace nubix {

class TLSClient : public IOClient, public Logger {
 public:
  // ctx: kept, not owned. fd: a connected socket, not owned. intr (may be
  // null) passes to the object.
  TLSClient(TLSContext* ctx, int fd, Notifier* intr = nullptr,
            const char* logpath = "/nubix/io/tls");
  ~TLSClient() override;

  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Client side, before the handshake: the name the server's certificate
  // must be for (a host name, sent as SNI, or an IP address in text form),
  // and with port the key of the session kept for the next connection. A
  // client whose context verifies refuses to start without it.
  void set_peer_name(const std::string& host, int port);

  // The handshake, waiting at most timeout_ms (negative: no limit) in all.
  // 0 when done; IOTIMEOUT, IOINTR, IOAGAIN (non-blocking mode, see
  // wait_events()), or IOERROR (the handshake failed: error_text()).
  int handshake(int timeout_ms);
  // One step of it that never waits: handshake(0) in non-blocking mode.
  int handshake_step();
  bool handshake_done() const { return done_; }

  // Sends the closing alert (once; does not wait for the peer's). 0, or a
  // negative code.
  int shutdown(int timeout_ms);

  // What to poll the descriptor for after IOAGAIN: POLLIN or POLLOUT.
  short wait_events() const { return want_; }

  // Bytes waiting unread in the receive buffer of fd right now (FIONREAD),
  // or -1 with errno set.
  static int pending_plaintext(int fd);

  // After the handshake.
  const char* protocol() const;   // "TLSv1.3", ...
  const char* cipher() const;     // OpenSSL's name of the cipher suite
  bool session_reused() const;
  // The subject of the peer's certificate in one line, or "" without one.
  std::string peer_subject() const;

  const std::string& error_text() const { return error_; }
  int fd() const { return fd_; }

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

  // The mode the caller sees (the descriptor itself stays non-blocking).
  int get_nonblocking(bool* nonblockingp) override;
  int set_nonblocking(bool nonblocking) override;

 private:
  typedef enum {
    OP_HANDSHAKE = 0,
    OP_READ = 1,
    OP_WRITE = 2,
    OP_SHUTDOWN = 3,
  } op_t;

  // The one engine under every operation: moves len bytes (all of them
  // when all is set) or runs the handshake / shutdown, waiting as the mode
  // and timeout_ms allow.
  // may_wait false: return IOAGAIN instead of waiting, whatever the mode.
  int run(op_t op, char* rbuf, const char* wbuf, size_t len, bool all, int timeout_ms,
          bool may_wait);
  bool may_wait(int timeout_ms) const { return !user_nonblocking_ || timeout_ms >= 0; }
  int readv_engine(const struct iovec* iov, int iovcnt, bool all, int timeout_ms);
  int writev_engine(const struct iovec* iov, int iovcnt, bool all, int timeout_ms);
  int fail(op_t op, const std::string& reason);

  TLSContext* const ctx_;
  const int fd_;
  SSL* ssl_;
  bool user_nonblocking_;  // the mode the caller asked for
  bool fd_was_nonblocking_;
  bool done_;
  bool shut_;
  bool broken_;  // a TLS failure ended the connection: every call is IOERROR
  short want_;
  std::string session_key_;
  std::string error_;
};

}  // namespace nubix

#endif  // NUBIX_IO_TLSCLIENT_H
