// SysCall: a call cut short by a signal is made again; other failures and
// their texts come back as they are.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "nubix/util/SysCall.h"

namespace nubix {
namespace {

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

TEST(SysCallTest, ReadInterruptedBySignalsIsMadeAgain) {
  // A handler without SA_RESTART: a blocked read(2) fails with EINTR.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  struct itimerval every_5ms = {{0, 5000}, {0, 5000}}, off = {};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every_5ms, nullptr));
  // The writer blocks the signal, so that it reaches the reading thread.
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(1, write(fds[1], "x", 1));
  });
  pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
  char c = 0;
  ssize_t cc = SysCall::retry([&] { return ::read(fds[0], &c, 1); });
  setitimer(ITIMER_REAL, &off, nullptr);
  writer.join();
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(1, cc);
  EXPECT_EQ('x', c);
  EXPECT_GT(g_alarms, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(SysCallTest, OtherFailuresComeBackWithTheirErrno) {
  int calls = 0;
  errno = 0;
  int r = SysCall::retry([&] {
    ++calls;
    return ::close(-1);
  });
  EXPECT_EQ(-1, r);
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(1, calls);
  EXPECT_STREQ("Bad file descriptor", SysCall::error_text());
  EXPECT_STREQ("No space left on device", SysCall::error_text(ENOSPC));
}

}  // namespace
}  // namespace nubix
