#include "nubix/smtp/SMTPServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"
#include "nubix/io/IPClient.h"
#include "nubix/io/IPListener.h"
#include "nubix/io/NetUtils.h"
#include "nubix/io/Notifier.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/thread/Thread.h"
#include "nubix/thread/Timer.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/nubix/smtp/server";
const char* const CONN_LOGPATH = "/nubix/smtp/server/conn";

}  // namespace

class SMTPServer::Acceptor : public Thread {
 public:
  explicit Acceptor(SMTPServer* server) : Thread("smtp-accept", CREATE_JOINABLE), server_(server) {}

 protected:
  void run() override { server_->accept_loop(); }

 private:
  SMTPServer* const server_;
};

namespace {

// Shared by a connection and its session timer, so that neither touches
// the other once it is gone: the timer deletes itself after it fired, the
// connection cancels it (which deletes a pending one) when it ends.
struct Expiry {
  std::mutex mu;
  SMTPSession* session = nullptr;  // null once the connection is done
  Timer* timer = nullptr;          // null once fired or cancelled
};

class SessionTimer : public Timer {
 public:
  explicit SessionTimer(const std::shared_ptr<Expiry>& expiry)
      : Timer(DELETE_ON_CANCEL), expiry_(expiry) {}

  void timeout(const timeval& now) override {
    (void)now;
    {
      std::lock_guard<std::mutex> g(expiry_->mu);
      expiry_->timer = nullptr;
      if (expiry_->session != nullptr) expiry_->session->interrupt(SMTPSession::INTR_EXPIRED);
    }
    delete this;
  }

 private:
  std::shared_ptr<Expiry> expiry_;
};

}  // namespace

namespace {

// A connection's session ends early through its client's notifier.
IPClient* with_session_notifier(IPClient* client) {
  client->set_notifier(new Notifier(CONN_LOGPATH, true));
  return client;
}

}  // namespace

class SMTPServer::Connection : public Thread {
 public:
  // Takes client and gives it the notifier that ends its session.
  Connection(SMTPServer* server, IPClient* client, SMTPHandler* handler)
      : Thread("smtp-conn", CREATE_JOINABLE),
        server_(server),
        addr_(client->remote_addr()),
        client_(with_session_notifier(client)),
        handler_(handler),
        session_(client_.get(), handler_.get(), &server->params_, client_->logpath()),
        expiry_(std::make_shared<Expiry>()) {
    // Replies are gathered and written once per batch of commands, so
    // nothing is gained by holding back small segments.
    const int on = 1;
    ::setsockopt(client_->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (client_->log_enabled(LOG_INFO)) {
      client_->logf(LOG_INFO, "connection from %s:%u", Intoa(addr_).buf(),
                    client_->remote_port());
    }
  }

  void interrupt(SMTPSession::intr_t why) { session_.interrupt(why); }
  in_addr_t addr() const { return addr_; }
  size_t messages() const { return session_.messages(); }

 protected:
  void run() override {
    const int limit = server_->params_.session_ms_;
    if (limit > 0) {
      std::lock_guard<std::mutex> g(expiry_->mu);
      expiry_->session = &session_;
      expiry_->timer = new SessionTimer(expiry_);
      expiry_->timer->schedule_in(limit);
    }
    session_.run();
    {
      std::lock_guard<std::mutex> g(expiry_->mu);
      expiry_->session = nullptr;
      if (expiry_->timer != nullptr) {
        expiry_->timer->cancel();
        expiry_->timer = nullptr;
      }
    }
    // Close now rather than when the acceptor reaps the thread.
    client_->close();
    server_->connection_done(this);
  }

 private:
  SMTPServer* const server_;
  const in_addr_t addr_;
  std::unique_ptr<IPClient> client_;
  std::unique_ptr<SMTPHandler> handler_;
  SMTPSession session_;
  std::shared_ptr<Expiry> expiry_;
};

SMTPServer::SMTPServer(SMTPHandlerFactory* factory, const SMTPServerParams& params)
    : Logger("SMTPServer", "%s", LOGPATH),
      factory_(factory),
      params_(params),
      port_(0),
      stopping_(false),
      connections_(0),
      refused_(0),
      denied_(0),
      messages_(0) {
  ASSERT(factory != nullptr);
  ASSERT(params.max_connections_ > 0 && params.max_per_peer_ > 0);
}

SMTPServer::~SMTPServer() { stop(); }

int SMTPServer::start(in_addr_t addr, u_int16_t port) {
  ASSERTF(acceptor_ == nullptr, "SMTP server started twice");
  // The timer service is created on first use without a lock: here, on
  // one thread, before connection threads schedule their timers.
  if (params_.session_ms_ > 0) Singleton<TimerSystem, true>::instance();
  // The listener's notifier wakes the acceptor: stop, a finished connection.
  std::unique_ptr<IPListener> l(new IPListener(CONN_LOGPATH, new Notifier(LOGPATH, true)));
  if (l->listen(addr, port) != 0) return -1;
  port_ = l->local_port();
  listener_ = std::move(l);
  stopping_.store(false);
  acceptor_.reset(new Acceptor(this));
  int err = acceptor_->start();
  if (err != 0) {
    acceptor_.reset();
    listener_.reset();
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot start the accepting thread: %s", strerror(err));
    errno = err;
    return -1;
  }
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "listening on %s:%u, at most %d connections, %d per peer",
         Intoa(addr).buf(), port_, params_.max_connections_, params_.max_per_peer_);
  }
  return 0;
}

void SMTPServer::stop() {
  if (acceptor_ == nullptr) return;
  stopping_.store(true);
  listener_->interrupt_from_io();
  acceptor_->join();
  acceptor_.reset();
  listener_->close();
  {
    std::unique_lock<std::mutex> g(mu_);
    for (Connection* c : live_) c->interrupt(SMTPSession::INTR_STOP);
    done_cv_.wait(g, [this] { return live_.empty(); });
  }
  reap();
  listener_.reset();
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "stopped");
}

SMTPServer::stats_t SMTPServer::stats() {
  std::lock_guard<std::mutex> g(mu_);
  stats_t s;
  s.connections = connections_;
  s.refused = refused_;
  s.denied = denied_;
  s.messages = messages_;
  s.active = live_.size();
  return s;
}

void SMTPServer::accept_loop() {
  while (!stopping_.load()) {
    IPClient* client = nullptr;
    // The client's notifier comes only with a connection thread: made here,
    // ahead of every accept, it would cost two descriptors per wait and
    // fail when the process is out of them, where a failed accept waits.
    int r = listener_->accept(&client, -1, nullptr);
    std::unique_ptr<IPClient> c(client);
    reap();
    if (stopping_.load()) break;
    if (r == IOINTR) continue;
    if (r < 0) {
      // Out of descriptors or memory: give the connections time to end.
      usleep(10 * 1000);
      continue;
    }
    accept_one(c.release());
  }
}

void SMTPServer::accept_one(IPClient* client) {
  std::unique_ptr<IPClient> owned(client);
  const in_addr_t addr = client->remote_addr();
  const u_int16_t port = client->remote_port();
  // A peer denied for good hears so even while the server is full.
  if (!factory_->admit(addr, port)) {
    std::lock_guard<std::mutex> g(mu_);
    ++denied_;
    refuse(client->fd(), SMTPReply::TRANSACTION_FAILED, "Access denied");
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (live_.size() >= static_cast<size_t>(params_.max_connections_)) {
      ++refused_;
      refuse(client->fd(), SMTPReply::NOT_AVAILABLE, "Too many connections, try again later");
      return;
    }
    auto peer = per_peer_.find(addr);
    if (peer != per_peer_.end() && peer->second >= params_.max_per_peer_) {
      ++refused_;
      refuse(client->fd(), SMTPReply::NOT_AVAILABLE,
             "Too many connections from your address, try again later");
      return;
    }
  }
  SMTPHandler* handler = factory_->new_handler(addr, port);
  if (handler == nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    ++refused_;
    refuse(client->fd(), SMTPReply::NOT_AVAILABLE,
           "Service not available, closing transmission channel");
    return;
  }
  Connection* c = new Connection(this, owned.release(), handler);
  std::lock_guard<std::mutex> g(mu_);
  live_.insert(c);
  ++per_peer_[addr];
  ++connections_;
  int err = c->start();
  if (err != 0) {
    live_.erase(c);
    drop_peer(addr);
    ++refused_;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot start a connection thread: %s", strerror(err));
    delete c;
  }
}

void SMTPServer::refuse(int fd, int code, const char* why) {
  // A denied peer is the factory's to report.
  log_level_t level = code == SMTPReply::NOT_AVAILABLE ? LOG_INFO : LOG_DEBUG;
  if (log_enabled(level)) logf(level, "connection refused with %d: %s", code, why);
  std::string line;
  SMTPReply::append(&line, code, params_.domain_ + " " + why);
  // A fresh connection has room for one line; never wait for the client.
  ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  ::shutdown(fd, SHUT_WR);
}

void SMTPServer::connection_done(Connection* c) {
  std::lock_guard<std::mutex> g(mu_);
  live_.erase(c);
  drop_peer(c->addr());
  finished_.push_back(c);
  messages_ += c->messages();
  done_cv_.notify_all();
  // The acceptor joins the thread; under the lock, so that stop() cannot
  // have destroyed the listener yet.
  listener_->interrupt_from_io();
}

void SMTPServer::drop_peer(in_addr_t addr) {
  auto peer = per_peer_.find(addr);
  ASSERT(peer != per_peer_.end() && peer->second > 0);
  if (--peer->second == 0) per_peer_.erase(peer);
}

void SMTPServer::reap() {
  std::vector<Connection*> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done.swap(finished_);
  }
  for (Connection* c : done) {
    c->join();
    delete c;
  }
}

}  // namespace nubix
