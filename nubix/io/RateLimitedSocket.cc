/*
 * Both send paths call admit() first, which asks the token bucket for len * 8 tokens. Only when
 * that succeeds does the packet go on to the socket. Nothing is queued or retried here, so after
 * IORATELIMIT the caller decides whether to drop or resend.
 */
#include "nubix/io/RateLimitedSocket.h"

#include "nubix/io/IO.h"

namespace nubix {

RateLimitedSocket::RateLimitedSocket(const char* logpath, u_int32_t rate, IPSocket* socket)
    : Logger("RateLimitedSocket", "%s", logpath),
      bucket_(logpath, rate, BUCKET_DEPTH),
      socket_(socket) {}

int RateLimitedSocket::admit(size_t len) {
  ASSERT(socket_ != NULL);
  // A rate of 0 skips the bucket entirely, so unlimited sends drain no tokens.
  if (bucket_.rate() == 0) return 0;
  // In 64 bits: a 32-bit product wraps at 512 MiB and would let a huge
  // packet through for (almost) nothing.
  const u_int64_t bits = static_cast<u_int64_t>(len) * 8;
  // For example, a 1500-byte packet asks for 12000 tokens. With only 8000 in the bucket it is
  // refused, and the debug line shows that count.
  if (!bucket_.try_to_drain(bits)) {
    if (log_enabled(LOG_DEBUG)) {
      logf(LOG_DEBUG, "can't send %zu byte packet since only %llu tokens in bucket", len,
           static_cast<unsigned long long>(bucket_.tokens()));
    }
    return IORATELIMIT;
  }
  if (log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "%llu tokens sufficient for %zu byte packet",
         static_cast<unsigned long long>(bucket_.tokens()), len);
  }
  return 0;
}

int RateLimitedSocket::send(const char* bp, size_t len, int flags) {
  int r = admit(len);
  if (r != 0) return r;
  return socket_->send(bp, len, flags);
}

int RateLimitedSocket::sendto(char* bp, size_t len, int flags, in_addr_t addr,
                              u_int16_t port) {
  int r = admit(len);
  if (r != 0) return r;
  return socket_->sendto(bp, len, flags, addr, port);
}

}  // namespace nubix
