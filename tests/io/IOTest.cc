// The IO helpers, Notifier, IOHandlerBase and FdIOClient on real pipes,
// socketpairs, files and loopback sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nubix/io/FdIOClient.h"
#include "nubix/io/IO.h"
#include "nubix/io/Notifier.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;

// Log path handed to each IO call; its messages begin with it, as in "/test/io debug: readall fd".
const char* const kLog = "/test/io";

// Milliseconds on the monotonic clock, which wall-clock changes cannot shift: seconds * 1000 plus
// nanoseconds / 1000000, truncated.
long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Two connected descriptors, closed at the end of the test.
struct FdPair {
  // -1 marks an end that is already closed, so close_end and the destructor never close a
  // descriptor twice.
  int fd[2] = {-1, -1};
  // fd[0] is the read end and fd[1] the write end, matching r() and w().
  static FdPair pipe() {
    FdPair p;
    EXPECT_EQ(0, ::pipe(p.fd));
    return p;
  }
  // Both ends of an AF_UNIX pair can read and write; r() and w() only name the direction the tests
  // use.
  static FdPair sockets(int type = SOCK_STREAM) {
    FdPair p;
    EXPECT_EQ(0, ::socketpair(AF_UNIX, type, 0, p.fd));
    return p;
  }
  void close_end(int i) {
    if (fd[i] != -1) ::close(fd[i]);
    fd[i] = -1;
  }
  ~FdPair() {
    close_end(0);
    close_end(1);
  }
  int r() const { return fd[0]; }
  int w() const { return fd[1]; }
};

// Fills a blocking or non-blocking socket / pipe until it takes no more.
void fill(int fd) {
  // Saves the mode and switches to non-blocking, so the loop stops with EAGAIN at a full buffer
  // instead of hanging; the mode is then restored, leaving a full descriptor in its original mode.
  bool nb = false;
  ASSERT_EQ(0, IO::get_nonblocking(fd, &nb, nullptr));
  ASSERT_EQ(0, IO::set_nonblocking(fd, true, nullptr));
  std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_EQ(0, IO::set_nonblocking(fd, nb, nullptr));
}

// ---- one-call and "all" forms ----

TEST(IOTest, ShortReadReturnsWhatIsThere) {
  FdPair p = FdPair::pipe();
  // nullptr in the notifier slot means nothing can interrupt the call; kLog is the log path.
  ASSERT_EQ(3, IO::write(p.w(), "abc", 3, nullptr, kLog));
  char buf[100];
  EXPECT_EQ(3, IO::read(p.r(), buf, sizeof(buf), nullptr, kLog));
  EXPECT_EQ("abc", std::string(buf, 3));
}

TEST(IOTest, ReadAtEndOfStreamIsZero) {
  FdPair p = FdPair::pipe();
  p.close_end(1);
  char buf[10];
  // With no bytes before end of stream, both the one-call form and the all form return IOEOF.
  EXPECT_EQ(IOEOF, IO::read(p.r(), buf, sizeof(buf), nullptr, kLog));
  EXPECT_EQ(IOEOF, IO::readall(p.r(), buf, sizeof(buf), nullptr, kLog));
}

TEST(IOTest, ReadallCollectsShortPieces) {
  FdPair p = FdPair::sockets();
  // Ten single bytes sent 2 ms apart force readall to gather many short reads into its one buffer.
  std::thread writer([&] {
    for (char c = 'a'; c < 'a' + 10; ++c) {
      ASSERT_EQ(1, ::write(p.w(), &c, 1));
      sleep_ms(2);
    }
  });
  char buf[10];
  EXPECT_EQ(10, IO::readall(p.r(), buf, sizeof(buf), nullptr, kLog));
  EXPECT_EQ("abcdefghij", std::string(buf, 10));
  writer.join();
}

TEST(IOTest, ReadallReportsBytesBeforeEndOfStream) {
  FdPair p = FdPair::pipe();
  ASSERT_EQ(4, ::write(p.w(), "1234", 4));
  p.close_end(1);
  char buf[10];
  LogWatch lw;
  // An end of stream after some bytes returns the count, 4, rather than IOEOF, and logs how far it
  // got.
  EXPECT_EQ(4, IO::readall(p.r(), buf, sizeof(buf), nullptr, kLog));
  EXPECT_TRUE(lw.contains("/test/io debug: readall fd")) << lw.since();
  EXPECT_TRUE(lw.contains("eof after 4/10 bytes")) << lw.since();
}

TEST(IOTest, VectorFormsSplitAcrossBuffers) {
  FdPair p = FdPair::sockets();
  char a[3] = {'a', 'b', 'c'}, b[1] = {'d'}, c[4] = {'e', 'f', 'g', 'h'};
  // The empty middle entry is skipped; 3 + 0 + 1 + 4 = 8 bytes go out in order.
  struct iovec out[4] = {{a, 3}, {nullptr, 0}, {b, 1}, {c, 4}};
  ASSERT_EQ(8, IO::writevall(p.w(), out, 4, nullptr, kLog));

  char x[2], y[5], z[1];
  struct iovec in[3] = {{x, 2}, {y, 5}, {z, 1}};
  // readvall fills each buffer in turn, however the bytes were written: 2 into x, 5 into y and the
  // last 1 into z.
  ASSERT_EQ(8, IO::readvall(p.r(), in, 3, nullptr, kLog));
  EXPECT_EQ("ab", std::string(x, 2));
  EXPECT_EQ("cdefg", std::string(y, 5));
  EXPECT_EQ('h', z[0]);

  ASSERT_EQ(8, IO::writev(p.w(), out, 4, nullptr, kLog));
  char big[20];
  struct iovec one = {big, sizeof(big)};
  // The one-call readv into a 20-byte buffer returns the 8 bytes that are there, without waiting
  // for more.
  EXPECT_EQ(8, IO::readv(p.r(), &one, 1, nullptr, kLog));
  EXPECT_EQ("abcdefgh", std::string(big, 8));
}

TEST(IOTest, WriteallOfALargeBufferThroughASmallSocketBuffer) {
  FdPair p = FdPair::sockets();
  int small = 4096;
  // A small send buffer makes writeall meet a full buffer many times; the kernel may adjust the
  // value, so the result of setsockopt is not checked.
  setsockopt(p.w(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::string data(1 << 20, '\0');
  // Byte i holds i * 7 (mod 256), so a lost, repeated or reordered piece fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got(data.size(), '\0');
  // The reader passes a null log path; writeall could not finish unless this thread kept draining
  // the socket.
  std::thread reader([&] {
    EXPECT_EQ(static_cast<int>(got.size()),
              IO::readall(p.r(), &got[0], got.size(), nullptr, nullptr));
  });
  // Non-blocking: the "all" form waits for room instead of giving up.
  ASSERT_EQ(0, IO::set_nonblocking(p.w(), true, kLog));
  EXPECT_EQ(static_cast<int>(data.size()),
            IO::writeall(p.w(), data.data(), data.size(), nullptr, kLog));
  reader.join();
  // EXPECT_TRUE keeps a mismatch from printing both megabyte strings.
  EXPECT_TRUE(data == got);
}

TEST(IOTest, NonBlockingOneCallReadIsAgain) {
  FdPair p = FdPair::pipe();
  ASSERT_EQ(0, IO::set_nonblocking(p.r(), true, kLog));
  bool nb = false;
  ASSERT_EQ(0, IO::get_nonblocking(p.r(), &nb, kLog));
  EXPECT_TRUE(nb);
  char c;
  // An empty non-blocking pipe makes the one-call read return IOAGAIN at once.
  EXPECT_EQ(IOAGAIN, IO::read(p.r(), &c, 1, nullptr, kLog));
  ASSERT_EQ(0, IO::set_nonblocking(p.r(), false, kLog));
  ASSERT_EQ(0, IO::get_nonblocking(p.r(), &nb, kLog));
  EXPECT_FALSE(nb);
}

TEST(IOTest, ErrorsComeBackAsIoerrorWithErrno) {
  FdPair p = FdPair::pipe();
  char c = 'x';
  errno = 0;
  // Writing to a pipe's read end fails with EBADF; the result is IOERROR, and errno is left as the
  // system call set it.
  EXPECT_EQ(IOERROR, IO::write(p.r(), &c, 1, nullptr, kLog));  // the read end
  EXPECT_EQ(EBADF, errno);
  bool nb;
  // The mode helpers return nonzero and leave errno set when given a bad descriptor.
  EXPECT_NE(0, IO::get_nonblocking(-1, &nb, kLog));
  EXPECT_EQ(EBADF, errno);
  EXPECT_NE(0, IO::set_nonblocking(-1, true, kLog));
}

// ---- time limits ----

TEST(IOTest, TimedReadTimesOut) {
  FdPair p = FdPair::pipe();
  char buf[4];
  long long t0 = mono_ms();
  // The 60 ms limit on an empty pipe elapses in full; 59 allows for the truncation in mono_ms.
  EXPECT_EQ(IOTIMEOUT, IO::timeout_read(p.r(), buf, sizeof(buf), 60, nullptr, kLog));
  EXPECT_GE(mono_ms() - t0, 59);
  struct iovec iov = {buf, sizeof(buf)};
  // A limit of 0 with nothing to read also yields IOTIMEOUT.
  EXPECT_EQ(IOTIMEOUT, IO::timeout_readv(p.r(), &iov, 1, 0, nullptr, kLog));
}

TEST(IOTest, TimedReadReturnsDataThatArrives) {
  FdPair p = FdPair::pipe();
  std::thread writer([&] {
    sleep_ms(20);
    ASSERT_EQ(2, ::write(p.w(), "hi", 2));
  });
  char buf[4];
  // Data ends a timed one-call read as soon as it arrives, here 2 of the 4 bytes after about 20
  // ms.
  EXPECT_EQ(2, IO::timeout_read(p.r(), buf, sizeof(buf), 5000, nullptr, kLog));
  writer.join();
}

// The limit covers the whole "all" call, not each piece: a peer that keeps
// trickling bytes cannot stretch it.
TEST(IOTest, TimedReadallLimitCoversTheWholeCall) {
  FdPair p = FdPair::sockets();
  std::atomic<bool> stop(false);
  // About one byte arrives every 20 ms, so in 150 ms roughly 8 of the 1000 asked bytes come in;
  // the call can end only on the total limit.
  std::thread writer([&] {
    while (!stop.load()) {
      if (::write(p.w(), "x", 1) != 1) break;
      sleep_ms(20);
    }
  });
  char buf[1000];
  long long t0 = mono_ms();
  EXPECT_EQ(IOTIMEOUT, IO::timeout_readall(p.r(), buf, sizeof(buf), 150, nullptr, kLog));
  long long took = mono_ms() - t0;
  EXPECT_GE(took, 149);
  // If each piece restarted the limit, the call would last as long as the writer runs, and the
  // writer never stops on its own.
  EXPECT_LT(took, 2000);
  // The writer sees stop within one 20 ms sleep, so the join returns promptly.
  stop = true;
  writer.join();
}

TEST(IOTest, TimedReadallSucceedsWithinTheLimit) {
  FdPair p = FdPair::sockets();
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(2, ::write(p.w(), "ab", 2));
      sleep_ms(5);
    }
  });
  char buf[8];
  struct iovec iov[2] = {{buf, 3}, {buf + 3, 5}};
  EXPECT_EQ(8, IO::timeout_readvall(p.r(), iov, 2, 5000, nullptr, kLog));
  EXPECT_EQ("abababab", std::string(buf, 8));
  writer.join();
}

// Blocking descriptors that polled writable still cannot hold a timed write
// past its limit.
TEST(IOTest, TimedWriteToAFullBlockingPeerTimesOut) {
  struct Case {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socketpair", true}};
  // Runs once for a pipe and once for a socketpair; SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FdPair p = c.socket ? FdPair::sockets() : FdPair::pipe();
    // fill restores blocking mode and leaves the buffer full, so a 200000-byte write cannot
    // complete; each timed form, one-call or all, plain or vector, must give up at its limit
    // rather than block in write.
    fill(p.w());
    std::string data(200000, 'd');
    EXPECT_EQ(IOTIMEOUT, IO::timeout_write(p.w(), data.data(), data.size(), 50, nullptr, kLog));
    EXPECT_EQ(IOTIMEOUT,
              IO::timeout_writeall(p.w(), data.data(), data.size(), 50, nullptr, kLog));
    struct iovec iov = {&data[0], data.size()};
    EXPECT_EQ(IOTIMEOUT, IO::timeout_writev(p.w(), &iov, 1, 30, nullptr, kLog));
    EXPECT_EQ(IOTIMEOUT, IO::timeout_writevall(p.w(), &iov, 1, 30, nullptr, kLog));
  }
}

TEST(IOTest, TimedWriteallMovesEverythingWhileTheReaderKeepsUp) {
  FdPair p = FdPair::pipe();
  std::string data(300000, 'q');
  std::string got(data.size(), '\0');
  // The reader drains the pipe as it fills, so timeout_writeall moves all 300000 bytes well within
  // its 10 s limit.
  std::thread reader([&] {
    EXPECT_EQ(static_cast<int>(got.size()),
              IO::readall(p.r(), &got[0], got.size(), nullptr, nullptr));
  });
  EXPECT_EQ(static_cast<int>(data.size()),
            IO::timeout_writeall(p.w(), data.data(), data.size(), 10000, nullptr, kLog));
  reader.join();
  EXPECT_TRUE(data == got);
}

// ---- interruption ----

TEST(IOTest, NotifyFromAnotherThreadInterruptsABlockedRead) {
  FdPair p = FdPair::pipe();
  // Its own log path becomes "/test/io/notifier", as NotifierTest shows for another path.
  Notifier intr("/test/io");
  std::thread waker([&] {
    sleep_ms(30);
    intr.notify();
  });
  char buf[4];
  LogWatch lw;
  // The empty pipe blocks the read until the waker's notify about 30 ms later; the call then
  // returns IOINTR and logs a line with "interrupted".
  EXPECT_EQ(IOINTR, IO::read(p.r(), buf, sizeof(buf), &intr, kLog));
  waker.join();
  // The interruption consumed the notification; data now reads normally.
  EXPECT_FALSE(intr.pending());
  // With the notification consumed, this read is not interrupted and returns the byte.
  ASSERT_EQ(1, ::write(p.w(), "z", 1));
  EXPECT_EQ(1, IO::read(p.r(), buf, sizeof(buf), &intr, kLog));
  EXPECT_TRUE(lw.contains("interrupted")) << lw.since();
}

TEST(IOTest, NotifyInterruptsAllAndTimedForms) {
  FdPair p = FdPair::sockets();
  Notifier intr(nullptr, true);
  char buf[16];
  // Already pending: the call takes what is there, then returns instead
  // of blocking.
  intr.notify();
  ASSERT_EQ(1, ::write(p.w(), "a", 1));
  // The byte taken before the interruption is not reported as a count: the result is IOINTR.
  EXPECT_EQ(IOINTR, IO::readall(p.r(), buf, sizeof(buf), &intr, kLog));

  std::thread waker([&] {
    sleep_ms(30);
    intr.notify();
  });
  // The 10 s limit never comes into play, because the notify after about 30 ms ends the timed
  // readall with IOINTR.
  EXPECT_EQ(IOINTR, IO::timeout_readall(p.r(), buf, sizeof(buf), 10000, &intr, kLog));
  waker.join();

  // With the socket buffer full, writeall blocks until the notify, so the write side is
  // interrupted too.
  fill(p.w());
  std::thread waker2([&] {
    sleep_ms(30);
    intr.notify();
  });
  std::string data(100000, 'w');
  EXPECT_EQ(IOINTR, IO::writeall(p.w(), data.data(), data.size(), &intr, kLog));
  waker2.join();
}

// Does nothing; it is installed so that SIGUSR2, whose default action ends the process, only
// interrupts system calls.
extern "C" void on_sigusr2(int) {}

// Signals that interrupt a system call (no SA_RESTART) are retried.
TEST(IOTest, SignalsDoNotEndABlockedRead) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_sigusr2;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART in sa_flags the kernel does not restart an interrupted call itself, so any
  // retry has to come from IO.
  sa.sa_flags = 0;
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));

  FdPair p = FdPair::pipe();
  pthread_t self = pthread_self();
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) {
      sleep_ms(10);
      // pthread_kill aims the signal at the test thread, the one blocked in the read; a
      // process-wide signal could be taken by another thread.
      pthread_kill(self, SIGUSR2);
    }
    ASSERT_EQ(3, ::write(p.w(), "sig", 3));
  });
  char buf[3];
  // After five interruptions the three bytes arrive, and readall returns them all.
  EXPECT_EQ(3, IO::readall(p.r(), buf, sizeof(buf), nullptr, kLog));
  other.join();

  std::thread other2([&] {
    for (int i = 0; i < 5; ++i) {
      sleep_ms(10);
      pthread_kill(self, SIGUSR2);
    }
  });
  long long t0 = mono_ms();
  // The five signals during a 120 ms timed read neither end it early nor turn it into an error.
  EXPECT_EQ(IOTIMEOUT, IO::timeout_read(p.r(), buf, sizeof(buf), 120, nullptr, kLog));
  EXPECT_GE(mono_ms() - t0, 119);
  other2.join();
  // Restores the previous SIGUSR2 disposition for later tests.
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(IOTest, PollSingle) {
  FdPair p = FdPair::pipe();
  short revents = 0;
  // With nothing to read, poll_single returns IOTIMEOUT after 10 ms.
  EXPECT_EQ(IOTIMEOUT, IO::poll_single(p.r(), POLLIN, &revents, 10, nullptr, kLog));
  ASSERT_EQ(1, ::write(p.w(), "x", 1));
  // Readiness gives a positive result and puts the events in revents.
  EXPECT_GT(IO::poll_single(p.r(), POLLIN, &revents, 1000, nullptr, kLog), 0);
  EXPECT_TRUE(revents & POLLIN);
  // revents may be null, and -1 waits without limit; a pipe's write end with room is ready at
  // once.
  EXPECT_GT(IO::poll_single(p.w(), POLLOUT, nullptr, -1, nullptr, kLog), 0);

  char c;
  // Drains the byte, so only the notify can end the next unlimited poll.
  ASSERT_EQ(1, ::read(p.r(), &c, 1));
  Notifier intr(nullptr, true);
  std::thread waker([&] {
    sleep_ms(20);
    intr.notify();
  });
  EXPECT_EQ(IOINTR, IO::poll_single(p.r(), POLLIN, &revents, -1, &intr, kLog));
  waker.join();

  errno = 0;
  // 1 << 20 names no open descriptor here, and poll_single reports IOERROR for it.
  EXPECT_EQ(IOERROR, IO::poll_single(1 << 20, POLLIN, &revents, 0, nullptr, kLog));
}

// ---- socket families ----

struct Udp {
  int fd;
  u_int16_t port;
  // Binds to loopback with port 0, left by the memset, so the kernel picks a free port;
  // getsockname then reads that port back.
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Udp() { ::close(fd); }
  // The socket's loopback address, with the port put back in network byte order.
  struct sockaddr_in addr() const {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
  }
};

TEST(IOTest, DatagramSendAndReceiveFamilies) {
  Udp a, b;
  Notifier intr(nullptr, true);
  struct sockaddr_in to = b.addr();
  // A datagram call given a notifier that is never notified behaves like the plain call: all 5
  // bytes are sent.
  ASSERT_EQ(5, IO::sendto(a.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to),
                          &intr, kLog));
  char buf[32];
  struct sockaddr_in from;
  socklen_t fromlen = sizeof(from);
  ASSERT_EQ(5, IO::recvfrom(b.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from),
                            &fromlen, &intr, kLog));
  EXPECT_EQ("hello", std::string(buf, 5));
  // The sender's address comes back in from, carrying a's bound port.
  EXPECT_EQ(a.port, ntohs(from.sin_port));

  // sendmsg / recvmsg with two pieces.
  char p1[] = "ab", p2[] = "cde";
  struct iovec iov[2] = {{p1, 2}, {p2, 3}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  struct sockaddr_in to_a = a.addr();
  // msg_name aims the message at a; the two iovec pieces are gathered into one 5-byte datagram.
  msg.msg_name = &to_a;
  msg.msg_namelen = sizeof(to_a);
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ASSERT_EQ(5, IO::sendmsg(b.fd, &msg, 0, nullptr, kLog));
  struct iovec riov = {buf, sizeof(buf)};
  struct msghdr rmsg;
  memset(&rmsg, 0, sizeof(rmsg));
  rmsg.msg_iov = &riov;
  rmsg.msg_iovlen = 1;
  // One 32-byte iovec takes the whole datagram.
  ASSERT_EQ(5, IO::recvmsg(a.fd, &rmsg, 0, &intr, kLog));
  EXPECT_EQ("abcde", std::string(buf, 5));

  // Nothing there: non-blocking gives IOAGAIN, a notifier IOINTR.
  EXPECT_EQ(IOAGAIN, IO::recv(a.fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr, kLog));
  std::thread waker([&] {
    sleep_ms(20);
    intr.notify();
  });
  // A blocking recvfrom with no address buffer waits until the notify ends it with IOINTR.
  EXPECT_EQ(IOINTR, IO::recvfrom(a.fd, buf, sizeof(buf), 0, nullptr, nullptr, &intr, kLog));
  waker.join();
}

TEST(IOTest, StreamSendAndRecv) {
  FdPair p = FdPair::sockets();
  Notifier intr(nullptr, true);
  ASSERT_EQ(4, IO::send(p.w(), "ping", 4, 0, &intr, kLog));
  char buf[8];
  ASSERT_EQ(4, IO::recv(p.r(), buf, sizeof(buf), 0, &intr, kLog));
  EXPECT_EQ("ping", std::string(buf, 4));
  p.close_end(1);
  // After the peer closes, recv returns 0.
  EXPECT_EQ(0, IO::recv(p.r(), buf, sizeof(buf), 0, nullptr, kLog));
}

// ---- file helpers ----

TEST(IOTest, FileHelpers) {
  test::TempDir dir;
  std::string path = dir.file("f");
  int err = 0;
  // err receives the errno of a failed open; passing nullptr for it is also allowed.
  EXPECT_EQ(-1, IO::open(dir.file("missing/x").c_str(), O_RDONLY, &err, kLog));
  EXPECT_EQ(ENOENT, err);
  EXPECT_EQ(-1, IO::open(dir.file("missing/x").c_str(), O_RDONLY, nullptr, kLog));

  // The overload with a mode creates the file; O_EXCL makes the call fail if the file already
  // exists.
  int fd = IO::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640, &err, kLog);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(10, IO::writeall(fd, "0123456789", 10, nullptr, kLog));
  // lseek returns the new offset, so the readall that follows gets the last six bytes.
  EXPECT_EQ(4, IO::lseek(fd, 4, SEEK_SET, kLog));
  char buf[10];
  EXPECT_EQ(6, IO::readall(fd, buf, 6, nullptr, kLog));
  EXPECT_EQ("456789", std::string(buf, 6));
  EXPECT_EQ(0, IO::truncate(fd, 3, kLog));
  struct stat st;
  EXPECT_EQ(0, IO::stat(path.c_str(), &st, kLog));
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, symlink(path.c_str(), dir.file("link").c_str()));
  EXPECT_EQ(0, IO::lstat(dir.file("link").c_str(), &st, kLog));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A negative resulting offset is refused with -1 and EINVAL.
  EXPECT_EQ(-1, IO::lseek(fd, -1, SEEK_SET, kLog));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(0, IO::close(fd, kLog, path.c_str()));
  LogWatch lw;
  // Closing the same number a second time fails and logs "error closing fd".
  EXPECT_LT(IO::close(fd, kLog, path.c_str()), 0);
  EXPECT_TRUE(lw.contains("error closing fd")) << lw.since();
  EXPECT_EQ(0, IO::unlink(path.c_str(), kLog));
  // A second unlink and a stat of the removed path both fail.
  EXPECT_LT(IO::unlink(path.c_str(), kLog), 0);
  EXPECT_LT(IO::stat(path.c_str(), &st, kLog), 0);

  std::string temp = dir.file("tmpXXXXXX");
  std::vector<char> t(temp.begin(), temp.end());
  t.push_back('\0');
  // IO::mkstemp rewrites the XXXXXX in the buffer in place and returns an open descriptor for the
  // new file.
  int tfd = IO::mkstemp(t.data(), kLog);
  ASSERT_GE(tfd, 0);
  EXPECT_NE(temp, std::string(t.data()));
  EXPECT_EQ(0, IO::stat(t.data(), &st, kLog));
  ::close(tfd);
  char bad[] = "/nonexistent-dir-xyz/tXXXXXX";
  // A template in a missing directory gives -1.
  EXPECT_EQ(-1, IO::mkstemp(bad, kLog));
}

TEST(IOTest, LseekPastTheIntRangeFails) {
  test::TempDir dir;
  int fd = IO::open(dir.file("big").c_str(), O_RDWR | O_CREAT, 0600, nullptr, kLog);
  ASSERT_GE(fd, 0);
  errno = 0;
  // 1 << 32 = 4294967296 is a legal file offset but does not fit IO::lseek's int result, so the
  // call returns -1 with EOVERFLOW.
  EXPECT_EQ(-1, IO::lseek(fd, off_t(1) << 32, SEEK_SET, kLog));
  EXPECT_EQ(EOVERFLOW, errno);
  ::close(fd);
}

// ---- Notifier ----

TEST(NotifierTest, NotificationsArePendingUntilConsumed) {
  Notifier n("/test/notif");
  // The given path gets "/notifier" appended; a null path gives just "/notifier", as shown below.
  EXPECT_STREQ("/test/notif/notifier", n.logpath());
  EXPECT_FALSE(n.pending());
  // wait(0) checks without blocking: with nothing pending it returns false at once.
  EXPECT_FALSE(n.wait(0));
  n.notify();
  n.notify();
  EXPECT_TRUE(n.pending());
  // A false second argument reports the pending state without consuming it, so the next wait(0)
  // still finds it.
  EXPECT_TRUE(n.wait(0, false));  // not drained
  EXPECT_TRUE(n.wait(0));
  EXPECT_FALSE(n.pending());  // several notifies count as one
  // Once the notification is consumed, wait(20) runs out its 20 ms and returns false.
  EXPECT_FALSE(n.wait(20));
  n.notify();
  // clear drops a pending notification without waiting.
  n.clear();
  EXPECT_FALSE(n.pending());
  n.clear();  // nothing pending: returns at once
  Notifier anon(nullptr, true);
  EXPECT_STREQ("/notifier", anon.logpath());
}

TEST(NotifierTest, WakesAWaiterInAnotherThread) {
  Notifier n(nullptr, true);
  std::thread t([&] {
    sleep_ms(20);
    n.notify();
  });
  long long t0 = mono_ms();
  // wait(-1) has no limit; the 5000 ms bound only catches a wake-up that never comes.
  EXPECT_TRUE(n.wait(-1));
  EXPECT_LT(mono_ms() - t0, 5000);
  t.join();
}

TEST(NotifierTest, ManyNotifiesNeverBlock) {
  Notifier n(nullptr, true);
  // notify must not block once its channel is full; all the notifications collapse into one, which
  // a single wait drains.
  for (int i = 0; i < 200000; ++i) n.notify();  // more than a pipe holds
  EXPECT_TRUE(n.wait(0));
  EXPECT_FALSE(n.pending());
}

// ---- IOHandlerBase and FdIOClient ----

class RecordingMonitor : public IOMonitor {
 public:
  // Keeps the op and the info pointer exactly as given, so the test can check the forwarding by
  // identity.
  void monitor(IO::IO_Op_t op, const info_t* info) override {
    ops.push_back(op);
    infos.push_back(info);
  }
  std::vector<IO::IO_Op_t> ops;
  std::vector<const info_t*> infos;
};

TEST(IOHandlerBaseTest, MonitorForwardsOnlyWhenSet) {
  IOHandlerBase h(nullptr);
  h.monitor(IO::SEND, nullptr);  // nothing set: nothing happens
  RecordingMonitor m;
  h.set_monitor(&m);
  IOMonitor::info_t info = {100, 7};
  // The info pointer must arrive unchanged, and a null one is forwarded as well.
  h.monitor(IO::RECVFROM, &info);
  h.monitor(IO::CONNECT, nullptr);
  ASSERT_EQ(2u, m.ops.size());
  EXPECT_EQ(IO::RECVFROM, m.ops[0]);
  EXPECT_EQ(&info, m.infos[0]);
  EXPECT_EQ(IO::CONNECT, m.ops[1]);
  EXPECT_EQ(nullptr, m.infos[1]);
}

TEST(IOHandlerBaseTest, InterruptFromIoWakesTheBlockedCall) {
  FdPair p = FdPair::pipe();
  // The client reads p.r() and is given a Notifier; interrupt_from_io from another thread notifies
  // it.
  FdIOClient c(p.r(), new Notifier("/test/fdio"), "/test/fdio");
  std::thread t([&] {
    sleep_ms(20);
    c.interrupt_from_io();
  });
  char buf[4];
  // The blocked readall on the empty pipe ends with IOINTR after about 20 ms.
  EXPECT_EQ(IOINTR, c.readall(buf, sizeof(buf)));
  t.join();
  IOHandlerBase none(nullptr);
  none.interrupt_from_io();  // no notifier: nothing to do
}

TEST(FdIOClientTest, LeavesItsDescriptorOpen) {
  FdPair p = FdPair::pipe();
  {
    // A log path without a leading slash gets one, so "test/fdio" becomes "/test/fdio".
    FdIOClient c(p.w(), nullptr, "test/fdio");
    EXPECT_STREQ("/test/fdio", c.logpath());
    EXPECT_STREQ("FdIOClient", c.classname());
    EXPECT_EQ(nullptr, c.get_notifier());
    EXPECT_EQ(2, c.write("ab", 2));
  }
  // Destroying the client left p.w() open, so this write still succeeds and the reader gets all
  // four bytes.
  EXPECT_EQ(2, ::write(p.w(), "cd", 2));
  FdIOClient r(p.r(), new Notifier(nullptr, true), "/test/fdio");
  char buf[4];
  EXPECT_EQ(4, r.readall(buf, 4));
  EXPECT_EQ("abcd", std::string(buf, 4));
}

TEST(FdIOClientTest, EveryFormReachesTheDescriptor) {
  FdPair p = FdPair::sockets();
  FdIOClient w(p.w(), nullptr, "/test/fdio/w");
  FdIOClient r(p.r(), new Notifier(nullptr, true), "/test/fdio/r");
  char a[] = "12", b[] = "345";
  struct iovec out[2] = {{a, 2}, {b, 3}};
  char buf[16];
  // in covers buf[0..4], and each vector read overwrites those five bytes.
  struct iovec in = {buf, 5};

  ASSERT_EQ(5, w.write("hello", 5));
  EXPECT_EQ(5, r.read(buf, sizeof(buf)));
  ASSERT_EQ(5, w.writev(out, 2));
  EXPECT_EQ(5, r.readv(&in, 1));
  // writev gathered "12" and "345" into one stream of five bytes.
  EXPECT_EQ("12345", std::string(buf, 5));
  ASSERT_EQ(5, w.writeall("world", 5));
  EXPECT_EQ(5, r.readall(buf, 5));
  ASSERT_EQ(5, w.writevall(out, 2));
  EXPECT_EQ(5, r.readvall(&in, 1));
  ASSERT_EQ(5, w.timeout_write("abcde", 5, 1000));
  EXPECT_EQ(5, r.timeout_read(buf, sizeof(buf), 1000));
  ASSERT_EQ(5, w.timeout_writev(out, 2, 1000));
  EXPECT_EQ(5, r.timeout_readv(&in, 1, 1000));
  ASSERT_EQ(5, w.timeout_writeall("fghij", 5, 1000));
  EXPECT_EQ(5, r.timeout_readall(buf, 5, 1000));
  EXPECT_EQ("fghij", std::string(buf, 5));
  ASSERT_EQ(5, w.timeout_writevall(out, 2, 1000));
  EXPECT_EQ(5, r.timeout_readvall(&in, 1, 1000));
  // Nothing is left to read, so both timed forms give IOTIMEOUT after 10 ms.
  EXPECT_EQ(IOTIMEOUT, r.timeout_read(buf, 1, 10));
  EXPECT_EQ(IOTIMEOUT, r.timeout_readall(buf, 1, 10));

  bool nb = true;
  ASSERT_EQ(0, r.set_nonblocking(true));
  ASSERT_EQ(0, r.get_nonblocking(&nb));
  EXPECT_TRUE(nb);
  p.close_end(1);
  // Even in non-blocking mode, a read from a closed peer gives IOEOF rather than IOAGAIN.
  EXPECT_EQ(IOEOF, r.read(buf, sizeof(buf)));
  // set_fd(-1) leaves the client with no descriptor, so the next read fails with IOERROR.
  r.set_fd(-1);
  EXPECT_EQ(-1, r.fd());
  EXPECT_EQ(IOERROR, r.read(buf, 1));
}

TEST(FdIOClientTest, SyncReportsFailure) {
  test::TempDir dir;
  const std::string path = dir.file("synced");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  FdIOClient f(fd, nullptr, "/test/fdio/file");
  ASSERT_EQ(3, f.write("abc", 3));
  // fsync on a regular file succeeds, and sync returns 0.
  EXPECT_EQ(0, f.sync());
  ::close(fd);

  // fsync() is not defined on a pipe: Linux fails it with EINVAL.
  FdPair p = FdPair::pipe();
  FdIOClient c(p.w(), nullptr, "/test/fdio/sync");
  LogWatch lw;
  errno = 0;
  // On failure sync returns -1, keeps errno, and logs the descriptor number with the system's
  // message.
  EXPECT_EQ(-1, c.sync());
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(lw.contains("/test/fdio/sync error: sync: error in fsync of fd " +
                          std::to_string(p.w()) + ": Invalid argument"))
      << lw.since();
}

}  // namespace
}  // namespace nubix
