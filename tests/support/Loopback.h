// Plain TCP sockets on 127.0.0.1 for tests and benchmarks that need both
// ends of a connection: a listener on a spare port, a connect, an accept
// with a limit. Header only (benchmarks include it too). Each call returns
// a descriptor the caller closes, or -1.
#ifndef NUBIX_TESTS_SUPPORT_LOOPBACK_H
#define NUBIX_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nubix {
namespace test {

// Listens on 127.0.0.1 at a port the kernel picks, stored in *port.
inline int listen_local(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next connection on lfd, waiting at most timeout_ms.
inline int accept_local(int lfd, int timeout_ms = 10000) {
  struct pollfd p = {lfd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_LOOPBACK_H
