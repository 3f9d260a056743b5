// The server side of the SMTP engine: listens on an IPv4 address and
// serves each connection with an SMTPSession and a handler of its own.
//
// Threading model: one event loop thread holds every connection (epoll,
// edge-triggered): it accepts, reads into the session's buffer, runs the
// lines whose handler calls never block (SMTPHandler::nonblocking_calls():
// with BasicSMTPHandler everything but the end of DATA), writes the
// replies and keeps the time limits. At the first line whose handler call
// may block, the connection goes to a bounded pool of worker threads
// (params.workers_), where its session runs that line and the ones after
// it; a handler may therefore block (durable work before the reply to the
// end of DATA), and a connection waits only for its own handler as long
// as a worker is free. The worker writes the replies and reads on as long
// as the client sent more, and hands the connection back to the loop only
// when it must wait for the client: a message costs one hand-off, not two
// per command. Handlers of different connections run at the same time, so
// whatever they share must be thread-safe; one connection's handler is
// called by one thread at a time.
//
// Limits: up to params.max_connections_ connections at once and
// params.max_per_peer_ from one peer address (a connection beyond either
// gets "421 ... Too many connections" and is closed at once). Each
// connection has an idle limit (params.idle_ms_, while the loop waits to
// read or write) and a total limit (params.session_ms_); both end it with
// a 421 reply (a connection inside a handler call finishes it first).
//
// TLS and AUTH (params.tls_, params.auth_; see SMTPSession.h): the loop
// runs the handshake after STARTTLS without blocking, within the idle
// limit from its start; a handshake that fails or stalls ends that
// connection only, with no reply in plain text. AUTH lines run on a
// worker (crypt, and the delay after a failure).
//
// Memory: an idle connection holds no input buffer, only its records (the
// connection with its session, its socket object and the factory's
// handler; with BasicSMTPHandler under 1 KiB) plus the kernel's socket
// buffers: 10,000 sessions idle after EHLO add about 0.75 KiB each to the
// server's RSS (bench/smtp, bench_smtp_scale), well under 16 KiB. A
// connection in TLS adds OpenSSL's state. Message text is split into
// lines in the read buffer and handed to the handler without a copy: in
// flight a message costs the handler's copy plus one read buffer (16 KiB,
// more only for a longer line).
//
// Ownership: the server keeps the factory (not owned; it must outlive the
// server) and owns the listening socket, the loop and worker threads, the
// connections, their sockets and the handlers the factory made. start()
// and stop() belong to the thread that owns the server; stats() may be
// read from any thread.
#ifndef NUBIX_SMTP_SMTPSERVER_H
#define NUBIX_SMTP_SMTPSERVER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPSession.h"

namespace nubix {

class IPListener;
class Notifier;
class SMTPHandler;

// Makes the handler of each new connection.
class SMTPHandlerFactory {
 public:
  virtual ~SMTPHandlerFactory() {}
  // Called on the event loop thread for a connection from remote_addr
  // (network order) and remote_port (host order). The server owns the
  // handler and deletes it when the connection ends. Null refuses the
  // connection with 421. Called on the loop: it must not block.
  virtual SMTPHandler* new_handler(in_addr_t remote_addr, u_int16_t remote_port) = 0;

  // Called on the event loop thread before new_handler(): false denies the
  // peer for good, with "554 <domain> Access denied" in place of the
  // greeting, and closes the connection. The server logs that only at
  // debug level; saying why is the factory's part.
  virtual bool admit(in_addr_t remote_addr, u_int16_t remote_port) {
    (void)remote_addr;
    (void)remote_port;
    return true;
  }
};

class SMTPServer : public Logger {
 public:
  struct stats_t {
    size_t connections;   // served
    size_t refused;       // turned away with 421 (limit, no handler)
    size_t denied;        // turned away with 554 (not admitted)
    size_t messages;      // taken by handlers
    size_t active;        // connections open now
  };

  SMTPServer(SMTPHandlerFactory* factory, const SMTPServerParams& params);
  // Stops the server if it runs.
  ~SMTPServer();

  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  // Listens on addr:port (addr network order, port host order; 0 lets the
  // system choose, see port()) and starts accepting. 0, or -1 with errno
  // set (and an error line).
  int start(in_addr_t addr, u_int16_t port);

  // Stops accepting, ends every connection with a 421 reply (a handler
  // busy in a callback finishes it first) and waits for the threads.
  void stop();

  u_int16_t port() const { return port_; }
  const SMTPServerParams& params() const { return params_; }
  stats_t stats();

 private:
  class Loop;
  class Worker;
  class Connection;
  friend class Loop;
  friend class Worker;

  // The loop thread's work.
  void loop_run();
  void accept_all();
  // Reads, writes and hands c to a worker as far as its state allows.
  // short_read_drains: a read that fills less than the room given took
  // all the socket had (false after a hang-up, which must be read to the
  // end of stream, and when the event that brought c here is unknown).
  void serve(Connection* c, bool short_read_drains);
  // Writes c's pending replies as far as the socket takes them now: 0 when
  // all went, IOAGAIN, or the failure (IOERROR, ...).
  int flush(Connection* c);
  // c waits for input, within the idle limit.
  void wait_input(Connection* c);
  // After the session answered STARTTLS: drops the plain text waiting on
  // the socket and has the handshake begin once the 220 is out. False
  // when the connection must end (c->io_ret_ says why).
  bool start_tls(Connection* c);
  // Ends c's conversation: with send, the output (the 421 of
  // SMTPSession::ending()) goes out as far as the socket takes it; the
  // socket closes, and a worker finishes
  // the session (the handler's last smtp_RSET).
  void end_conn(Connection* c, int end, bool send);
  void dispatch(Connection* c);
  void queue_work(Connection* c);
  // True when c is the loop's now; otherwise marks it, so that the worker
  // that has it hands it back through collect().
  bool claim(Connection* c);
  // Connections the workers are done with; on the loop thread.
  void collect();
  // Idle and session limits, stop; on the loop thread.
  void sweep(long long now_ms);
  void stop_all();
  void set_deadline(long long at_ms);
  // The worker threads' work.
  void worker_run();
  // Runs c's lines, writes the replies and reads on until c must wait.
  // True when c went back to the loop (and may be gone); false when it
  // goes back through done_.
  bool work_on(Connection* c);
  // Publishes the idle limit of a connection a worker handed back.
  void note_deadline(long long at_ms);
  // Answers code (421 or 554) for why and closes fd.
  void refuse(int fd, int code, const char* why);
  // One connection fewer from addr; under mu_.
  void drop_peer(in_addr_t addr);

  SMTPHandlerFactory* const factory_;
  const SMTPServerParams params_;
  std::unique_ptr<Notifier> wake_;  // wakes the loop: stop, work done
  std::unique_ptr<IPListener> listener_;
  std::unique_ptr<Loop> loop_;
  std::vector<std::unique_ptr<Worker>> workers_;
  u_int16_t port_;
  std::atomic<bool> stopping_;
  std::atomic<long long> worker_deadline_ms_;  // earliest limit noted by workers
  std::atomic<long long> loop_wake_ms_;        // when the loop wakes at the latest

  // Loop thread only.
  int epfd_;
  std::set<Connection*> live_;
  long long next_sweep_ms_;    // earliest deadline that may be due
  long long accept_pause_ms_;  // accepting paused (out of descriptors) until then
  bool stop_begun_;

  std::mutex work_mu_;  // guards the two queues and quit_
  std::condition_variable work_cv_;
  std::deque<Connection*> work_;   // for the workers
  std::vector<Connection*> done_;  // back from them
  bool quit_;

  std::mutex mu_;  // guards the counters below
  std::map<in_addr_t, int> per_peer_;  // live connections per peer address
  size_t active_;
  size_t connections_;
  size_t refused_;
  size_t denied_;
  size_t messages_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPSERVER_H
