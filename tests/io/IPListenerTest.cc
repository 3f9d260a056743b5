// IPListener on 127.0.0.1: accepting into IPClients, time limits, the
// notifier's wake-up, and the failures a daemon meets at start-up.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "nubix/io/IPClient.h"
#include "nubix/io/IPListener.h"
#include "nubix/io/Notifier.h"
#include "tests/support/LogWatch.h"

namespace nubix {
namespace {

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

TEST(IPListenerTest, AcceptsConnectionsAsClientsThatKnowTheirPeer) {
  IPListener l("/test/listen");
  ASSERT_EQ(0, l.listen(kLoopback, 0, 4));
  EXPECT_EQ(IPSocket::LISTENING, l.state());
  ASSERT_NE(0, l.local_port());
  // Programs the daemon starts inherit neither the listener nor a client.
  EXPECT_NE(0, fcntl(l.fd(), F_GETFD) & FD_CLOEXEC);

  for (int i = 0; i < 3; ++i) {
    IPClient peer(SOCK_STREAM, "/test/peer");
    ASSERT_EQ(0, peer.connect(kLoopback, l.local_port()));
    IPClient* raw = nullptr;
    ASSERT_EQ(0, l.accept(&raw, 2000, new Notifier("/test/conn", true)));
    std::unique_ptr<IPClient> conn(raw);
    EXPECT_EQ(IPSocket::ESTABLISHED, conn->state());
    EXPECT_EQ(kLoopback, conn->remote_addr());
    struct sockaddr_in me;
    socklen_t len = sizeof(me);
    ASSERT_EQ(0, getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&me), &len));
    EXPECT_EQ(ntohs(me.sin_port), conn->remote_port());
    // Blocking, so the "all" forms wait instead of reporting IOAGAIN.
    bool nb = true;
    ASSERT_EQ(0, conn->get_nonblocking(&nb));
    EXPECT_FALSE(nb);
    EXPECT_NE(0, fcntl(conn->fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(5, peer.writeall("hello", 5));
    char buf[5];
    ASSERT_EQ(5, conn->timeout_readall(buf, 5, 2000));
    EXPECT_EQ("hello", std::string(buf, 5));
  }
}

TEST(IPListenerTest, AcceptEndsByTimeLimitOrNotifier) {
  IPListener l("/test/listen", new Notifier("/test/listen", true));
  ASSERT_EQ(0, l.listen(kLoopback, 0));
  IPClient* c = nullptr;
  EXPECT_EQ(IOTIMEOUT, l.accept(&c, 0));
  EXPECT_EQ(IOTIMEOUT, l.accept(&c, 30));
  EXPECT_EQ(nullptr, c);

  // The way a program stops its accepting thread.
  std::thread stopper([&l] {
    usleep(50000);
    l.interrupt_from_io();
  });
  EXPECT_EQ(IOINTR, l.accept(&c, -1, new Notifier("/test/conn", true)));
  stopper.join();
  EXPECT_EQ(nullptr, c);

  // Still listening afterwards.
  IPClient peer(SOCK_STREAM, "/test/peer");
  ASSERT_EQ(0, peer.connect(kLoopback, l.local_port()));
  ASSERT_EQ(0, l.accept(&c, 2000));
  delete c;
}

TEST(IPListenerTest, PortInUseFailsWithTheAddressInTheLog) {
  IPListener first("/test/listen");
  ASSERT_EQ(0, first.listen(kLoopback, 0));
  test::LogWatch lw;
  IPListener second("/test/listen2");
  EXPECT_EQ(-1, second.listen(kLoopback, first.local_port()));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_TRUE(lw.contains("error binding to 127.0.0.1:" + std::to_string(first.local_port())))
      << lw.since();
  EXPECT_NE(IPSocket::LISTENING, second.state());
}

// SO_REUSEADDR: a restarted daemon gets its port back although the
// connections of the old one are still in TIME_WAIT.
TEST(IPListenerTest, RestartRebindsThePortWhileOldConnectionsLinger) {
  u_int16_t port = 0;
  {
    IPListener l("/test/listen");
    ASSERT_EQ(0, l.listen(kLoopback, 0));
    port = l.local_port();
    IPClient peer(SOCK_STREAM, "/test/peer");
    ASSERT_EQ(0, peer.connect(kLoopback, port));
    IPClient* c = nullptr;
    ASSERT_EQ(0, l.accept(&c, 2000));
    delete c;  // the server closes first: its side goes to TIME_WAIT
  }
  IPListener again("/test/listen");
  EXPECT_EQ(0, again.listen(kLoopback, port));
}

}  // namespace
}  // namespace nubix
