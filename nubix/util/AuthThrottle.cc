/*
 * Counts login failures per peer in a list ordered by least recent use, with a hash map from peer
 * to list node for direct lookup. Every public call takes lock_. touch() moves a peer's entry to
 * the back and clears an expired lock-out or stale failures. failed() adds entries and evicts from
 * the front when the list is full. succeeded() removes the peer.
 */
#include "nubix/util/AuthThrottle.h"

#include <time.h>

#include <algorithm>

namespace nubix {

long long AuthThrottle::monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds become milliseconds: 2 s plus 500000000 ns gives 2500.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

AuthThrottle::AuthThrottle(const config_t& config)
    : Logger("AuthThrottle", "/nubix/util/auth"),
      config_(config),
      lock_("/nubix/util/auth", Mutex::TYPE_FAST, true, "AuthThrottle") {}

AuthThrottle::Entry* AuthThrottle::touch(const std::string& peer, long long now_ms) {
  auto it = index_.find(peer);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so index_ still points at it.
  order_.splice(order_.end(), order_, it->second);
  Entry* e = &*it->second;
  // An expired lock-out also clears the failure count, so the peer starts fresh.
  if (e->locked_until_ms != 0 && now_ms >= e->locked_until_ms) {
    e->locked_until_ms = 0;
    e->failures = 0;
  }
  if (e->failures > 0 && now_ms - e->first_failure_ms >= config_.window_ms) e->failures = 0;
  return e;
}

bool AuthThrottle::locked_out(const std::string& peer, long long now_ms) {
  if (now_ms < 0) now_ms = monotonic_ms();
  ScopeLock l(&lock_, "locked_out");
  Entry* e = touch(peer, now_ms);
  return e != nullptr && e->locked_until_ms != 0;
}

int AuthThrottle::failed(const std::string& peer, long long now_ms) {
  if (now_ms < 0) now_ms = monotonic_ms();
  ScopeLock l(&lock_, "failed");
  Entry* e = touch(peer, now_ms);
  if (e == nullptr) {
    // With max_peers 0 nothing is tracked: only the base delay, never a lock-out.
    if (config_.max_peers == 0) return config_.delay_ms;
    if (order_.size() >= config_.max_peers) {
      index_.erase(order_.front().peer);
      order_.pop_front();
    }
    order_.push_back(Entry{peer, 0, now_ms, 0});
    index_[peer] = std::prev(order_.end());
    e = &order_.back();
  }
  if (e->failures == 0) e->first_failure_ms = now_ms;
  ++e->failures;
  if (e->locked_until_ms == 0 && e->failures >= config_.max_failures) {
    // Zero means not locked, so a lockout_ms of 0 is raised to 1 ms.
    e->locked_until_ms = now_ms + std::max(config_.lockout_ms, 1);
    if (log_enabled(LOG_NOTICE)) {
      logf(LOG_NOTICE, "%s locked out for %d s after %d failed logins", peer.c_str(),
           config_.lockout_ms / 1000, e->failures);
    }
  }
  // Computed in long long: with delay_ms 1000, 3 failures give 3000, and 7 failures give 7000,
  // capped at 5000.
  long long delay = static_cast<long long>(config_.delay_ms) * e->failures;
  return static_cast<int>(std::min<long long>(delay, config_.max_delay_ms));
}

void AuthThrottle::succeeded(const std::string& peer) {
  ScopeLock l(&lock_, "succeeded");
  auto it = index_.find(peer);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

size_t AuthThrottle::peers() const {
  ScopeLock l(&lock_, "peers");
  return order_.size();
}

}  // namespace nubix
