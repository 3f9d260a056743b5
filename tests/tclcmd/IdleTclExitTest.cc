// The idle exit ends a real Tcl event loop: the idle test runs on the timer
// service's thread every interval, and the first "idle" answer wakes the
// interpreter's thread through the pipe and its file event.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "nubix/tclcmd/IdleTclExit.h"
#include "nubix/thread/Timer.h"
#include "tests/support/LogWatch.h"
#include "tests/tclcmd/TclTestSupport.h"

namespace nubix {
namespace {

using test::tcl;

// Idle from the idle_after-th test on; records when each test ran.
class CountingIdleExit : public IdleTclExit {
 public:
  CountingIdleExit(u_int interval, int idle_after)
      : IdleTclExit(interval), idle_after_(idle_after) {}

  bool is_idle(const timeval&) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_ns_.push_back(TimerSystem::monotonic_ns());
    return static_cast<int>(calls_ns_.size()) >= idle_after_;
  }

  std::vector<int64_t> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_ns_;
  }

 private:
  const int idle_after_;
  std::mutex mu_;
  std::vector<int64_t> calls_ns_;
};

struct Case {
  u_int interval;
  int idle_after;
};

class IdleTclExitTest : public testing::TestWithParam<Case> {};

TEST_P(IdleTclExitTest, EndsTheEventLoopAtTheFirstIdleTest) {
  const Case c = GetParam();
  tcl();
  test::LogWatch lw;
  // A guard, should the idle exit never fire.
  ASSERT_EQ(0, tcl()->exec_command("set ::guard [after 20000 {set ::guard_fired 1; exit_event_loop}]"));
  int64_t start = TimerSystem::monotonic_ns();
  CountingIdleExit* idle = new CountingIdleExit(c.interval, c.idle_after);
  tcl()->event_loop();
  int64_t ended = TimerSystem::monotonic_ns();
  tcl()->exec_command("after cancel $::guard");
  EXPECT_FALSE(tcl()->exec_command("info exists ::guard_fired") == 0 &&
               std::string(tcl()->result()) == "1");

  std::vector<int64_t> calls = idle->calls();
  ASSERT_EQ(static_cast<size_t>(c.idle_after), calls.size());
  const int64_t interval_ns = c.interval * 1000000000LL;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Each test comes one interval after the previous one (or the start);
    // a loaded machine may add to that, never take from it.
    int64_t since = calls[i] - (i == 0 ? start : calls[i - 1]);
    EXPECT_GE(since, interval_ns - 20000000) << "test " << i;
    EXPECT_LT(since, interval_ns + 1500000000LL) << "test " << i;
  }
  // The loop ended right after the idle answer, and the timer is done.
  EXPECT_LT(ended - calls.back(), 1000000000LL);
  EXPECT_FALSE(idle->pending());
  EXPECT_EQ(1, lw.count("idle timer triggered shutdown time"));
  EXPECT_EQ(c.idle_after - 1, lw.count("idle time not reached"));
  delete idle;
}

INSTANTIATE_TEST_SUITE_P(Intervals, IdleTclExitTest,
                         testing::Values(Case{1, 1}, Case{1, 3}));

}  // namespace
}  // namespace nubix
