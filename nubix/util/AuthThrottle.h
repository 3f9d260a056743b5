// AuthThrottle: counts failed logins per peer address, so a service can
// slow down and then shut out a peer that guesses passwords.
//
// Every failure makes the answer wait longer (delay_ms times the failures
// counted, at most max_delay_ms). The max_failures-th failure within
// window_ms locks the peer out for lockout_ms: locked_out() is true and the
// service refuses it without looking at its credentials. A success forgets
// the peer's failures. Failures older than window_ms are forgotten too.
//
// Memory is bounded: at most max_peers addresses are tracked; past that the
// one not heard from for the longest time is forgotten. A locked-out peer
// that keeps trying stays recent, so a flood from other addresses cannot
// push it out unless it stops (in which case its lock-out no longer matters).
//
// Times are milliseconds of the monotonic clock; the now_ms argument
// (negative: the clock now) lets a test move time. Logs the lock-out of a
// peer (address only). Any thread may call any operation.
#ifndef NUBIX_UTIL_AUTHTHROTTLE_H
#define NUBIX_UTIL_AUTHTHROTTLE_H

#include <list>
#include <string>
#include <unordered_map>

#include "nubix/debug/Logger.h"
#include "nubix/thread/Mutex.h"

namespace nubix {

class AuthThrottle : public Logger {
 public:
  struct config_t {
    int max_failures = 5;
    int window_ms = 15 * 60 * 1000;
    int lockout_ms = 15 * 60 * 1000;
    int delay_ms = 1000;
    int max_delay_ms = 5000;
    size_t max_peers = 10000;
  };

  explicit AuthThrottle(const config_t& config);
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // True while peer is locked out.
  bool locked_out(const std::string& peer, long long now_ms = -1);
  // Counts a failure of peer; returns the delay in ms to wait before the
  // answer. After the failure that locks the peer out, locked_out() is true.
  int failed(const std::string& peer, long long now_ms = -1);
  // Forgets the failures of peer.
  void succeeded(const std::string& peer);

  // Addresses tracked now.
  size_t peers() const;

  static long long monotonic_ms();

 private:
  struct Entry {
    std::string peer;
    int failures;
    long long first_failure_ms;
    long long locked_until_ms;
  };
  typedef std::list<Entry> order_t;  // least recently heard from first

  // The entry of peer moved to the back, or null; forgets stale failures.
  Entry* touch(const std::string& peer, long long now_ms);

  const config_t config_;
  mutable Mutex lock_;
  order_t order_;
  std::unordered_map<std::string, order_t::iterator> index_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_AUTHTHROTTLE_H
