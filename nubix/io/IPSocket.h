// One IPv4 socket (stream or datagram) with an explicit connection state,
// options applied from params_, and send / receive operations that go
// through the interruptible IO helpers. It either creates its own socket
// (on the first bind() or connect()) or adopts a connected descriptor (an
// accepted connection). Either way it owns the descriptor and closes it when
// destroyed; the interrupt notifier belongs to the IOHandlerBase.
//
// Every state change is logged under the socket's log path. One thread uses
// a socket at a time; another may wake a blocked operation through the
// notifier.
#ifndef NUBIX_IO_IPSOCKET_H
#define NUBIX_IO_IPSOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "nubix/debug/Logger.h"
#include "nubix/io/IOHandlerBase.h"

namespace nubix {

class IPSocket : public Logger, public virtual IOHandlerBase {
 public:
  typedef enum {
    INIT = 0,
    LISTENING = 1,
    CONNECTING = 2,
    ESTABLISHED = 3,
    RDCLOSED = 4,
    WRCLOSED = 5,
    CLOSED = 6,
    FINI = 7,
  } state_t;

  // Socket options, applied by configure() when the socket is created.
  struct ip_socket_params {
    ip_socket_params()
        : reuseaddr_(true),
          reuseport_(false),
          tcp_nodelay_(false),
          broadcast_(false),
          multicast_(false),
          mcast_ttl_(1),
          recv_bufsize_(0),
          send_bufsize_(0) {}

    bool reuseaddr_;
    bool reuseport_;
    bool tcp_nodelay_;     // stream sockets only
    bool broadcast_;       // datagram sockets only
    bool multicast_;       // datagram sockets only: join remote_addr_
    unsigned int mcast_ttl_;
    int recv_bufsize_;     // SO_RCVBUF when > 0
    int send_bufsize_;     // SO_SNDBUF when > 0
  };

  // No socket yet: bind() or connect() create it.
  IPSocket(int socktype, const char* logbase);
  // Adopts the connected descriptor sock (ESTABLISHED) and configures it.
  IPSocket(int socktype, int sock, in_addr_t remote_addr, u_int16_t remote_port,
           const char* logbase);
  virtual ~IPSocket();

  IPSocket(const IPSocket&) = delete;
  IPSocket& operator=(const IPSocket&) = delete;

  // 0, or -1 with errno set (and an error line).
  virtual int bind(in_addr_t local_addr, u_int16_t local_port);
  // 0 when connected; -1 with errno set otherwise. On a non-blocking socket
  // errno EINPROGRESS means: wait until poll_sockfd() reports POLLOUT, then
  // call async_connect_result().
  virtual int connect();
  virtual int connect(in_addr_t remote_addr, u_int16_t remote_port);
  virtual int close();
  // how: 0 read side, 1 write side, 2 both.
  virtual int shutdown(int how);

  virtual int send(const char* bp, size_t len, int flags);
  virtual int sendto(char* bp, size_t len, int flags, in_addr_t addr, u_int16_t port);
  virtual int sendmsg(const struct msghdr* msg, int flags);
  virtual int recv(char* bp, size_t len, int flags);
  // Stores the sender's address and port (host order) where the pointers
  // are not null.
  virtual int recvfrom(char* bp, size_t len, int flags, in_addr_t* addr, u_int16_t* port);
  virtual int recvmsg(struct msghdr* msg, int flags);
  // A positive result with *revents set (when not null), IOTIMEOUT, IOINTR
  // or IOERROR.
  virtual int poll_sockfd(int events, int* revents, int timeout_ms);

  // After a delayed connect: 0 (now ESTABLISHED) or the positive error
  // number of the failed connection (the state stays CONNECTING).
  int async_connect_result();

  state_t state() const { return state_; }
  int fd() const { return fd_; }
  in_addr_t local_addr() const { return local_addr_; }
  u_int16_t local_port() const { return local_port_; }
  in_addr_t remote_addr() const { return remote_addr_; }
  u_int16_t remote_port() const { return remote_port_; }

  void set_local_addr(in_addr_t addr) { local_addr_ = addr; }
  void set_local_port(u_int16_t port) { local_port_ = port; }
  void set_remote_addr(in_addr_t addr) { remote_addr_ = addr; }
  void set_remote_port(u_int16_t port) { remote_port_ = port; }
  void set_logfd(bool logfd) { logfd_ = logfd; }

  static const char* statetoa(state_t state);

  ip_socket_params params_;

 protected:
  void init_socket();
  void configure();
  void set_state(state_t state);
  // Fill local_* / remote_* from the descriptor; 0 or -1 with errno set.
  int get_local();
  int get_remote();

  int fd_;
  int socktype_;
  state_t state_;
  bool logfd_;
  in_addr_t local_addr_;    // network order
  u_int16_t local_port_;    // host order
  in_addr_t remote_addr_;   // network order
  u_int16_t remote_port_;   // host order
};

}  // namespace nubix

#endif  // NUBIX_IO_IPSOCKET_H
