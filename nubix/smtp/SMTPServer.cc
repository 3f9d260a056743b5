#include "nubix/smtp/SMTPServer.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"
#include "nubix/io/IPClient.h"
#include "nubix/io/IPListener.h"
#include "nubix/io/NetUtils.h"
#include "nubix/io/Notifier.h"
#include "nubix/io/TLSClient.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/thread/Thread.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/nubix/smtp/server";
const char* const CONN_LOGPATH = "/nubix/smtp/server/conn";
const long long NEVER = LLONG_MAX;
const int MAX_EVENTS = 256;
// Connections taken per wake of the listening socket, so that a flood of
// new ones does not starve the open ones.
const int ACCEPT_BATCH = 64;
// Pause of the accepting when the process is out of descriptors.
const int ACCEPT_PAUSE_MS = 100;
// Plain text a client may have sent behind STARTTLS that is read and
// dropped; a client that sends more is not a mail client.
const size_t MAX_DISCARDED = 64 * 1024;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// epoll data of the two descriptors that are not connections.
char LISTENER_TAG;
char WAKE_TAG;

}  // namespace

class SMTPServer::Loop : public Thread {
 public:
  explicit Loop(SMTPServer* server) : Thread("smtp-loop", CREATE_JOINABLE), server_(server) {}

 protected:
  void run() override {
    server_->loop_run();
  }

 private:
  SMTPServer* const server_;
};

class SMTPServer::Worker : public Thread {
 public:
  explicit Worker(SMTPServer* server) : Thread("smtp-worker", CREATE_JOINABLE), server_(server) {}

 protected:
  void run() override {
    server_->worker_run();
  }

 private:
  SMTPServer* const server_;
};

// One connection. The loop owns it while its phase is WAITING; a worker
// has it while it is PROCESSING or FINISHING. A worker done with a
// PROCESSING connection that must wait for input hands it back itself by
// setting WAITING, unless the loop marked it with NOTICE meanwhile (an
// event or a limit came while the worker had it): then, as after
// FINISHING, it goes back through done_ and the loop's collect().
class SMTPServer::Connection {
 public:
  typedef enum {
    WAITING = 0,     // on the loop: waiting to read or write
    PROCESSING = 1,  // on a worker: the session runs its buffered lines
    FINISHING = 2,   // on a worker: the session's last call; then deleted
  } phase_t;
  static const unsigned int PHASE = 3;   // the phase_t bits of phase_
  static const unsigned int NOTICE = 4;  // the loop wants it back

  phase_t phase() const {
    return static_cast<phase_t>(phase_.load(std::memory_order_acquire) & PHASE);
  }
  // What the conversation is read from and written to: the socket, or TLS
  // over it after STARTTLS.
  IOClient* stream() const {
    return tls_ != nullptr ? static_cast<IOClient*>(tls_.get()) : io_.get();
  }

  Connection(IPClient* io, in_addr_t addr, SMTPHandler* handler, const SMTPServerParams* params)
      : io_(io),
        handler_(handler),
        session_(handler, params, CONN_LOGPATH, addr),
        addr_(addr),
        phase_(WAITING),
        over_(false),
        io_ret_(0),
        end_(SMTPSession::END_EOF),
        intr_(SMTPSession::INTR_NONE),
        out_off_(0),
        drained_(false),
        starting_tls_(false),
        handshaking_(false),
        idle_at_(NEVER),
        expires_at_(NEVER) {}

  std::unique_ptr<IPClient> io_;
  std::unique_ptr<TLSClient> tls_;  // after STARTTLS; on io_'s descriptor
  std::unique_ptr<SMTPHandler> handler_;
  SMTPSession session_;
  const in_addr_t addr_;
  std::atomic<unsigned int> phase_;  // phase_t, and NOTICE
  bool over_;                      // the session is done (QUIT answered)
  int io_ret_;                     // a worker's failed read or write, for the loop
  SMTPSession::end_t end_;
  SMTPSession::intr_t intr_;       // to end it once it is back on the loop; loop only
  size_t out_off_;                 // bytes of the output already written
  bool drained_;                   // no input waits unread that no event will announce
  bool starting_tls_;              // the 220 to STARTTLS goes out, then the handshake
  bool handshaking_;               // in the handshake; idle_at_ is its deadline
  long long idle_at_;              // idle limit while WAITING
  long long expires_at_;           // session limit; loop only
};

SMTPServer::SMTPServer(SMTPHandlerFactory* factory, const SMTPServerParams& params)
    : Logger("SMTPServer", "%s", LOGPATH),
      factory_(factory),
      params_(params),
      wake_(new Notifier(LOGPATH, true)),
      port_(0),
      stopping_(false),
      worker_deadline_ms_(NEVER),
      loop_wake_ms_(0),
      epfd_(-1),
      next_sweep_ms_(NEVER),
      accept_pause_ms_(0),
      stop_begun_(false),
      quit_(false),
      active_(0),
      connections_(0),
      refused_(0),
      denied_(0),
      messages_(0) {
  ASSERT(factory != nullptr);
  ASSERT(params.max_connections_ > 0 && params.max_per_peer_ > 0 && params.workers_ > 0);
}

SMTPServer::~SMTPServer() { stop(); }

int SMTPServer::start(in_addr_t addr, u_int16_t port) {
  ASSERTF(loop_ == nullptr, "SMTP server started twice");
  std::unique_ptr<IPListener> l(new IPListener(LOGPATH));
  if (l->listen(addr, port) != 0) return -1;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error in epoll_create1(): %s", strerror(err));
    errno = err;
    return -1;
  }
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.ptr = &LISTENER_TAG;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, l->fd(), &ev);
  ev.data.ptr = &WAKE_TAG;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_->read_fd(), &ev);
  port_ = l->local_port();
  listener_ = std::move(l);
  stopping_.store(false);
  stop_begun_ = false;
  quit_ = false;
  next_sweep_ms_ = NEVER;
  for (int i = 0; i < params_.workers_; ++i) {
    workers_.emplace_back(new Worker(this));
    int err = workers_.back()->start();
    if (err != 0) {
      workers_.pop_back();
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot start a worker thread: %s", strerror(err));
      if (workers_.empty()) {
        close(epfd_);
        epfd_ = -1;
        listener_.reset();
        errno = err;
        return -1;
      }
      break;
    }
  }
  loop_.reset(new Loop(this));
  int err = loop_->start();
  if (err != 0) {
    loop_.reset();
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot start the loop thread: %s", strerror(err));
    stopping_.store(true);
    stop();
    errno = err;
    return -1;
  }
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "listening on %s:%u, at most %d connections, %d per peer, %zu workers",
         Intoa(addr).buf(), port_, params_.max_connections_, params_.max_per_peer_,
         workers_.size());
  }
  return 0;
}

void SMTPServer::stop() {
  if (loop_ == nullptr && workers_.empty()) return;
  stopping_.store(true);
  wake_->notify();
  if (loop_ != nullptr) {
    loop_->join();
    loop_.reset();
  }
  {
    std::lock_guard<std::mutex> g(work_mu_);
    quit_ = true;
  }
  work_cv_.notify_all();
  for (auto& w : workers_) w->join();
  workers_.clear();
  listener_.reset();
  if (epfd_ >= 0) close(epfd_);
  epfd_ = -1;
  wake_->clear();
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "stopped");
}

SMTPServer::stats_t SMTPServer::stats() {
  std::lock_guard<std::mutex> g(mu_);
  stats_t s;
  s.connections = connections_;
  s.refused = refused_;
  s.denied = denied_;
  s.messages = messages_;
  s.active = active_;
  return s;
}

void SMTPServer::loop_run() {
  struct epoll_event events[MAX_EVENTS];
  for (;;) {
    if (stopping_.load() && !stop_begun_) stop_all();
    if (stop_begun_ && live_.empty()) break;
    long long now = now_ms();
    int timeout = -1;
    long long next = next_sweep_ms_;
    if (accept_pause_ms_ != 0 && accept_pause_ms_ < next) next = accept_pause_ms_;
    // The idle limits of connections that workers handed back: published
    // before this, or noticed by the worker against loop_wake_ms_ (it
    // wakes the loop when its limit comes sooner).
    loop_wake_ms_.store(next);
    long long handed = worker_deadline_ms_.exchange(NEVER);
    if (handed < next_sweep_ms_) next_sweep_ms_ = handed;
    if (handed < next) {
      next = handed;
      loop_wake_ms_.store(next);
    }
    if (next != NEVER) timeout = next <= now ? 0 : static_cast<int>(std::min(next - now, 60000LL));
    int n = epoll_wait(epfd_, events, MAX_EVENTS, timeout);
    if (n < 0 && errno != EINTR) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error in epoll_wait(): %s", strerror(errno));
      usleep(10 * 1000);
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &WAKE_TAG) {
        woken = true;
      } else if (tag == &LISTENER_TAG) {
        if (!stop_begun_) accept_all();
      } else {
        Connection* c = static_cast<Connection*>(tag);
        // A hang-up in the event: read on to the end of stream.
        if (claim(c)) serve(c, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0);
      }
    }
    // After the batch: a connection deleted here may still have had an
    // event in it.
    if (woken) collect();
    now = now_ms();
    if (accept_pause_ms_ != 0 && now >= accept_pause_ms_ && listener_ != nullptr) {
      accept_pause_ms_ = 0;
      struct epoll_event ev;
      memset(&ev, 0, sizeof(ev));
      ev.events = EPOLLIN;
      ev.data.ptr = &LISTENER_TAG;
      epoll_ctl(epfd_, EPOLL_CTL_MOD, listener_->fd(), &ev);
    }
    if (now >= next_sweep_ms_) sweep(now);
  }
}

void SMTPServer::accept_all() {
  for (int i = 0; i < ACCEPT_BATCH; ++i) {
    IPClient* client = nullptr;
    int r = listener_->accept(&client, 0);
    if (r == IOTIMEOUT || r == IOINTR) return;
    if (r != 0) {
      if (log_enabled(LOG_WARN)) logf(LOG_WARN, "error in accept(): %s", strerror(errno));
      // Out of descriptors or memory: give the connections time to end.
      struct epoll_event ev;
      memset(&ev, 0, sizeof(ev));
      ev.data.ptr = &LISTENER_TAG;
      epoll_ctl(epfd_, EPOLL_CTL_MOD, listener_->fd(), &ev);
      accept_pause_ms_ = now_ms() + ACCEPT_PAUSE_MS;
      return;
    }
    std::unique_ptr<IPClient> io(client);
    const in_addr_t addr = io->remote_addr();
    const u_int16_t port = io->remote_port();
    // A peer denied for good hears so even while the server is full.
    if (!factory_->admit(addr, port)) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++denied_;
      }
      refuse(io->fd(), SMTPReply::TRANSACTION_FAILED, "Access denied");
      continue;
    }
    const char* full = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto peer = per_peer_.find(addr);
      if (active_ >= static_cast<size_t>(params_.max_connections_)) {
        full = "Too many connections, try again later";
      } else if (peer != per_peer_.end() && peer->second >= params_.max_per_peer_) {
        full = "Too many connections from your address, try again later";
      }
      if (full != nullptr) ++refused_;
    }
    if (full != nullptr) {
      refuse(io->fd(), SMTPReply::NOT_AVAILABLE, full);
      continue;
    }
    SMTPHandler* handler = factory_->new_handler(addr, port);
    if (handler == nullptr) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++refused_;
      }
      refuse(io->fd(), SMTPReply::NOT_AVAILABLE,
             "Service not available, closing transmission channel");
      continue;
    }
    // Replies are gathered and written once per batch of commands, so
    // nothing is gained by holding back small segments.
    const int on = 1;
    ::setsockopt(io->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    io->set_nonblocking(true);
    if (io->log_enabled(LOG_INFO)) {
      io->logf(LOG_INFO, "connection from %s:%u", Intoa(addr).buf(), port);
    }
    Connection* c = new Connection(io.release(), addr, handler, &params_);
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c->io_->fd(), &ev) != 0) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error in epoll_ctl(): %s", strerror(errno));
      std::lock_guard<std::mutex> g(mu_);
      ++refused_;
      delete c;
      continue;
    }
    live_.insert(c);
    {
      std::lock_guard<std::mutex> g(mu_);
      ++per_peer_[addr];
      ++active_;
      ++connections_;
    }
    if (params_.session_ms_ > 0) {
      c->expires_at_ = now_ms() + params_.session_ms_;
      set_deadline(c->expires_at_);
    }
    c->session_.begin();
    serve(c, false);
  }
}

void SMTPServer::set_deadline(long long at_ms) {
  if (at_ms < next_sweep_ms_) next_sweep_ms_ = at_ms;
}

bool SMTPServer::claim(Connection* c) {
  unsigned int s = c->phase_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & Connection::PHASE) == Connection::WAITING) return true;
    if ((s & Connection::PHASE) == Connection::FINISHING || (s & Connection::NOTICE)) return false;
    if (c->phase_.compare_exchange_weak(s, s | Connection::NOTICE, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return false;
    }
  }
}

void SMTPServer::serve(Connection* c, bool short_read_drains) {
  ASSERT(c->phase() == Connection::WAITING);
  c->drained_ = false;
  if (c->io_ret_ != 0) {
    end_conn(c, c->session_.ending(c->io_ret_, SMTPSession::INTR_NONE), false);
    return;
  }
  for (;;) {
    if (c->handshaking_) {
      int r = c->tls_->handshake_step();
      if (r == IOAGAIN) {
        // Within the deadline set when it began, however it trickles.
        set_deadline(c->idle_at_);
        return;
      }
      if (r != 0) {
        if (log_enabled(LOG_INFO)) {
          logf(LOG_INFO, "TLS handshake with %s failed: %s", Intoa(c->addr_).buf(),
               c->tls_->error_text().c_str());
        }
        end_conn(c, SMTPSession::END_IO_ERROR, false);
        return;
      }
      c->handshaking_ = false;
      c->session_.tls_started();
      // The handshake's reads may have taken the edge of what followed it.
      c->drained_ = false;
      if (log_enabled(LOG_DEBUG)) {
        logf(LOG_DEBUG, "TLS with %s: %s %s", Intoa(c->addr_).buf(), c->tls_->protocol(),
             c->tls_->cipher());
      }
      continue;
    }
    int w = flush(c);
    if (w == IOAGAIN) {
      // The peer does not read: wait for room, within the idle limit.
      c->idle_at_ = now_ms() + params_.idle_ms_;
      set_deadline(c->idle_at_);
      return;
    }
    if (w != 0) {
      end_conn(c, c->session_.ending(w, SMTPSession::INTR_NONE), false);
      return;
    }
    if (c->over_) {
      end_conn(c, c->end_, false);
      return;
    }
    if (c->intr_ != SMTPSession::INTR_NONE) {
      end_conn(c, c->session_.ending(IOINTR, c->intr_), true);
      return;
    }
    if (c->starting_tls_) {
      // The 220 is out: the handshake has the idle limit, in all.
      c->starting_tls_ = false;
      c->tls_.reset(new TLSClient(params_.tls_, c->io_->fd(), nullptr, CONN_LOGPATH));
      c->tls_->set_nonblocking(true);
      c->handshaking_ = true;
      c->idle_at_ = now_ms() + params_.idle_ms_;
      continue;
    }
    // Lines buffered: those whose handler calls never block run here, and
    // the first one that may block goes to a worker with the rest.
    if (c->session_.input_ready()) {
      SMTPSession::process_t r = c->session_.process(&c->end_, false);
      if (r == SMTPSession::WORKER_NEEDED) {
        // The replies so far go out now, not after the handler call; what
        // the socket does not take, the worker writes.
        int w = flush(c);
        if (w != 0 && w != IOAGAIN) {
          end_conn(c, c->session_.ending(w, SMTPSession::INTR_NONE), false);
          return;
        }
        dispatch(c);
        return;
      }
      if (r == SMTPSession::TLS_NEEDED && !start_tls(c)) {
        end_conn(c, c->session_.ending(c->io_ret_, SMTPSession::INTR_NONE), false);
        return;
      }
      c->over_ = r == SMTPSession::OVER;
      continue;
    }
    if (c->drained_) {
      wait_input(c);
      return;
    }
    size_t room = 0;
    char* p = c->session_.input_space(&room);
    // A plain read: on the non-blocking socket it says IOAGAIN at once.
    int n = c->stream()->read(p, room);
    if (n > 0) {
      c->session_.input_added(static_cast<size_t>(n));
      // A short read took all there was: what comes later brings an event
      // of its own (the socket's every arrival does, edge-triggered too).
      // Not so over TLS, which may keep a decrypted record back.
      if (short_read_drains && c->tls_ == nullptr && static_cast<size_t>(n) < room) {
        c->drained_ = true;
      }
      continue;
    }
    if (n == IOTIMEOUT || n == IOAGAIN) {
      wait_input(c);
      return;
    }
    end_conn(c, c->session_.ending(n, SMTPSession::INTR_NONE), false);
    return;
  }
}

int SMTPServer::flush(Connection* c) {
  std::string* out = c->session_.output();
  while (c->out_off_ < out->size()) {
    int n = c->stream()->timeout_write(out->data() + c->out_off_, out->size() - c->out_off_, 0);
    if (n > 0) {
      c->out_off_ += static_cast<size_t>(n);
      continue;
    }
    if (n == IOTIMEOUT || n == IOAGAIN) return IOAGAIN;
    return n == 0 ? IOERROR : n;
  }
  out->clear();
  c->out_off_ = 0;
  return 0;
}

void SMTPServer::wait_input(Connection* c) {
  c->session_.trim_input();
  c->idle_at_ = now_ms() + params_.idle_ms_;
  set_deadline(c->idle_at_);
}

bool SMTPServer::start_tls(Connection* c) {
  // Plain text the client sent behind STARTTLS before the 220: dropped,
  // like what the session had buffered.
  char scratch[4096];
  size_t dropped = 0;
  for (;;) {
    int n = c->io_->read(scratch, sizeof(scratch));
    if (n > 0 && dropped + static_cast<size_t>(n) <= MAX_DISCARDED) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n == IOAGAIN || n == IOTIMEOUT) break;
    if (n > 0) {
      if (log_enabled(LOG_INFO)) logf(LOG_INFO, "plain text flood behind STARTTLS");
      n = IOERROR;
    }
    c->io_ret_ = n;
    return false;
  }
  if (dropped > 0 && log_enabled(LOG_NOTICE)) {
    logf(LOG_NOTICE, "%zu bytes sent behind STARTTLS discarded", dropped);
  }
  c->starting_tls_ = true;
  return true;
}

void SMTPServer::end_conn(Connection* c, int end, bool send) {
  if (send) {
    // The 421 that ending() put in place of the pending replies. Best
    // effort: the client may be gone or not reading.
    const std::string* out = c->session_.output();
    if (!out->empty() && !c->handshaking_) {
      int n = c->stream()->timeout_write(out->data(), out->size(), 0);
      (void)n;
    }
  }
  c->session_.output()->clear();
  c->end_ = static_cast<SMTPSession::end_t>(end);
  if (c->tls_ != nullptr) {
    if (!c->handshaking_) c->tls_->shutdown(0);
    // Before the descriptor closes: the object touches it when it goes.
    c->tls_.reset();
  }
  // Out of the loop's set first: closing the descriptor removes it there
  // only when no other process holds a copy (a child between fork and
  // exec), and an event for the connection deleted later would find freed
  // memory.
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c->io_->fd(), nullptr);
  c->io_->close();
  // The limits count open connections: a closed one no longer counts,
  // though its handler has yet to be finished.
  {
    std::lock_guard<std::mutex> g(mu_);
    drop_peer(c->addr_);
    --active_;
    messages_ += c->session_.messages();
  }
  c->phase_.store(Connection::FINISHING, std::memory_order_release);
  queue_work(c);
}

void SMTPServer::dispatch(Connection* c) {
  c->phase_.store(Connection::PROCESSING, std::memory_order_release);
  queue_work(c);
}

void SMTPServer::queue_work(Connection* c) {
  {
    std::lock_guard<std::mutex> g(work_mu_);
    work_.push_back(c);
  }
  // Outside the lock: the worker woken does not wait for it.
  work_cv_.notify_one();
}

void SMTPServer::worker_run() {
  std::unique_lock<std::mutex> g(work_mu_);
  for (;;) {
    work_cv_.wait(g, [this] { return quit_ || !work_.empty(); });
    if (work_.empty()) return;
    Connection* c = work_.front();
    work_.pop_front();
    g.unlock();
    if (c->phase() == Connection::PROCESSING) {
      if (work_on(c)) {
        g.lock();
        continue;
      }
    } else {
      c->session_.finish(c->end_);
      c->handler_.reset();
    }
    g.lock();
    const bool first = done_.empty();
    done_.push_back(c);
    if (first) wake_->notify();
  }
}

bool SMTPServer::work_on(Connection* c) {
  for (;;) {
    SMTPSession::process_t r = c->session_.process(&c->end_, true);
    if (r == SMTPSession::OVER) {
      c->over_ = true;
      return false;
    }
    if (r == SMTPSession::TLS_NEEDED) {
      // The loop writes the 220 and runs the handshake.
      start_tls(c);
      return false;
    }
    // The replies, as far as the socket takes them now; the loop waits for
    // room for the rest.
    int w = flush(c);
    if (w != 0) {
      if (w != IOAGAIN) c->io_ret_ = w;
      return false;
    }
    // Read on while the client sent more, so that the next command needs
    // no trip through the loop. A socket the loop drained needs no read:
    // whatever arrived since then marked the connection NOTICE.
    bool more = false;
    while (!c->drained_ && !more) {
      size_t room = 0;
      char* p = c->session_.input_space(&room);
      int n = c->stream()->read(p, room);
      if (n > 0) {
        c->session_.input_added(static_cast<size_t>(n));
        more = c->session_.input_ready();
      } else if (n == IOTIMEOUT || n == IOAGAIN) {
        c->drained_ = true;
      } else {
        c->io_ret_ = n;
        return false;
      }
    }
    if (more) continue;
    c->session_.trim_input();
    const long long idle_at = now_ms() + params_.idle_ms_;
    c->idle_at_ = idle_at;
    unsigned int expected = Connection::PROCESSING;
    if (!c->phase_.compare_exchange_strong(expected, Connection::WAITING,
                                           std::memory_order_release,
                                           std::memory_order_relaxed)) {
      return false;  // the loop wants it: through collect()
    }
    // The loop has it now (it may even be gone): only the limit is ours.
    note_deadline(idle_at);
    return true;
  }
}

void SMTPServer::note_deadline(long long at_ms) {
  long long cur = worker_deadline_ms_.load();
  while (at_ms < cur && !worker_deadline_ms_.compare_exchange_weak(cur, at_ms)) {
  }
  if (at_ms < loop_wake_ms_.load()) wake_->notify();
}

void SMTPServer::collect() {
  wake_->clear();
  std::vector<Connection*> done;
  {
    std::lock_guard<std::mutex> g(work_mu_);
    done.swap(done_);
  }
  for (Connection* c : done) {
    if (c->phase() == Connection::FINISHING) {
      live_.erase(c);
      delete c;
      continue;
    }
    c->phase_.store(Connection::WAITING, std::memory_order_relaxed);
    if (stop_begun_) c->intr_ = SMTPSession::INTR_STOP;
    serve(c, false);
  }
}

void SMTPServer::sweep(long long now) {
  long long next = NEVER;
  for (Connection* c : live_) {
    Connection::phase_t phase = c->phase();
    if (phase == Connection::FINISHING) continue;
    if (c->expires_at_ <= now && c->intr_ == SMTPSession::INTR_NONE) {
      c->intr_ = SMTPSession::INTR_EXPIRED;
      c->expires_at_ = NEVER;
      // On a worker it ends when it comes back.
      if (claim(c)) {
        end_conn(c, c->session_.ending(IOINTR, c->intr_), !c->handshaking_);
        continue;
      }
    }
    // A connection on a worker: the worker publishes its idle limit when
    // it hands it back (note_deadline()).
    if (phase == Connection::WAITING && c->idle_at_ <= now) {
      if (c->handshaking_ && log_enabled(LOG_INFO)) {
        logf(LOG_INFO, "TLS handshake with %s timed out", Intoa(c->addr_).buf());
      }
      end_conn(c, c->session_.ending(IOTIMEOUT, SMTPSession::INTR_NONE), !c->handshaking_);
      continue;
    }
    if (c->expires_at_ < next) next = c->expires_at_;
    if (phase == Connection::WAITING && c->idle_at_ < next) next = c->idle_at_;
  }
  next_sweep_ms_ = next;
}

void SMTPServer::stop_all() {
  stop_begun_ = true;
  if (listener_ != nullptr) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, listener_->fd(), nullptr);
    listener_->close();
  }
  // A connection inside a handler call is ended when it comes back.
  std::vector<Connection*> all(live_.begin(), live_.end());
  for (Connection* c : all) {
    if (c->phase() == Connection::FINISHING) continue;
    c->intr_ = SMTPSession::INTR_STOP;
    if (claim(c)) end_conn(c, c->session_.ending(IOINTR, c->intr_), !c->handshaking_);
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

void SMTPServer::drop_peer(in_addr_t addr) {
  auto peer = per_peer_.find(addr);
  ASSERT(peer != per_peer_.end() && peer->second > 0);
  if (--peer->second == 0) per_peer_.erase(peer);
}

}  // namespace nubix
