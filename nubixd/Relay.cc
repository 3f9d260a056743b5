#include "Relay.h"

#include <string.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "MailDrop.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/storage/StorageConfig.h"

namespace nubixd {

namespace {

// Sends a stored message with the trace line of its receipt here in front
// (RFC 5321 section 4.4), which is what lets a next hop, or this daemon
// when mail comes back to it, count the hops and stop a loop. The record
// does not keep the peer's greeting, so the from part says "unknown".
class TracedSender : public nubix::BasicSMTPSender {
 public:
  TracedSender(const std::string& helo, nubix::BasicSMTPMsg* msg, u_int64_t id,
               u_int64_t arrival_us)
      : BasicSMTPSender(helo, msg), id_(id), arrival_us_(arrival_us) {}

  void get_RECEIVED(std::string* received) override {
    time_t t = static_cast<time_t>(arrival_us_ / 1000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &tm);
    *received = "Received: from unknown by " + helo_domain_ + " with ESMTP id " +
                std::to_string(id_) + "; " + date;
  }

 private:
  const u_int64_t id_;
  const u_int64_t arrival_us_;
};

}  // namespace

using nubix::LOG_DEBUG;
using nubix::LOG_INFO;
using nubix::LOG_WARN;

Relay::Relay(MailDrop* drop, const Settings& settings)
    : Logger("Relay", "/nubixd/relay"),
      drop_(drop),
      settings_(settings),
      stop_(false),
      relayed_(0),
      failed_(0) {}

Relay::~Relay() { stop(); }

void Relay::start() {
  std::vector<u_int64_t> ids;
  drop_->ids_in_state(MailRecord::QUEUED, &ids);
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.insert(queue_.begin(), ids.begin(), ids.end());
  }
  if (!ids.empty()) logf(LOG_INFO, "%zu stored messages still to relay", ids.size());
  thread_.reset(new nubix::Thread("relay", [this] { loop(); }));
  int err = thread_->start();
  if (err != 0) {
    logf(nubix::LOG_CRIT, "cannot start the relay thread: %s", strerror(err));
    thread_.reset();
  }
}

void Relay::enqueue(u_int64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  queue_.push_back(id);
  cv_.notify_all();
}

void Relay::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_ != nullptr) {
    thread_->join();
    thread_.reset();
  }
}

size_t Relay::queued() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void Relay::loop() {
  int pause_ms = settings_.retry_min_ms;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    u_int64_t id = queue_.front();
    l.unlock();
    bool done = relay_one(id);
    l.lock();
    if (done) {
      queue_.pop_front();
      pause_ms = settings_.retry_min_ms;
      continue;
    }
    // The next hop is down or busy: the same message again after a pause.
    __atomic_add_fetch(&failed_, 1, __ATOMIC_RELAXED);
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "message %llu: next hop %s:%u not reached, next try in %d ms",
           static_cast<unsigned long long>(id), settings_.host.c_str(), settings_.port, pause_ms);
    }
    cv_.wait_for(l, std::chrono::milliseconds(pause_ms), [this] { return stop_; });
    pause_ms = pause_ms * 2 > settings_.retry_max_ms ? settings_.retry_max_ms : pause_ms * 2;
  }
}

bool Relay::relay_one(u_int64_t id) {
  MailRecord rec;
  int r = drop_->get(id, &rec);
  if (r == nubix::DS_NOTFOUND || (r == nubix::DS_OK && rec.state_ != MailRecord::QUEUED)) {
    partial_.erase(id);
    return true;  // gone, or handled already
  }
  if (r != nubix::DS_OK) return false;
  // A message some recipients took already goes to the others only.
  auto part = partial_.find(id);
  nubix::BasicSMTPMsg msg;
  msg.from_ = rec.from_;
  msg.to_ = part != partial_.end() ? part->second.left : rec.to_;
  msg.msg_ = rec.text_;
  TracedSender sender(settings_.helo, &msg, id, rec.arrival_us_);
  nubix::SMTPClientParams params = settings_.client;
  params.connect_ms_ = settings_.connect_ms;
  params.reply_ms_ = settings_.reply_ms;
  nubix::SMTPClient client(params);
  client.send(&sender, settings_.addr, settings_.port);

  Partial& p = partial_[id];
  p.left.clear();
  for (const nubix::SMTPClient::Recipient& rc : client.recipients()) {
    if (rc.result_ == nubix::SMTPClient::SENT) {
      p.delivered = true;
    } else if (rc.result_ == nubix::SMTPClient::TEMPFAIL) {
      p.left.push_back(rc.address_);
      if (log_enabled(LOG_DEBUG)) {
        logf(LOG_DEBUG, "message %llu to %s: %d %s", static_cast<unsigned long long>(id),
             rc.address_.c_str(), rc.code_, rc.text_.c_str());
      }
    } else {
      logf(LOG_WARN, "message %llu: %s refused by %s:%u: %d %s",
           static_cast<unsigned long long>(id), rc.address_.c_str(), settings_.host.c_str(),
           settings_.port, rc.code_, rc.text_.c_str());
    }
  }
  if (!p.left.empty()) return false;
  // Every recipient is done with: relayed when any of them took it.
  u_int8_t state = p.delivered ? MailRecord::RELAYED : MailRecord::REFUSED;
  partial_.erase(id);
  if (state == MailRecord::RELAYED) {
    __atomic_add_fetch(&relayed_, 1, __ATOMIC_RELAXED);
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "message %llu relayed to %s:%u", static_cast<unsigned long long>(id),
           settings_.host.c_str(), settings_.port);
    }
  }
  drop_->set_state(id, state);
  return true;
}

}  // namespace nubixd
