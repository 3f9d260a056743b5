#include "Relay.h"

#include <chrono>
#include <vector>

#include "MailDrop.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/storage/StorageConfig.h"

namespace nubixd {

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
  thread_ = std::thread([this] { loop(); });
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
  if (thread_.joinable()) thread_.join();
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
    return true;  // gone, or handled already
  }
  if (r != nubix::DS_OK) return false;
  nubix::BasicSMTPMsg msg;
  msg.from_ = rec.from_;
  msg.to_ = rec.to_;
  msg.msg_ = rec.text_;
  nubix::BasicSMTPSender sender(settings_.helo, &msg);
  nubix::SMTPClientParams params;
  params.connect_ms_ = settings_.connect_ms;
  params.reply_ms_ = settings_.reply_ms;
  nubix::SMTPClient client(params);
  int sent = client.send(&sender, settings_.addr, settings_.port);
  if (sent == nubix::SMTPClient::TEMPFAIL) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "message %llu: %d %s", static_cast<unsigned long long>(id),
           client.last_code(), client.last_text().c_str());
    }
    return false;
  }
  u_int8_t state = sent == nubix::SMTPClient::SENT ? MailRecord::RELAYED : MailRecord::REFUSED;
  if (state == MailRecord::REFUSED) {
    logf(LOG_WARN, "message %llu: refused by %s:%u: %d %s", static_cast<unsigned long long>(id),
         settings_.host.c_str(), settings_.port, client.last_code(), client.last_text().c_str());
  } else {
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
