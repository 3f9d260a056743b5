/*
 * Implements the token bucket on the monotonic clock, refilling lazily. Each public operation
 * except empty and fill first calls update, which credits whole tokens earned since last_update_.
 * last_update_ then moves forward only by the time those tokens took.
 */
#include "nubix/io/TokenBucket.h"

#include <time.h>

namespace nubix {

namespace {

const u_int64_t kNsPerSec = 1000000000ull;

// depth_ is unsigned but tokens_ is signed, so depths above INT64_MAX are treated as INT64_MAX.
int64_t clamp_depth(u_int64_t depth) {
  return depth > static_cast<u_int64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(depth);
}

}  // namespace

u_int64_t TokenBucket::now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u_int64_t>(ts.tv_sec) * kNsPerSec + static_cast<u_int64_t>(ts.tv_nsec);
}

TokenBucket::TokenBucket(const char* logpath, u_int64_t rate, u_int64_t depth)
    : Logger("TokenBucket", "%s", logpath),
      depth_(depth),
      rate_(rate),
      tokens_(clamp_depth(depth)),
      last_update_(now_ns()) {
  logpath_appendf("/bucket");
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "created bucket: rate %llu depth %llu", static_cast<unsigned long long>(rate),
         static_cast<unsigned long long>(depth));
  }
}

void TokenBucket::update() {
  const u_int64_t now = now_ns();
  const int64_t full = clamp_depth(depth_);
  if (rate_ == 0 || tokens_ >= full || now <= last_update_) {
    // While full or unlimited the clock is moved on, so time spent full is never credited later.
    if (tokens_ >= full || rate_ == 0) last_update_ = now;
    return;
  }
  const u_int64_t elapsed = now - last_update_;
  // 128-bit product: elapsed * rate cannot wrap.
  const unsigned __int128 earned128 =
      static_cast<unsigned __int128>(elapsed) * rate_ / kNsPerSec;
  // Example: at rate 3, 200 ms earns 0.6 tokens, floored to 0; last_update_ stays put, so the time
  // counts later.
  if (earned128 == 0) return;  // keep the fraction for the next update
  const u_int64_t room = static_cast<u_int64_t>(full - tokens_);
  if (earned128 >= room) {
    tokens_ = full;
    last_update_ = now;
  } else {
    // Example: at rate 3, 500 ms earns 1 token. last_update_ advances by ceil(1e9/3) = 333,333,334
    // ns, and the remaining 166,666,666 ns carry over.
    const u_int64_t earned = static_cast<u_int64_t>(earned128);
    tokens_ += static_cast<int64_t>(earned);
    // Advance only by the time the whole tokens took.
    last_update_ += static_cast<u_int64_t>(
        (static_cast<unsigned __int128>(earned) * kNsPerSec + rate_ - 1) / rate_);
  }
}

bool TokenBucket::try_to_drain(u_int64_t n) {
  if (rate_ == 0) return true;
  update();
  if (tokens_ < 0 || static_cast<u_int64_t>(tokens_) < n) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "try_to_drain(%llu): only %lld tokens", static_cast<unsigned long long>(n),
           static_cast<long long>(tokens_));
    }
    return false;
  }
  tokens_ -= static_cast<int64_t>(n);
  return true;
}

void TokenBucket::drain(u_int64_t n) {
  update();
  const int64_t take = n > static_cast<u_int64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  // Saturates at INT64_MIN instead of wrapping on a huge debt.
  tokens_ = (tokens_ < INT64_MIN + take) ? INT64_MIN : tokens_ - take;
}

u_int64_t TokenBucket::time_to_fill(u_int64_t n) {
  update();
  if (tokens_ >= 0 && static_cast<u_int64_t>(tokens_) >= n) return 0;
  if (rate_ == 0 || n > depth_) return UINT64_MAX;
  // A negative balance adds to what is missing. Example: tokens -2, n 3, rate 4 gives missing 5
  // and ceil(5000/4) = 1250 ms.
  const unsigned __int128 missing = static_cast<unsigned __int128>(n) - tokens_;
  const unsigned __int128 ms = (missing * 1000 + rate_ - 1) / rate_;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<u_int64_t>(ms);
}

void TokenBucket::empty() {
  tokens_ = 0;
  last_update_ = now_ns();
}

void TokenBucket::fill() {
  tokens_ = clamp_depth(depth_);
  last_update_ = now_ns();
}

void TokenBucket::set_depth(u_int64_t depth) {
  update();
  depth_ = depth;
  if (tokens_ > clamp_depth(depth)) tokens_ = clamp_depth(depth);
}

void TokenBucket::set_rate(u_int64_t rate) {
  update();
  rate_ = rate;
  // Restarting the clock keeps elapsed time from being credited at the new rate.
  last_update_ = now_ns();
}

}  // namespace nubix
