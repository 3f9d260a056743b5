// Token-bucket admission in front of the sends of an IPSocket: a packet of
// len bytes needs len * 8 tokens (bits); without them it is refused with
// IORATELIMIT and never reaches the socket. Receiving is not limited (use
// the socket directly). The socket is not owned and must be set before the
// first send. Not locked: one thread sends at a time.
#ifndef NUBIX_IO_RATELIMITEDSOCKET_H
#define NUBIX_IO_RATELIMITEDSOCKET_H

#include <netinet/in.h>
#include <sys/types.h>

#include "nubix/debug/Logger.h"
#include "nubix/io/IPSocket.h"
#include "nubix/io/TokenBucket.h"

namespace nubix {

class RateLimitedSocket : public Logger {
 public:
  // Bucket depth: one largest datagram, in bits.
  static constexpr u_int64_t BUCKET_DEPTH = 65535ull * 8;

  // rate in bits per second; 0 sends without limit.
  RateLimitedSocket(const char* logpath, u_int32_t rate, IPSocket* socket);

  // The socket's result, or IORATELIMIT when the bucket refuses the packet.
  int send(const char* bp, size_t len, int flags);
  int sendto(char* bp, size_t len, int flags, in_addr_t addr, u_int16_t port);

  // The owner may change depth or rate at run time.
  TokenBucket* bucket() { return &bucket_; }
  IPSocket* socket() { return socket_; }
  void set_socket(IPSocket* socket) { socket_ = socket; }

 private:
  // IORATELIMIT when refused, else 0.
  int admit(size_t len);

  TokenBucket bucket_;
  IPSocket* socket_;
};

}  // namespace nubix

#endif  // NUBIX_IO_RATELIMITEDSOCKET_H
