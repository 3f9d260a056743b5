// TokenBucket and RateLimitedSocket with a real UDP socket on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <string>
#include <thread>

#include "nubix/io/RateLimitedSocket.h"
#include "nubix/io/TokenBucket.h"
#include "tests/support/LogWatch.h"

namespace nubix {
namespace {

using test::LogWatch;

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

// A UDP socket that counts the packets handed to it.
class CountingSocket : public IPSocket {
 public:
  CountingSocket() : IPSocket(SOCK_DGRAM, "/test/rl/sock") {}
  int send(const char* bp, size_t len, int flags) override {
    ++sends;
    return IPSocket::send(bp, len, flags);
  }
  int sendto(char* bp, size_t len, int flags, in_addr_t addr, u_int16_t port) override {
    ++sends;
    return IPSocket::sendto(bp, len, flags, addr, port);
  }
  int sends = 0;
};

// A sender connected to a bound receiver.
class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, rx_.bind(kLoopback, 0));
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    getsockname(rx_.fd(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    ASSERT_EQ(0, tx_.connect(kLoopback, port_));
  }
  // Bytes of the next datagram waiting at the receiver, or IOAGAIN.
  int received() {
    char buf[2048];
    return rx_.recv(buf, sizeof(buf), MSG_DONTWAIT);
  }

  IPSocket rx_{SOCK_DGRAM, "/test/rl/rx"};
  CountingSocket tx_;
  u_int16_t port_ = 0;
};

TEST_F(RateLimitTest, RateZeroSendsEverythingSilently) {
  RateLimitedSocket rl("/test/rl", 0, &tx_);
  EXPECT_EQ(0u, rl.bucket()->rate());
  LogWatch lw;
  std::string pkt(1400, 'p');
  for (int i = 0; i < 50; ++i) ASSERT_EQ(1400, rl.send(pkt.data(), pkt.size(), 0));
  EXPECT_EQ(50, tx_.sends);
  EXPECT_EQ(1400, received());
  EXPECT_FALSE(lw.contains("tokens")) << lw.since();
}

TEST_F(RateLimitTest, KnownBucketAdmitsThenRefuses) {
  RateLimitedSocket rl("/test/rl", 1, &tx_);  // 1 bit/s: no refill to speak of
  EXPECT_STREQ("/test/rl", rl.logpath());
  rl.bucket()->set_depth(1000);
  rl.bucket()->fill();
  ASSERT_EQ(1000, rl.bucket()->tokens());
  LogWatch lw;
  std::string pkt(125, 'a');
  EXPECT_EQ(125, rl.send(pkt.data(), pkt.size(), 0));
  EXPECT_EQ(0, rl.bucket()->tokens());
  EXPECT_TRUE(lw.contains("/test/rl debug: 0 tokens sufficient for 125 byte packet"))
      << lw.since();
  EXPECT_EQ(125, received());

  lw.mark();
  char one = 'b';
  EXPECT_EQ(IORATELIMIT, rl.sendto(&one, 1, 0, kLoopback, port_));
  EXPECT_TRUE(lw.contains("/test/rl debug: can't send 1 byte packet since only 0 tokens in bucket"))
      << lw.since();
  EXPECT_FALSE(lw.contains(" error: "));
  EXPECT_EQ(1, tx_.sends);  // the refused packet never reached the socket
  EXPECT_EQ(IOAGAIN, received());

  // A zero-length packet needs no tokens.
  EXPECT_EQ(0, rl.send(&one, 0, 0));
  EXPECT_EQ(2, tx_.sends);
}

TEST_F(RateLimitTest, SendtoIsAdmittedLikeSend) {
  RateLimitedSocket rl("/test/rl", 8000, &tx_);
  EXPECT_EQ(8000u, rl.bucket()->rate());
  EXPECT_EQ(RateLimitedSocket::BUCKET_DEPTH, rl.bucket()->depth());
  // A full bucket holds one 65535-byte datagram's worth of bits.
  char pkt[1000] = {0};
  int sent = 0;
  while (rl.sendto(pkt, sizeof(pkt), 0, kLoopback, port_) == 1000) ++sent;
  EXPECT_GE(sent, 65);  // 524280 / 8000 bits, plus a little refill
  EXPECT_LE(sent, 70);
}

// The bit count of a packet is computed in 64 bits: at 512 MiB a 32-bit
// count wraps to 0 and the packet would pass for free.
TEST_F(RateLimitTest, HugePacketsCannotWrapTheBitCount) {
  const size_t len = size_t(1) << 29;
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, p);
  RateLimitedSocket rl("/test/rl", 1000000, &tx_);
  LogWatch lw;
  EXPECT_EQ(IORATELIMIT, rl.send(static_cast<const char*>(p), len, 0));
  EXPECT_EQ(IORATELIMIT, rl.send(static_cast<const char*>(p), len + 1, 0));
  EXPECT_EQ(0, tx_.sends);
  EXPECT_TRUE(lw.contains("can't send 536870912 byte packet since only 524280 tokens"))
      << lw.since();
  munmap(p, len);
}

TEST(RateLimitDeathTest, NoSocket) {
  RateLimitedSocket rl("/test/rl", 100, nullptr);
  EXPECT_EQ(nullptr, rl.socket());
  EXPECT_DEATH(rl.send("x", 1, 0), "ASSERTION FAILED \\(socket_ != NULL\\)");
}

TEST(TokenBucketTest, DrainsAndRefusesWithoutTakingTokens) {
  TokenBucket b("/test/tb", 1, 100);
  EXPECT_EQ(100, b.tokens());
  EXPECT_TRUE(b.try_to_drain(60));
  EXPECT_EQ(40, b.tokens());
  EXPECT_FALSE(b.try_to_drain(41));
  EXPECT_EQ(40, b.tokens());
  EXPECT_TRUE(b.try_to_drain(40));
  EXPECT_FALSE(b.try_to_drain(1));
  b.drain(30);  // into debt
  EXPECT_EQ(-30, b.tokens());
  EXPECT_FALSE(b.try_to_drain(0));  // a debt blocks even empty packets
  b.fill();
  EXPECT_EQ(100, b.tokens());
  b.set_depth(10);
  EXPECT_EQ(10, b.tokens());
  b.empty();
  EXPECT_EQ(0, b.tokens());
  EXPECT_EQ(0u, b.time_to_fill(0));
  EXPECT_EQ(UINT64_MAX, b.time_to_fill(11));  // beyond the depth
}

TEST(TokenBucketTest, RefillsWithElapsedTimeUpToTheDepth) {
  TokenBucket b("/test/tb", 1000, 100);  // 1 token per ms
  b.empty();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  b.update();
  EXPECT_GE(b.tokens(), 30);
  EXPECT_LE(b.tokens(), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  b.update();
  EXPECT_EQ(100, b.tokens());  // capped at the depth

  b.empty();
  u_int64_t wait = b.time_to_fill(50);
  EXPECT_GT(wait, 40u);
  EXPECT_LE(wait, 50u);
}

TEST(TokenBucketTest, SlowRatesKeepFractions) {
  // 10 tokens/s: updates every few ms each earn a fraction of a token,
  // which must add up instead of being dropped. The count is checked
  // against the time that really passed, which a loaded machine stretches.
  TokenBucket b("/test/tb", 10, 100);
  auto t0 = std::chrono::steady_clock::now();
  b.empty();
  auto t1 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t1 < std::chrono::milliseconds(350)) {
    b.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto t2 = std::chrono::steady_clock::now();
  b.update();
  auto t3 = std::chrono::steady_clock::now();
  auto tenths = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  };
  EXPECT_GE(b.tokens(), tenths(t2 - t1));
  EXPECT_LE(b.tokens(), tenths(t3 - t0) + 1);
  EXPECT_GE(b.tokens(), 3);
}

TEST(TokenBucketTest, RateZeroIsNoLimitAndHugeRatesDoNotOverflow) {
  TokenBucket none("/test/tb", 0, 10);
  EXPECT_TRUE(none.try_to_drain(1000000));
  EXPECT_EQ(10, none.tokens());
  EXPECT_EQ(0u, none.time_to_fill(5));
  EXPECT_EQ(UINT64_MAX, none.time_to_fill(50));

  // elapsed ns * rate is far beyond 64 bits here.
  TokenBucket fast("/test/tb", UINT64_MAX / 2, 1000000000000000ull);
  fast.empty();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fast.update();
  EXPECT_EQ(1000000000000000ll, fast.tokens());
}

}  // namespace
}  // namespace nubix
