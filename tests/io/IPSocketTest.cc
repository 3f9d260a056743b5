// IPSocket and IPClient on TCP and UDP sockets bound to 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "nubix/io/IPClient.h"
#include "nubix/io/IPSocket.h"
#include "nubix/io/NetUtils.h"
#include "tests/support/LogWatch.h"

namespace nubix {
namespace {

using test::LogWatch;

// Kept in network byte order, so it goes straight into sin_addr.s_addr and compares directly with
// remote_addr() and the address recvfrom() reports.
const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

// A plain listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int fd;
  u_int16_t port;
  Listener() {
    // Binding to port 0 lets the kernel pick a free port; getsockname() below reads it back and
    // ntohs() turns it into the host-order number that connect() and the log lines take.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    EXPECT_EQ(0, ::listen(fd, 8));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Passes no address buffers, so only the accepted descriptor comes back; each caller closes it.
  int accept() { return ::accept(fd, nullptr, nullptr); }
};

// A port on 127.0.0.1 that nothing listens on.
u_int16_t closed_port() {
  Listener l;
  return l.port;  // closed again when l goes
}

// Makes the protected statetoa() and the fd_ and set_state() members reachable from the tests.
class LoggedSocket : public IPSocket {
 public:
  using IPSocket::IPSocket;
  using IPSocket::statetoa;
  // Forgets a descriptor that was closed behind the socket's back.
  void forget_fd() {
    // Used after the descriptor was closed directly with ::close(), so the object no longer holds
    // a number the test has already released.
    fd_ = -1;
    set_state(FINI);
  }
};

// The lines written under exactly the log path path since lw's mark, each
// as "<level>: <message>".
std::vector<std::string> lines_of(const LogWatch& lw, const std::string& path) {
  // Each line is matched on "] " + path + " ", so the path must end right before the space:
  // "/test/cfg/5" does not match a line logged under "/test/cfg/50".
  std::vector<std::string> out;
  std::string text = lw.since();
  const std::string key = "] " + path + " ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline is still taken, by ending it at the end of the text.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    size_t k = line.find(key);
    // For a line "... ] /test/eisconn/7 debug: state X" and path "/test/eisconn/7" this keeps
    // "debug: state X".
    if (k != std::string::npos) out.push_back(line.substr(k + key.size()));
    pos = eol + 1;
  }
  return out;
}

TEST(IntoaTest, DottedQuad) {
  struct {
    const char* text;
  } cases[] = {{"0.0.0.0"}, {"127.0.0.1"}, {"10.20.30.40"}, {"255.255.255.255"},
               {"239.1.2.3"}, {"1.0.100.9"}};
  for (const auto& c : cases) {
    // inet_addr() yields network order, so each case checks a full text to address to text round
    // trip.
    Intoa a(inet_addr(c.text));
    EXPECT_STREQ(c.text, a.buf());
  }
  char buf[16];
  const char* s = _intoa(inet_addr("192.168.100.200"), buf, sizeof(buf));
  EXPECT_STREQ("192.168.100.200", s);
  EXPECT_EQ(buf, s);  // exactly fills the buffer
}

// Before connect there is no descriptor, and remote_addr() reports INADDR_NONE.
TEST(IPSocketTest, BlockingConnectAndConnectAgain) {
  Listener l;
  IPSocket s(SOCK_STREAM, "/test/sock");
  EXPECT_EQ(IPSocket::INIT, s.state());
  EXPECT_EQ(-1, s.fd());
  EXPECT_EQ(INADDR_NONE, s.remote_addr());
  LogWatch lw;
  ASSERT_EQ(0, s.connect(kLoopback, l.port));
  EXPECT_EQ(IPSocket::ESTABLISHED, s.state());
  // Once a descriptor exists, the log path gains "/<fd>".
  EXPECT_EQ("/test/sock/" + std::to_string(s.fd()), std::string(s.logpath()));
  std::string log = lw.since();
  EXPECT_NE(std::string::npos, log.find("created socket " + std::to_string(s.fd())));
  EXPECT_NE(std::string::npos, log.find("connecting to 127.0.0.1:" + std::to_string(l.port)));
  EXPECT_NE(std::string::npos, log.find("state INIT -> CONNECTING"));
  EXPECT_NE(std::string::npos, log.find("state CONNECTING -> ESTABLISHED"));

  // mark() moves the watch forward, so since() holds only what the second connect() logs.
  lw.mark();
  // connect() without arguments on an ESTABLISHED socket returns 0.
  EXPECT_EQ(0, s.connect());
  EXPECT_EQ("", lw.since());  // no system call, no line
}

TEST(IPSocketTest, BlockingConnectToAClosedPort) {
  u_int16_t port = closed_port();
  IPSocket s(SOCK_STREAM, "/test/sock");
  LogWatch lw;
  // Cleared so the check below sees the value connect() left, not an older one.
  errno = 0;
  EXPECT_EQ(-1, s.connect(kLoopback, port));
  EXPECT_EQ(ECONNREFUSED, errno);
  // A refused blocking connect leaves the state at CONNECTING, not INIT, and close() is what moves
  // it to FINI.
  EXPECT_EQ(IPSocket::CONNECTING, s.state());
  EXPECT_TRUE(lw.contains("error connecting to 127.0.0.1:" + std::to_string(port) +
                          ": Connection refused"))
      << lw.since();
  EXPECT_EQ(0, s.close());
  EXPECT_EQ(IPSocket::FINI, s.state());

  // A closed socket is used again with a new descriptor.
  Listener l;
  // After FINI, connect() opens a new descriptor, and the log path follows the new number.
  ASSERT_EQ(0, s.connect(kLoopback, l.port));
  EXPECT_EQ(IPSocket::ESTABLISHED, s.state());
  EXPECT_EQ("/test/sock/" + std::to_string(s.fd()), std::string(s.logpath()));
}

TEST(IPSocketTest, NonBlockingConnectToAListeningPort) {
  Listener l;
  IPClient c(SOCK_STREAM, "/test/client");
  // bind() creates the descriptor, so the mode can be set before connect() runs.
  ASSERT_EQ(0, c.bind(kLoopback, 0));
  ASSERT_EQ(0, c.set_nonblocking(true));
  LogWatch lw;
  errno = 0;
  ASSERT_EQ(-1, c.connect(kLoopback, l.port));
  EXPECT_EQ(EINPROGRESS, errno);
  EXPECT_EQ(IPSocket::CONNECTING, c.state());
  EXPECT_TRUE(lw.contains("delayed connect to 127.0.0.1:" + std::to_string(l.port) +
                          " (EINPROGRESS)"));
  int revents = 0;
  // Writability is how a delayed connect reports that it has finished; async_connect_result() then
  // reads the outcome.
  ASSERT_GT(c.poll_sockfd(POLLOUT, &revents, 5000), 0);
  EXPECT_TRUE(revents & POLLOUT);
  EXPECT_EQ(0, c.async_connect_result());
  EXPECT_EQ(IPSocket::ESTABLISHED, c.state());
  EXPECT_TRUE(lw.contains("getting connect result"));
}

TEST(IPSocketTest, NonBlockingConnectToAClosedPort) {
  u_int16_t port = closed_port();
  IPSocket s(SOCK_STREAM, "/test/sock");
  ASSERT_EQ(0, s.bind(kLoopback, 0));
  ASSERT_EQ(0, IO::set_nonblocking(s.fd(), true, nullptr));
  errno = 0;
  // On loopback the refusal can come back at once (ECONNREFUSED) or only after poll (EINPROGRESS);
  // both branches end in CONNECTING.
  ASSERT_EQ(-1, s.connect(kLoopback, port));
  // The refusal may already be known when connect() returns.
  if (errno == EINPROGRESS) {
    ASSERT_GT(s.poll_sockfd(POLLOUT, nullptr, 5000), 0);
    EXPECT_EQ(ECONNREFUSED, s.async_connect_result());
  } else {
    EXPECT_EQ(ECONNREFUSED, errno);
  }
  EXPECT_EQ(IPSocket::CONNECTING, s.state());
}

TEST(IPSocketTest, BindFailureIsReported) {
  Listener l;
  IPSocket s(SOCK_STREAM, "/test/sock");
  // With reuseaddr_ off, binding to the Listener's port fails with EADDRINUSE; the state stays
  // INIT.
  s.params_.reuseaddr_ = false;
  LogWatch lw;
  errno = 0;
  EXPECT_EQ(-1, s.bind(kLoopback, l.port));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_TRUE(lw.contains("error binding to 127.0.0.1:" + std::to_string(l.port) +
                          ": Address already in use"))
      << lw.since();
  EXPECT_EQ(IPSocket::INIT, s.state());
}

// Sockets that shut down in turn, checked against the state table.
TEST(IPSocketTest, ShutdownTable) {
  // hows are passed to shutdown() in order (0 read, 1 write, 2 both) and results holds each
  // return. For {0, 2}, shutdown(0) gives RDCLOSED, then shutdown(2) returns -1 and the state
  // stays RDCLOSED.
  struct Case {
    std::vector<int> hows;
    std::vector<int> results;
    IPSocket::state_t final_state;
    const char* error;  // expected error line, or null
  } cases[] = {
      {{0}, {0}, IPSocket::RDCLOSED, nullptr},
      {{1}, {0}, IPSocket::WRCLOSED, nullptr},
      {{2}, {0}, IPSocket::CLOSED, nullptr},
      {{0, 1}, {0, 0}, IPSocket::CLOSED, nullptr},
      {{1, 0}, {0, 0}, IPSocket::CLOSED, nullptr},
      {{0, 0}, {0, -1}, IPSocket::RDCLOSED, "invalid state RDCLOSED for shutdown(R)"},
      {{1, 1}, {0, -1}, IPSocket::WRCLOSED, "invalid state WRCLOSED for shutdown(W)"},
      {{0, 2}, {0, -1}, IPSocket::RDCLOSED, "invalid state RDCLOSED for shutdown(RW)"},
      {{2, 0}, {0, -1}, IPSocket::CLOSED, "invalid state CLOSED for shutdown(R)"},
      {{3}, {-1}, IPSocket::ESTABLISHED, "shutdown invalid mode 3"},
      {{-1}, {-1}, IPSocket::ESTABLISHED, "shutdown invalid mode -1"},
  };
  // One Listener serves every case; each case accepts its connection and closes it, so the backlog
  // of 8 never fills.
  Listener l;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first how " << c.hows[0] << ", "
                                      << c.hows.size() << " calls");
    IPSocket s(SOCK_STREAM, "/test/shut");
    ASSERT_EQ(0, s.connect(kLoopback, l.port));
    int peer = l.accept();
    LogWatch lw;
    // Every call's return is checked, not only the last, so a failing first call shows up too.
    for (size_t i = 0; i < c.hows.size(); ++i) EXPECT_EQ(c.results[i], s.shutdown(c.hows[i]));
    EXPECT_EQ(c.final_state, s.state());
    if (c.error != nullptr) {
      // Error lines carry the per-descriptor log path, so the expected line is built from s.fd().
      EXPECT_TRUE(lw.contains(std::string("/test/shut/") + std::to_string(s.fd()) +
                              " error: " + c.error))
          << lw.since();
    } else {
      // Successful cases must log no error line at all.
      EXPECT_FALSE(lw.contains(" error: ")) << lw.since();
    }
    ::close(peer);
  }
}

// connect() in a state other than ESTABLISHED on a connected descriptor:
// EISCONN, logged, the state goes to CONNECTING, and the pending error
// (none) brings it back to ESTABLISHED.
TEST(IPSocketTest, ConnectOnAConnectedDescriptor) {
  Listener l;
  IPSocket s(SOCK_STREAM, "/test/eisconn");
  ASSERT_EQ(0, s.connect(kLoopback, l.port));
  int peer = l.accept();
  // RDCLOSED is a state other than ESTABLISHED, so the connect() below reaches the system call on
  // a descriptor that is already connected.
  ASSERT_EQ(0, s.shutdown(0));
  ASSERT_EQ(IPSocket::RDCLOSED, s.state());
  LogWatch lw;
  errno = 0;
  EXPECT_EQ(-1, s.connect());
  EXPECT_EQ(EISCONN, errno);
  EXPECT_EQ(IPSocket::CONNECTING, s.state());
  std::string port = std::to_string(l.port);
  // The exact lines under this socket's path, in order: the attempt, the state change, then the
  // EISCONN note.
  EXPECT_EQ((std::vector<std::string>{"debug: connecting to 127.0.0.1:" + port,
                                      "debug: state RDCLOSED -> CONNECTING",
                                      "debug: already connected to 127.0.0.1:" + port}),
            lines_of(lw, "/test/eisconn/" + std::to_string(s.fd())));
  // The pending error is zero, so the socket goes back to ESTABLISHED.
  EXPECT_EQ(0, s.async_connect_result());
  EXPECT_EQ(IPSocket::ESTABLISHED, s.state());
  ::close(peer);
}

// System call failures are logged as errors and reported, and the socket
// stays usable.
TEST(IPSocketTest, FailingSystemCallsAreLogged) {
  // shutdown() of a descriptor that is not connected: the line, then the
  // state table all the same.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // An adopted descriptor starts out ESTABLISHED even though this one never connected, so the
    // shutdown() system call fails with ENOTCONN.
    IPSocket s(SOCK_STREAM, fd, kLoopback, 1, "/test/fail");
    LogWatch lw;
    // The method still returns 0 and follows the state table; the failure shows only in the log.
    EXPECT_EQ(0, s.shutdown(0));
    EXPECT_EQ(IPSocket::RDCLOSED, s.state());
    EXPECT_TRUE(lw.contains("/test/fail/" + std::to_string(fd) +
                            " error: error in shutdown(R) state ESTABLISHED: " +
                            strerror(ENOTCONN)))
        << lw.since();
  }
  // close() and async_connect_result() on a descriptor closed behind the
  // socket's back.
  Listener l;
  LoggedSocket s(SOCK_STREAM, "/test/fail");
  ASSERT_EQ(0, s.bind(kLoopback, 0));
  ASSERT_EQ(0, IO::set_nonblocking(s.fd(), true, nullptr));
  // The return value is not checked, since a non-blocking connect may report EINPROGRESS; only the
  // CONNECTING state matters here.
  s.connect(kLoopback, l.port);
  ASSERT_EQ(IPSocket::CONNECTING, s.state());
  int fd = s.fd();
  std::string prefix = "/test/fail/" + std::to_string(fd) + " error: ";
  LogWatch lw;
  // Closed directly, so the next calls on the socket fail with EBADF.
  ASSERT_EQ(0, ::close(fd));
  EXPECT_EQ(EBADF, s.async_connect_result());
  EXPECT_TRUE(lw.contains(prefix + "error getting connect result: " + strerror(EBADF)))
      << lw.since();
  // A failed close() returns -1 with errno set and leaves both the state and the descriptor number
  // as they were.
  EXPECT_EQ(-1, s.close());
  EXPECT_EQ(EBADF, errno);
  EXPECT_TRUE(lw.contains(prefix + "error closing socket in state CONNECTING: " +
                          strerror(EBADF)))
      << lw.since();
  EXPECT_EQ(IPSocket::CONNECTING, s.state());
  EXPECT_EQ(fd, s.fd());
  // The descriptor is already closed, so the object is told to let go of its number.
  s.forget_fd();
}

TEST(IPSocketTest, ShutdownAndCloseWithoutADescriptor) {
  IPSocket s(SOCK_STREAM, "/test/sock");
  // With no descriptor in INIT, shutdown() and close() both return 0 and change nothing.
  EXPECT_EQ(0, s.shutdown(2));  // INIT: nothing to shut down
  EXPECT_EQ(IPSocket::INIT, s.state());
  EXPECT_EQ(0, s.close());
  Listener l;
  ASSERT_EQ(0, s.connect(kLoopback, l.port));
  int fd = s.fd();
  EXPECT_EQ(0, s.close());
  EXPECT_EQ(IPSocket::FINI, s.state());
  EXPECT_EQ(-1, s.fd());
  // fcntl() failing on the old number shows that close() really released the descriptor.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(0, s.close());  // twice: nothing left to close
  EXPECT_EQ(IPSocket::FINI, s.state());
  EXPECT_EQ(0, s.shutdown(0));
}

TEST(IPSocketTest, AdoptedDescriptor) {
  Listener l;
  IPSocket out(SOCK_STREAM, "/test/out");
  ASSERT_EQ(0, out.connect(kLoopback, l.port));
  int fd = l.accept();
  ASSERT_GE(fd, 0);
  {
    // The adopting constructor takes the descriptor, the peer address and port, and the log path;
    // the local address stays unknown (INADDR_NONE).
    IPSocket in(SOCK_STREAM, fd, kLoopback, 4321, "/test/in");
    EXPECT_EQ("/test/in/" + std::to_string(fd), std::string(in.logpath()));
    EXPECT_EQ(IPSocket::ESTABLISHED, in.state());
    EXPECT_EQ(fd, in.fd());
    EXPECT_EQ(kLoopback, in.remote_addr());
    EXPECT_EQ(4321, in.remote_port());
    EXPECT_EQ(INADDR_NONE, in.local_addr());
    EXPECT_EQ(4, out.send("ping", 4, 0));
    char buf[8];
    EXPECT_EQ(4, in.recv(buf, sizeof(buf), 0));
    EXPECT_EQ("ping", std::string(buf, 4));
  }
  // Destroying it closed the descriptor: the peer sees the end.
  char c;
  // recv() returning 0 is the orderly end of stream that the destructor's close produced.
  EXPECT_EQ(0, out.recv(&c, 1, 0));
}

TEST(IPSocketTest, ConfigureAppliesOptions) {
  Listener l;
  IPSocket s(SOCK_STREAM, "/test/opts");
  // These options are applied during connect(), once the descriptor exists.
  s.params_.tcp_nodelay_ = true;
  s.params_.send_bufsize_ = 65536;
  s.params_.recv_bufsize_ = 32768;
  LogWatch lw;
  ASSERT_EQ(0, s.connect(kLoopback, l.port));
  int v = 0;
  socklen_t len = sizeof(v);
  ASSERT_EQ(0, getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len));
  EXPECT_EQ(1, v);
  // reuseaddr_ was not set here, yet SO_REUSEADDR reads 1, so it is on by default.
  ASSERT_EQ(0, getsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &v, &len));
  EXPECT_EQ(1, v);
  std::string log = lw.since();
  EXPECT_NE(std::string::npos, log.find("debug: IPSocket::configure"));
  EXPECT_NE(std::string::npos, log.find("debug: setting TCP_NODELAY"));
  EXPECT_NE(std::string::npos, log.find("debug: setting SO_RCVBUF to 32768"));
  // SO_SNDBUF is logged at warn level, unlike SO_RCVBUF at debug.
  EXPECT_NE(std::string::npos, log.find("warn: setting SO_SNDBUF to 65536")) << log;
}

// configure() writes its whole block, option by option, in this order;
// options of the other socket type are left out.
TEST(IPSocketTest, ConfigureLogsEveryStep) {
  // options lists only the lines expected between the parameter block and "connecting to"; the
  // TCP_NODELAY flag is set in the datagram case too, yet its line must not appear there.
  struct Case {
    const char* name;
    int socktype;
    bool reuseaddr, reuseport, nodelay, broadcast;
    int rcvbuf, sndbuf;
    std::vector<std::string> options;  // the lines after the parameter block
  } cases[] = {
      {"datagram", SOCK_DGRAM, true, true, true, true, 32768, 65536,
       {"debug: setting SO_REUSEADDR", "debug: setting SO_REUSEPORT",
        "debug: setting SO_BROADCAST", "debug: setting SO_RCVBUF to 32768",
        "warn: setting SO_SNDBUF to 65536"}},
      {"stream", SOCK_STREAM, false, false, true, true, 0, 0, {"debug: setting TCP_NODELAY"}},
  };
  Listener l;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPSocket s(c.socktype, "/test/cfg");
    s.params_.reuseaddr_ = c.reuseaddr;
    s.params_.reuseport_ = c.reuseport;
    s.params_.tcp_nodelay_ = c.nodelay;
    s.params_.broadcast_ = c.broadcast;
    s.params_.recv_bufsize_ = c.rcvbuf;
    s.params_.send_bufsize_ = c.sndbuf;
    LogWatch lw;
    // A datagram connect() only records the peer address, so the listener sees no connection in
    // that case.
    ASSERT_EQ(0, s.connect(kLoopback, l.port));
    std::vector<std::string> want = {
        "debug: created socket " + std::to_string(s.fd()),
        "debug: IPSocket::configure",
        std::string("debug:     params.reuseaddr_: ") + (c.reuseaddr ? "1" : "0"),
        std::string("debug:     params.reuseport_: ") + (c.reuseport ? "1" : "0"),
        std::string("debug:     params.broadcast_: ") + (c.broadcast ? "1" : "0"),
        "debug:     params.multicast_: 0",
        "debug:     local_addr_      : 0.0.0.0",
        "debug:     remote_addr_     : 127.0.0.1",
        "debug:     local_port_      : 0",
        "debug:     remote_port_     : " + std::to_string(l.port)};
    want.insert(want.end(), c.options.begin(), c.options.end());
    want.push_back("debug: connecting to 127.0.0.1:" + std::to_string(l.port));
    std::vector<std::string> got = lines_of(lw, "/test/cfg/" + std::to_string(s.fd()));
    // More lines come after "connecting to" (state changes and others), so got is cut to the
    // expected prefix before comparing.
    ASSERT_GE(got.size(), want.size()) << lw.since();
    got.resize(want.size());
    EXPECT_EQ(want, got) << lw.since();
    if (c.socktype == SOCK_STREAM) {
      int v = 1;
      socklen_t len = sizeof(v);
      ASSERT_EQ(0, getsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &v, &len));
      // With reuseaddr_ false the option stays 0 on the stream socket.
      EXPECT_EQ(0, v);
    }
    // Only the stream case put a connection in the listener's queue, so only it accepts and closes
    // one.
    if (c.socktype == SOCK_STREAM) ::close(l.accept());
  }
}

// Membership and interface on an address that is no local interface fail:
// warnings only, and the rest of configure still runs.
TEST(IPSocketTest, MulticastOptionFailuresAreWarnings) {
  LoggedSocket s(SOCK_DGRAM, "/test/mcfail");
  s.params_.multicast_ = true;
  s.params_.mcast_ttl_ = 5;
  s.params_.recv_bufsize_ = 32768;
  s.set_local_addr(inet_addr("10.99.99.99"));
  s.set_remote_addr(inet_addr("239.1.2.3"));
  LogWatch lw;
  ASSERT_EQ(0, s.bind(kLoopback, 0));
  std::vector<std::string> got = lines_of(lw, "/test/mcfail/" + std::to_string(s.fd()));
  std::vector<std::string> warns;
  for (const std::string& line : got) {
    if (line.compare(0, 6, "warn: ") == 0) warns.push_back(line);
  }
  // The membership failure takes three warn lines (the error and both addresses), and the
  // interface failure one more.
  ASSERT_EQ(4u, warns.size()) << lw.since();
  EXPECT_EQ(0u, warns[0].find("warn: error setting multicast options: ")) << warns[0];
  EXPECT_EQ("warn: local_addr_   : 10.99.99.99", warns[1]);
  EXPECT_EQ("warn: remote_addr_  : 239.1.2.3", warns[2]);
  EXPECT_EQ("warn: error setting outbound multicast interface: 10.99.99.99", warns[3]);
  // configure() goes on past both failures, as the SO_RCVBUF line and the TTL read back below
  // show.
  EXPECT_TRUE(lw.contains("debug: setting SO_RCVBUF to 32768")) << lw.since();
  u_char ttl = 0;
  socklen_t len = sizeof(ttl);
  ASSERT_EQ(0, getsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len));
  EXPECT_EQ(5, ttl);
}

TEST(IPSocketTest, MulticastOnANonMulticastAddress) {
  IPSocket s(SOCK_DGRAM, "/test/mc");
  s.params_.multicast_ = true;
  s.params_.recv_bufsize_ = 32768;
  s.set_remote_addr(inet_addr("10.0.0.1"));
  LogWatch lw;
  ASSERT_EQ(0, s.bind(kLoopback, 0));
  EXPECT_TRUE(lw.contains("warn: multicast option set on non-multicast address: 10.0.0.1"))
      << lw.since();
  // On a non-multicast remote address configure() stops after the warning, so even SO_RCVBUF is
  // never set.
  EXPECT_FALSE(lw.contains("SO_RCVBUF"));  // the rest of configure is skipped
}

TEST(IPSocketTest, MulticastMembership) {
  IPSocket s(SOCK_DGRAM, "/test/mc");
  s.params_.multicast_ = true;
  s.params_.mcast_ttl_ = 3;
  s.set_remote_addr(inet_addr("239.1.2.3"));
  LogWatch lw;
  // INADDR_ANY lets the kernel pick the interface, so membership can work where a multicast route
  // exists.
  ASSERT_EQ(0, s.bind(INADDR_ANY, 0));
  if (lw.contains("error setting multicast options")) {
    EXPECT_TRUE(lw.contains("warn: remote_addr_  : 239.1.2.3"));
    GTEST_SKIP() << "this sandbox has no multicast route; group membership untested: "
                 << lw.since();
  }
  EXPECT_FALSE(lw.contains(" warn: ")) << lw.since();
  u_char ttl = 0;
  socklen_t len = sizeof(ttl);
  ASSERT_EQ(0, getsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len));
  EXPECT_EQ(3, ttl);
}

TEST(IPSocketTest, DatagramsWithAddresses) {
  IPSocket a(SOCK_DGRAM, "/test/udp/a"), b(SOCK_DGRAM, "/test/udp/b");
  ASSERT_EQ(0, a.bind(kLoopback, 0));
  ASSERT_EQ(0, b.bind(kLoopback, 0));
  struct sockaddr_in sin;
  socklen_t len = sizeof(sin);
  getsockname(b.fd(), reinterpret_cast<sockaddr*>(&sin), &len);
  u_int16_t bport = ntohs(sin.sin_port);
  // len still equals sizeof(sin), because the first getsockname() wrote a full sockaddr_in.
  getsockname(a.fd(), reinterpret_cast<sockaddr*>(&sin), &len);
  u_int16_t aport = ntohs(sin.sin_port);

  char msg[] = "datagram";
  ASSERT_EQ(8, a.sendto(msg, 8, 0, kLoopback, bport));
  char buf[32];
  in_addr_t from = 0;
  u_int16_t port = 0;
  ASSERT_EQ(8, b.recvfrom(buf, sizeof(buf), 0, &from, &port));
  EXPECT_EQ("datagram", std::string(buf, 8));
  EXPECT_EQ(kLoopback, from);
  EXPECT_EQ(aport, port);
  ASSERT_EQ(8, a.sendto(msg, 8, 0, kLoopback, bport));
  // recvfrom() accepts null pointers when the caller does not want the sender.
  EXPECT_EQ(8, b.recvfrom(buf, sizeof(buf), 0, nullptr, nullptr));

  LogWatch lw;
  // MSG_DONTWAIT on an empty queue gives IOAGAIN, and this path is logged as an error.
  EXPECT_EQ(IOAGAIN, b.recvfrom(buf, sizeof(buf), MSG_DONTWAIT, &from, &port));
  EXPECT_TRUE(lw.contains("error: error in recvfrom(): Resource temporarily unavailable"))
      << lw.since();
}

TEST(IPSocketTest, InterruptedRecvfromIsSilent) {
  IPClient c(SOCK_DGRAM, "/test/udp/intr", new Notifier(nullptr, true));
  ASSERT_EQ(0, c.bind(kLoopback, 0));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.interrupt_from_io();
  });
  LogWatch lw;
  char buf[8];
  // Preset to 1 so the check below shows that an interrupted recvfrom() leaves the sender
  // untouched.
  in_addr_t from = 1;
  EXPECT_EQ(IOINTR, c.recvfrom(buf, sizeof(buf), 0, &from, nullptr));
  t.join();
  EXPECT_EQ(1u, from);
  EXPECT_FALSE(lw.contains("error in recvfrom")) << lw.since();
  int revents = 0;
  // The wake-up does not linger: a 10 ms poll afterwards simply times out.
  EXPECT_EQ(IOTIMEOUT, c.poll_sockfd(POLLIN, &revents, 10));
}

// Without a descriptor (socket() failed) connect and bind fail with the
// reason of socket() and leave the state alone, so the socket can still be
// destroyed.
// Runs in a child: uses up every descriptor, then tries the socket.
int connect_without_descriptors() {
  {
    // The same calls with descriptors to spare first: the sanitizers' type
    // checks need a descriptor the first time they meet a class.
    IPSocket warm(SOCK_STREAM, "/test/nofd");
    warm.connect(kLoopback, closed_port());
    warm.close();
    warm.bind(kLoopback, 0);
  }
  struct rlimit rl;
  // A limit of 32 descriptors, then dup(0) until it fails, leaves none free for socket().
  rl.rlim_cur = rl.rlim_max = 32;
  setrlimit(RLIMIT_NOFILE, &rl);
  while (dup(0) >= 0) {
  }
  bool ok = true;
  {
    IPSocket s(SOCK_STREAM, "/test/nofd");
    // socket() fails before any connect, so the port number is never used; the state stays INIT
    // with fd -1.
    ok &= s.connect(kLoopback, 9) == -1 && errno == EMFILE;
    ok &= s.state() == IPSocket::INIT && s.fd() == -1;
    ok &= s.bind(kLoopback, 0) == -1 && errno == EMFILE;
  }
  return ok ? 0 : 1;
}

TEST(IPSocketDeathTest, SocketCreationFailure) {
  // Runs in a child process, so using up the descriptor table cannot affect the other tests; the
  // child's exit code carries the result.
  EXPECT_EXIT(_exit(connect_without_descriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(IPSocketDeathTest, Assertions) {
  // A value statetoa() does not name reaches its assertion.
  EXPECT_DEATH(LoggedSocket::statetoa(static_cast<IPSocket::state_t>(9)),
               "ASSERTION FAILED \\(0\\) at io/IPSocket.cc");
  IPSocket s(SOCK_STREAM, "/test/sock");
  // async_connect_result() requires CONNECTING; a fresh socket is still INIT.
  EXPECT_DEATH(s.async_connect_result(), "ASSERTION FAILED \\(state_ == CONNECTING\\)");
}

// ---- IPClient ----

class CountingMonitor : public IOMonitor {
 public:
  // Records each reported operation and counts the calls that carried info.
  void monitor(IO::IO_Op_t op, const info_t* info) override {
    ops.push_back(op);
    if (info != nullptr) non_null++;
  }
  std::vector<IO::IO_Op_t> ops;
  int non_null = 0;
};

struct Connected {
  Listener l;
  // Only out has a notifier, so only out can be woken by interrupt_from_io().
  IPClient out{SOCK_STREAM, "/test/ipc/out", new Notifier(nullptr, true)};
  IPClient* in = nullptr;
  Connected() {
    EXPECT_EQ(0, out.connect(kLoopback, l.port));
    int fd = l.accept();
    in = new IPClient(SOCK_STREAM, fd, kLoopback, 0, "/test/ipc/in");
  }
  ~Connected() { delete in; }
};

TEST(IPClientTest, EveryReadAndWriteIsReported) {
  Connected c;
  CountingMonitor m;
  c.out.set_monitor(&m);
  c.in->set_monitor(&m);
  char a[] = "ab", b[] = "cde";
  struct iovec out[2] = {{a, 2}, {b, 3}};
  char buf[64];
  struct iovec in = {buf, 5};

  // Each read and write form is reported as exactly one operation per call, writes as WRITEV and
  // reads as READV, whatever form was called; 8 writes and 8 reads alternate into 16 entries.
  EXPECT_EQ(5, c.out.write("12345", 5));
  EXPECT_EQ(5, c.in->readall(buf, 5));
  EXPECT_EQ(5, c.out.writev(out, 2));
  EXPECT_EQ(5, c.in->readvall(&in, 1));
  EXPECT_EQ(5, c.out.writeall("12345", 5));
  EXPECT_EQ(5, c.in->read(buf, 5));
  EXPECT_EQ(5, c.out.writevall(out, 2));
  EXPECT_EQ(5, c.in->readv(&in, 1));
  EXPECT_EQ(5, c.out.timeout_write("12345", 5, 1000));
  EXPECT_EQ(5, c.in->timeout_readall(buf, 5, 1000));
  EXPECT_EQ(5, c.out.timeout_writev(out, 2, 1000));
  EXPECT_EQ(5, c.in->timeout_readvall(&in, 1, 1000));
  EXPECT_EQ(5, c.out.timeout_writeall("12345", 5, 1000));
  EXPECT_EQ(5, c.in->timeout_read(buf, 5, 1000));
  EXPECT_EQ(5, c.out.timeout_writevall(out, 2, 1000));
  EXPECT_EQ(5, c.in->timeout_readv(&in, 1, 1000));
  ASSERT_EQ(16u, m.ops.size());
  for (size_t i = 0; i < m.ops.size(); ++i) {
    EXPECT_EQ(i % 2 == 0 ? IO::WRITEV : IO::READV, m.ops[i]) << i;
  }
  // No call passed any info.
  EXPECT_EQ(0, m.non_null);

  // Failures are reported too: exactly one call each.
  m.ops.clear();
  // The 10 ms time limit ends with nothing to read, and that failure is reported too.
  EXPECT_EQ(IOTIMEOUT, c.in->timeout_readall(buf, 5, 10));
  c.out.shutdown(SHUT_WR);
  // After the peer shuts its write side, readall() returns 0 at end of stream.
  EXPECT_EQ(0, c.in->readall(buf, 5));
  ASSERT_EQ(2u, m.ops.size());
  EXPECT_EQ(IO::READV, m.ops[0]);
  EXPECT_EQ(IO::READV, m.ops[1]);

  // Socket operations do not report.
  m.ops.clear();
  // send, recv and get_nonblocking go past the monitor.
  EXPECT_EQ(4, c.in->send("sock", 4, 0));
  EXPECT_EQ(4, c.out.recv(buf, 4, 0));
  bool nb = true;
  EXPECT_EQ(0, c.in->get_nonblocking(&nb));
  EXPECT_FALSE(nb);
  EXPECT_TRUE(m.ops.empty());
}

TEST(IPClientTest, TimedWritevToAStalledPeer) {
  Connected c;
  CountingMonitor m;
  c.out.set_monitor(&m);
  // 4 MiB is more than the socket buffers take while the peer reads nothing, so the write must
  // stop at the 50 ms limit.
  std::string big(4 << 20, 'x');
  struct iovec iov = {&big[0], big.size()};
  // The peer never reads: the write stops at the limit.
  EXPECT_EQ(IOTIMEOUT, c.out.timeout_writevall(&iov, 1, 50));
  // The whole timed call counts as a single WRITEV, even though it stopped partway.
  ASSERT_EQ(1u, m.ops.size());
  EXPECT_EQ(IO::WRITEV, m.ops[0]);
}

TEST(IPClientTest, LargeTransferThroughTheGenericInterface) {
  Connected c;
  IOClient* writer = &c.out;
  IOClient* reader = c.in;
  // Each byte is i * 131 + 7 cut to a char, so misplaced or lost bytes change the content; 3 MiB
  // also overflows the buffers.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  std::string got(data.size(), '\0');
  // The reader runs in its own thread because writeall() blocks once the buffers fill.
  std::thread t([&] {
    EXPECT_EQ(static_cast<int>(got.size()), reader->readall(&got[0], got.size()));
  });
  EXPECT_EQ(static_cast<int>(data.size()), writer->writeall(data.data(), data.size()));
  t.join();
  EXPECT_TRUE(data == got);
}

TEST(IPClientTest, InterruptABlockedReadall) {
  Connected c;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.out.interrupt_from_io();
  });
  char buf[8];
  // The peer never writes, so only the notifier can end this readall().
  EXPECT_EQ(IOINTR, c.out.readall(buf, sizeof(buf)));
  t.join();
}

TEST(IPClientTest, DeletingThroughTheClientInterfaceClosesTheSocket) {
  Listener l;
  // The notifier is handed to the client, which deletes it along with itself.
  IPClient* c = new IPClient(SOCK_STREAM, "/test/ipc/del", new Notifier(nullptr, true));
  ASSERT_EQ(0, c->connect(kLoopback, l.port));
  int peer = l.accept();
  int fd = c->fd();
  IOClient* io = c;
  delete io;  // the notifier goes with it (checked by the leak checker)
  // fcntl() failing on the old number shows the descriptor was closed through the IOClient
  // pointer.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  char ch;
  // read() returning 0 is the end of stream the close produced on the peer.
  EXPECT_EQ(0, ::read(peer, &ch, 1));
  ::close(peer);
}

}  // namespace
}  // namespace nubix
