/*
 * Drives AuthThrottle through lock-out and its expiry, forgetting on success or age, a flood of
 * distinct addresses, and concurrent callers, all with the settings from config(). Each call takes
 * an explicit millisecond timestamp, so every expected result follows from the now values the
 * tests pass in. failed() returns the delay for that failure, and locked_out() reports whether the
 * address is refused at the given time.
 */
#include "nubix/util/AuthThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nubix {
namespace {

// Five failures inside 600 s lock an address out for 60 s. Successive delays grow by 1000 ms and
// stop at 3000 ms, and at most 1000 peers are tracked.
AuthThrottle::config_t config() {
  AuthThrottle::config_t c;
  c.max_failures = 5;
  c.window_ms = 600 * 1000;
  c.lockout_ms = 60 * 1000;
  c.delay_ms = 1000;
  c.max_delay_ms = 3000;
  c.max_peers = 1000;
  return c;
}

TEST(AuthThrottle, HundredWrongPasswordsFromOneAddressLockItOut) {
  AuthThrottle t(config());
  long long now = 1000000;
  int refused = 0;
  std::vector<int> delays;
  // Each attempt is 100 ms after the last, so all 100 attempts fall within 10 s, well inside both
  // the window and the lock-out.
  for (int i = 0; i < 100; ++i, now += 100) {
    if (t.locked_out("192.0.2.7", now)) {
      ++refused;
      continue;
    }
    delays.push_back(t.failed("192.0.2.7", now));
  }
  // Only the first five attempts reach failed(). The fifth locks the address, so the other 95 are
  // refused. The delays rise 1000, 2000, 3000 and then stay at the 3000 cap.
  EXPECT_EQ(95, refused);
  EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 3000, 3000}), delays);
  // The lock-out is kept per address, so a neighbouring address is untouched.
  EXPECT_FALSE(t.locked_out("192.0.2.8", now));

  // The lock-out ends after lockout_ms (counted from the fifth failure) and
  // the count starts over.
  long long locked_at = 1000000 + 4 * 100;
  EXPECT_TRUE(t.locked_out("192.0.2.7", locked_at + 60 * 1000 - 1));
  // The lock-out ends at exactly locked_at + 60000, while 1 ms earlier it still holds.
  EXPECT_FALSE(t.locked_out("192.0.2.7", locked_at + 60 * 1000));
  t.failed("192.0.2.7", locked_at + 60 * 1000);
  // Only one failure has been counted since the count restarted, well short of five, so the
  // address is not locked again.
  EXPECT_FALSE(t.locked_out("192.0.2.7", locked_at + 60 * 1000 + 1));
}

TEST(AuthThrottle, SuccessAndAgeForgetFailures) {
  AuthThrottle t(config());
  for (int i = 0; i < 4; ++i) t.failed("a", 1000);
  // succeeded() drops the four earlier failures, so the four at 2000 leave the count at four, one
  // short of a lock-out.
  t.succeeded("a");
  for (int i = 0; i < 4; ++i) t.failed("a", 2000);
  EXPECT_FALSE(t.locked_out("a", 2000));
  EXPECT_EQ(1000, t.failed("a", 2000 + 600 * 1000));  // the window has passed
  EXPECT_FALSE(t.locked_out("a", 2000 + 600 * 1000));
  // Every call used the same address, so only one peer entry exists.
  EXPECT_EQ(1u, t.peers());
}

TEST(AuthThrottle, MemoryStaysBoundedUnderAFloodOfAddresses) {
  AuthThrottle t(config());
  // All five failures at time 0 lock the guesser out before the flood starts.
  for (int i = 0; i < 5; ++i) t.failed("203.0.113.1", 0);
  ASSERT_TRUE(t.locked_out("203.0.113.1", 0));
  // Each i yields a distinct address 10.x.y.z built from its bits, giving 100000 new peers, far
  // above max_peers.
  for (int i = 0; i < 100000; ++i) {
    t.failed("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255),
             1);
    // The guesser keeps knocking, so it stays among the recent peers.
    if (i % 500 == 0) {
      ASSERT_TRUE(t.locked_out("203.0.113.1", 1)) << i;
    }
    // The peer count must stay capped at 1000 after every insertion, not just at the end.
    ASSERT_LE(t.peers(), 1000u);
  }
  EXPECT_EQ(1000u, t.peers());
  EXPECT_TRUE(t.locked_out("203.0.113.1", 2));
}

TEST(AuthThrottle, CountsFromManyThreads) {
  AuthThrottle::config_t c = config();
  // Raised to 4000 so that the 4 × 999 = 3996 concurrent failures on "shared" stay just below the
  // lock-out.
  c.max_failures = 4000;
  AuthThrottle t(c);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 999; ++i) {
        t.failed("shared", 5);
        // Each thread uses 300 addresses of its own, 1200 in all plus "shared", so peers are
        // evicted while other threads count.
        t.failed("own" + std::to_string(k) + "." + std::to_string(i % 300), 5);
        t.locked_out("shared", 5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(t.locked_out("shared", 5));  // 3996 failures
  t.failed("shared", 5);
  t.failed("shared", 5);
  t.failed("shared", 5);
  t.failed("shared", 5);
  // Four more failures bring "shared" to exactly 4000. Reaching this count shows that no
  // concurrent increment was lost.
  EXPECT_TRUE(t.locked_out("shared", 5));
  EXPECT_LE(t.peers(), 1000u);
}

}  // namespace
}  // namespace nubix
