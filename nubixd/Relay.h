// Relay: forwards the messages of a MailDrop to the next hop, oldest first,
// on a thread of its own, one SMTP connection per message (SMTPClient with
// a BasicSMTPSender that puts a "Received:" trace line in front). The
// outcome is judged per recipient: one the next hop refuses for good (5xx)
// is logged and dropped, one it defers (4xx, or the hop down) is retried
// after a pause that doubles from retry_min_ms up to retry_max_ms, alone
// with the other deferred ones. Once no recipient is left the message is
// marked RELAYED (some recipient took it) or REFUSED (none did); the mark
// is durable before the next message goes, so after a crash at most the
// message in flight is sent again (to all its recipients: which of them
// took it already is kept in memory only).
//
// Threads: start(), stop() on the owner's thread; enqueue() and the
// counters from any thread. The mail drop must outlive the relay.
#ifndef NUBIXD_RELAY_H
#define NUBIXD_RELAY_H

#include <netinet/in.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/thread/Thread.h"

namespace nubixd {

class MailDrop;

class Relay : public nubix::Logger {
 public:
  struct Settings {
    std::string host;           // for messages
    in_addr_t addr = 0;         // network order
    u_int16_t port = 25;
    std::string helo;           // our name in EHLO
    int retry_min_ms = 1000;
    int retry_max_ms = 60000;
    int connect_ms = 10000;
    int reply_ms = 60000;
    // STARTTLS, the name the next hop's certificate must be for, and AUTH
    // credentials (the context and credentials kept, not owned: they must
    // outlive the relay); the two times above replace its own.
    nubix::SMTPClientParams client;
  };

  Relay(MailDrop* drop, const Settings& settings);
  ~Relay();  // stop()

  // Queues the messages still to be relayed and starts the thread.
  void start();
  // Queues one newly taken message.
  void enqueue(u_int64_t id);
  // Ends the thread: a message in flight is finished (and marked) first, a
  // pause is cut short.
  void stop();

  // Messages handed on (for a RateEstimator); read atomically.
  int* relayed_counter() { return &relayed_; }
  int relayed() const { return __atomic_load_n(&relayed_, __ATOMIC_RELAXED); }
  size_t queued();
  int attempts_failed() const { return __atomic_load_n(&failed_, __ATOMIC_RELAXED); }

 private:
  void loop();
  // Sends one message: true when it is done with (relayed or refused).
  bool relay_one(u_int64_t id);

  // A message that some recipients took or refused, and others deferred.
  struct Partial {
    std::vector<std::string> left;  // still to try
    bool delivered = false;         // some recipient took it
  };

  MailDrop* const drop_;
  const Settings settings_;
  std::unique_ptr<nubix::Thread> thread_;  // the relay loop, while started
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<u_int64_t> queue_;
  std::map<u_int64_t, Partial> partial_;  // relay thread only
  bool stop_;
  int relayed_;
  int failed_;
};

}  // namespace nubixd

#endif  // NUBIXD_RELAY_H
