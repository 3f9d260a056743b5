// UnixListener on a path in a temporary directory: what it does with the
// path it finds, accepting within a time limit or until woken, and which
// socket file it removes when it ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "nubix/io/IO.h"
#include "nubix/io/Notifier.h"
#include "nubix/io/UnixListener.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// A socket bound at path; listening if asked. -1 on failure.
int bound_socket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      (listening && listen(fd, 1) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(UnixListenerTest, ListenTakesAFreeOrStalePathOnly) {
  struct Case {
    const char* what;
    // Puts something at path; returns a descriptor to close afterwards, or -1.
    std::function<int(const std::string&)> prepare;
    bool ok;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) { return -1; }, true},
      // A daemon that died left its socket file: nobody answers there.
      {"stale socket", [](const std::string& p) { close(bound_socket(p, true)); return -1; },
       true},
      {"live socket", [](const std::string& p) { return bound_socket(p, true); }, false},
      {"regular file",
       [](const std::string& p) { EXPECT_TRUE(test::write_file(p, "keep")); return -1; }, false},
      {"symlink to a free path",
       [](const std::string& p) { EXPECT_EQ(0, symlink((p + ".target").c_str(), p.c_str()));
                                  return -1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.file("s.sock");
    int held = c.prepare(path);
    struct stat before;
    const bool existed = lstat(path.c_str(), &before) == 0;
    {
      UnixListener l("/test/unix");
      EXPECT_EQ(c.ok ? 0 : -1, l.listen(path.c_str()));
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st));
      if (c.ok) {
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        int peer = connect_to(path);
        EXPECT_GE(peer, 0);
        if (peer >= 0) close(peer);
      } else {
        // What was there is left exactly as it was.
        ASSERT_TRUE(existed);
        EXPECT_EQ(before.st_ino, st.st_ino);
      }
    }
    if (held >= 0) close(held);
  }

  test::TempDir dir;
  UnixListener l("/test/unix");
  EXPECT_EQ(-1, l.listen((dir.file("") + std::string(200, 'x')).c_str()));
}

TEST(UnixListenerTest, AcceptEndsWithAConnectionTheTimeLimitOrTheNotifier) {
  test::TempDir dir;
  const std::string path = dir.file("s.sock");
  UnixListener l("/test/unix", new Notifier("/test/unix", true));
  ASSERT_EQ(0, l.listen(path.c_str()));
  int fd = -1;
  EXPECT_EQ(IOTIMEOUT, l.accept(&fd, 0));
  EXPECT_EQ(IOTIMEOUT, l.accept(&fd, 50));
  EXPECT_EQ(-1, fd);

  for (bool nonblocking : {false, true}) {
    int peer = connect_to(path);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, l.accept(&fd, 2000, nonblocking));
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(nonblocking, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    ASSERT_EQ(2, write(peer, "hi", 2));
    char buf[2];
    EXPECT_EQ(2, read(fd, buf, 2));
    close(fd);
    close(peer);
    fd = -1;
  }

  // Another thread ends a wait with no limit.
  std::thread waker([&l] {
    usleep(50 * 1000);
    l.interrupt_from_io();
  });
  EXPECT_EQ(IOINTR, l.accept(&fd, -1));
  waker.join();
  EXPECT_EQ(-1, fd);
}

TEST(UnixListenerTest, RemovesItsSocketFileButNotOneThatReplacedIt) {
  test::TempDir dir;
  const std::string path = dir.file("s.sock");
  {
    UnixListener l("/test/unix");
    ASSERT_EQ(0, l.listen(path.c_str()));
  }
  struct stat st;
  EXPECT_NE(0, lstat(path.c_str(), &st));

  // Another instance took the path over while this one still ran.
  int other = -1;
  {
    UnixListener l("/test/unix");
    ASSERT_EQ(0, l.listen(path.c_str()));
    ASSERT_EQ(0, unlink(path.c_str()));
    other = bound_socket(path, true);
    ASSERT_GE(other, 0);
  }
  int peer = connect_to(path);
  EXPECT_GE(peer, 0);
  if (peer >= 0) close(peer);
  close(other);
}

}  // namespace
}  // namespace nubix
