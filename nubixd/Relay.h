// Relay: forwards the messages of a MailDrop to the next hop over
// `connections` parallel SMTP sessions, each a nubix::Thread that takes up
// to `batch` due messages at a time and sends them over one connection
// (SMTPClient::send_batch: RSET between them, pipelined when the next hop
// offers PIPELINING), so a busy queue costs one connection per batch, and
// an idle one none.
//
// The schedule is ordered by next-attempt time. Each recipient of a
// message ends sent, bounced (5xx) or deferred (4xx, or the hop down); a
// message with deferred recipients waits a pause that doubles per attempt
// from retry_min_ms up to retry_max_ms, alone, while the others go on.
// Once a message is older than lifetime_s, its recipients not yet sent
// bounce. The outcome of a whole batch is recorded under one journal sync
// (MailDrop::update), which removes the messages that are done.
//
// Bounces: for the recipients that bounced, a delivery status notification
// (nubix::DeliveryReport) goes to the sender as a new message of the queue;
// never to the null sender <>, and a notification that bounces itself is
// dropped with a log line.
//
// After a crash the messages of the batches in flight go out once more to
// the recipients not recorded as done.
//
// On a shared queue (MailDrop::shared()) the schedule is the server's:
// each session claims up to `batch` due messages for `lease_ms` under
// the daemon's name (MailDrop::Settings::instance), and a thread of its own renews the claims of the batches in
// flight every third of the lease, so that only a daemon that died (or
// hangs) loses its claims to the others. enqueue() only wakes a session.
//
// Threads: start(), stop() on the owner's thread; the rest from any
// thread. The mail drop must outlive the relay.
#ifndef NUBIXD_RELAY_H
#define NUBIXD_RELAY_H

#include <netinet/in.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MailRecord.h"
#include "nubix/debug/Logger.h"
#include "nubix/io/Notifier.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/thread/Mutex.h"
#include "nubix/thread/Thread.h"

namespace nubixd {

class MailDrop;

class Relay : public nubix::Logger {
 public:
  struct Settings {
    std::string host;           // for messages
    in_addr_t addr = 0;         // network order
    u_int16_t port = 25;
    std::string helo;           // our name in EHLO and in trace lines
    int retry_min_ms = 1000;
    int retry_max_ms = 60000;
    int connect_ms = 10000;
    int reply_ms = 60000;
    int connections = 4;        // parallel sessions
    int batch = 100;            // messages per session at most
    int lifetime_s = 5 * 24 * 3600;  // in the queue before it bounces
    int lease_ms = 60000;       // shared queue: how long a claim lasts
    // STARTTLS, the name the next hop's certificate must be for, and AUTH
    // credentials (the context and credentials kept, not owned: they must
    // outlive the relay); the two times above replace its own.
    nubix::SMTPClientParams client;
  };

  // What the queue holds, for the console.
  struct QueueCounts {
    size_t messages = 0;
    size_t queued = 0, deferred = 0, sent = 0, bounced = 0;  // recipients
    size_t held = 0;        // messages
    size_t unreadable = 0;  // messages
    u_int64_t oldest_us = 0;  // arrival of the oldest message not done; 0: none
    bool ok = true;           // false: the store could not be read
  };

  Relay(MailDrop* drop, const Settings& settings);
  ~Relay();  // stop()

  // Schedules the stored messages still to be relayed and starts the
  // sessions.
  void start();
  // Schedules one newly taken message, due at once.
  void enqueue(u_int64_t id);
  // Ends the sessions: a batch in flight is finished (and recorded) first,
  // a pause is cut short.
  void stop();

  // Console operations. hold(): keeps a message from the relay (true) or
  // gives it back (false); 0, DS_NOTFOUND, or -1. forget(): a message
  // removed by the operator leaves the schedule. flush(): every waiting
  // message is due now.
  int hold(u_int64_t id, bool held);
  void forget(u_int64_t id);
  void flush();
  // Counts from the store (reads every message).
  static QueueCounts count_store(MailDrop* drop);

  // Messages handed on (for a RateEstimator); read atomically.
  int* relayed_counter() { return &relayed_; }
  int relayed() const { return __atomic_load_n(&relayed_, __ATOMIC_RELAXED); }
  int bounces() const { return __atomic_load_n(&bounces_, __ATOMIC_RELAXED); }
  // Messages scheduled or in flight.
  size_t queued();
  // Sessions that reached no next hop.
  int attempts_failed() const { return __atomic_load_n(&failed_, __ATOMIC_RELAXED); }

 private:
  struct Worker {
    Worker() : wake("/nubixd/relay", true) {}
    std::unique_ptr<nubix::Thread> thread;
    nubix::Notifier wake;
    bool idle = false;  // waits for work; under mu_
    int failed_claims = 0;  // in a row: the shared queue's server away
    nubix::SMTPClient* client = nullptr;  // talking to the next hop; under mu_
  };

  void loop(int n);
  // Takes the next batch from the shared queue (mu_ not held); the time to
  // wait when there is none, which grows up to MAX_AWAY_WAIT_MS while the
  // server stays away (a new message wakes the session sooner).
  int claim_due(Worker* self, std::vector<u_int64_t>* ids);
  // Renews the claims of the batches in flight until stop().
  void renew_loop();
  // Takes up to batch due messages into busy_; the time to wait (ms) when
  // there is none. Under mu_.
  int take_due(std::vector<u_int64_t>* ids);
  void schedule(u_int64_t id, u_int64_t at);  // under mu_
  void unschedule(u_int64_t id);              // under mu_
  void wake_one();                            // under mu_
  // Sends a batch and records its outcome.
  void send(Worker* self, const std::vector<u_int64_t>& ids);
  // Queues the notification of failed to rec's sender (when it gets one).
  void bounce(const MailRecord& rec, const std::vector<const MailRecipient*>& failed);
  u_int64_t backoff_us(u_int32_t attempts) const;

  MailDrop* const drop_;
  const Settings settings_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<nubix::Thread> renewer_;  // shared queue
  nubix::Notifier renew_wake_;
  nubix::Mutex mu_;
  std::multimap<u_int64_t, u_int64_t> due_;  // next try -> id
  std::map<u_int64_t, u_int64_t> when_;      // id -> next try, for due_
  std::set<u_int64_t> busy_;                 // in a batch now
  std::set<u_int64_t> held_;
  bool stop_;
  int relayed_;
  int failed_;
  int bounces_;
  u_int64_t last_sweep_us_;
};

}  // namespace nubixd

#endif  // NUBIXD_RELAY_H
