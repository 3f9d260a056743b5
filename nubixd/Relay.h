// Relay: forwards the messages of a MailDrop to the next hop, oldest first,
// on a thread of its own, one SMTP connection per message (SMTPClient with
// a BasicSMTPSender). A message the next hop takes is marked RELAYED, one
// it refuses for good (5xx) REFUSED; both marks are durable before the next
// message goes, so after a crash at most the message in flight is sent
// again. When the next hop is down or answers 4xx the same message is
// retried after a pause that doubles from retry_min_ms up to retry_max_ms.
//
// Threads: start(), stop() on the owner's thread; enqueue() and the
// counters from any thread. The mail drop must outlive the relay.
#ifndef NUBIXD_RELAY_H
#define NUBIXD_RELAY_H

#include <netinet/in.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "nubix/debug/Logger.h"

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

  MailDrop* const drop_;
  const Settings settings_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<u_int64_t> queue_;
  bool stop_;
  int relayed_;
  int failed_;
};

}  // namespace nubixd

#endif  // NUBIXD_RELAY_H
