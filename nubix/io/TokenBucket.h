// A token bucket: holds up to depth_ tokens and gains rate_ tokens per
// second, measured on the monotonic clock since the last update (fractions
// of a token are carried over, not lost). A rate of 0 means "no limit":
// every drain succeeds. tokens_ can go negative through drain(), which
// takes tokens whether or not they are there (a debt repaid by refilling).
//
// Not locked: one thread uses a bucket at a time.
#ifndef NUBIX_IO_TOKENBUCKET_H
#define NUBIX_IO_TOKENBUCKET_H

#include <sys/types.h>

#include <cstdint>

#include "nubix/debug/Logger.h"

namespace nubix {

class TokenBucket : public Logger {
 public:
  // rate in tokens per second, depth in tokens. The bucket starts full.
  TokenBucket(const char* logpath, u_int64_t rate, u_int64_t depth);

  // Takes n tokens when the bucket (after refilling) holds at least n and
  // returns true; otherwise takes nothing and returns false. Always true
  // when rate() is 0.
  bool try_to_drain(u_int64_t n);
  // Takes n tokens unconditionally (the count may go negative).
  void drain(u_int64_t n);

  // Adds the tokens earned since the last update.
  void update();
  // Milliseconds until the bucket holds n tokens (0 when it does now;
  // UINT64_MAX for a rate of 0 or n beyond the depth).
  u_int64_t time_to_fill(u_int64_t n);

  void empty();
  void fill();

  // Changing the depth clips the tokens held to it; changing the rate
  // first credits the tokens earned at the old rate.
  void set_depth(u_int64_t depth);
  void set_rate(u_int64_t rate);

  u_int64_t depth() const { return depth_; }
  u_int64_t rate() const { return rate_; }
  int64_t tokens() const { return tokens_; }

 protected:
  // The monotonic clock in nanoseconds.
  static u_int64_t now_ns();

  u_int64_t depth_;
  u_int64_t rate_;
  int64_t tokens_;
  u_int64_t last_update_;  // now_ns() of the last credit
};

}  // namespace nubix

#endif  // NUBIX_IO_TOKENBUCKET_H
