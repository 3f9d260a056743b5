// The server side of the SMTP engine: listens on an IPv4 address and
// serves each connection with an SMTPSession and a handler of its own.
//
// Threading model: a thread per connection, up to params.max_connections_
// at once and params.max_per_peer_ from one peer address (a connection
// beyond either limit gets "421 ... Too many connections" and is closed at
// once), plus one thread that accepts. A
// handler may therefore block in its callbacks (durable work before the
// reply to the end of DATA) without holding up other connections; handlers
// of different connections run at the same time, so whatever they share
// must be thread-safe. Each connection has an idle limit (params.idle_ms_,
// through timed reads and writes) and a total limit (params.session_ms_, a
// Timer that wakes the connection through its notifier); both end it with
// a 421 reply.
//
// Ownership: the server keeps the factory (not owned; it must outlive the
// server) and owns the listening socket, the connection threads, their
// sockets and the handlers the factory made. start() and stop() belong to
// the thread that owns the server; stats() may be read from any thread.
#ifndef NUBIX_SMTP_SMTPSERVER_H
#define NUBIX_SMTP_SMTPSERVER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPSession.h"

namespace nubix {

class IPClient;
class IPListener;
class Notifier;
class SMTPHandler;

// Makes the handler of each new connection.
class SMTPHandlerFactory {
 public:
  virtual ~SMTPHandlerFactory() {}
  // Called on the accepting thread for a connection from remote_addr
  // (network order) and remote_port (host order). The server owns the
  // handler and deletes it on the connection's thread when the connection
  // ends. Null refuses the connection with 421.
  virtual SMTPHandler* new_handler(in_addr_t remote_addr, u_int16_t remote_port) = 0;

  // Called on the accepting thread before new_handler(): false denies the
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
  // Counters reported by stats().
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
  // busy in a callback finishes it first) and waits for their threads.
  void stop();

  u_int16_t port() const { return port_; }
  const SMTPServerParams& params() const { return params_; }
  stats_t stats();

 private:
  class Acceptor;
  class Connection;
  friend class Acceptor;
  friend class Connection;

  void accept_loop();
  // Serves or refuses client, which it takes.
  void accept_one(IPClient* client);
  // A connection's thread is done with its session; any thread.
  void connection_done(Connection* c);
  // One connection fewer from addr; under mu_.
  void drop_peer(in_addr_t addr);
  // Joins and deletes the finished connections.
  void reap();
  // Answers code (421 or 554) for why and shuts fd for writing (its
  // owner closes it); under mu_.
  void refuse(int fd, int code, const char* why);

  SMTPHandlerFactory* const factory_;
  const SMTPServerParams params_;
  // Its notifier wakes the acceptor: stop, a finished connection.
  std::unique_ptr<IPListener> listener_;
  std::unique_ptr<Acceptor> acceptor_;
  u_int16_t port_;
  std::atomic<bool> stopping_;

  std::mutex mu_;                    // guards the sets and counters below
  std::condition_variable done_cv_;  // a connection finished
  std::set<Connection*> live_;
  std::map<in_addr_t, int> per_peer_;  // live connections per peer address
  std::vector<Connection*> finished_;
  size_t connections_;
  size_t refused_;
  size_t denied_;
  size_t messages_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPSERVER_H
