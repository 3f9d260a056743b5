#include <signal.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;

std::string helper() { return test::self_dir() + "/fatal_helper"; }

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(FatalSignalsTest, SegvWritesOneLineAndTraceAndDiesBySignal) {
  ChildResult r = run_child({helper(), "segv"});
  EXPECT_EQ(SIGSEGV, r.term_signal) << r.err;
  EXPECT_EQ(1u, count(r.err, "got fatal SIGSEGV - will dump core")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR: fatal_helper (pid ")) << r.err;
  EXPECT_EQ(1u, count(r.err, "stack trace (")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("crash_here")) << r.err;  // demangled frame name
  EXPECT_EQ(0u, count(r.err, "sending signal to thread")) << r.err;
}

TEST(FatalSignalsTest, QuitIsForwardedToEveryOtherThreadOnce) {
  ChildResult r = run_child({helper(), "quit"});
  EXPECT_EQ(SIGQUIT, r.term_signal) << r.err;
  EXPECT_EQ(2u, count(r.err, "fatal handler sending signal to thread 0x")) << r.err;
  EXPECT_EQ(3u, count(r.err, "got fatal SIGQUIT - will dump core")) << r.err;
  EXPECT_EQ(3u, count(r.err, "stack trace (")) << r.err;
  // Each forward is followed by that thread's own line, and the dump is last.
  size_t first = r.err.find("sending signal to thread");
  size_t second = r.err.find("sending signal to thread", first + 1);
  ASSERT_NE(std::string::npos, second) << r.err;
  EXPECT_NE(std::string::npos, r.err.substr(first, second - first).find("got fatal SIGQUIT"));
  size_t dump = r.err.find("fatal handler dumping core");
  ASSERT_NE(std::string::npos, dump) << r.err;
  EXPECT_GT(dump, second);
  EXPECT_NE(std::string::npos, r.err.substr(second, dump - second).find("got fatal SIGQUIT"));
}

TEST(FatalSignalsTest, AbortIsForwardedToo) {
  ChildResult r = run_child({helper(), "abort"});
  EXPECT_EQ(SIGABRT, r.term_signal) << r.err;
  EXPECT_EQ(2u, count(r.err, "fatal handler sending signal to thread")) << r.err;
  EXPECT_EQ(1u, count(r.err, "fatal handler dumping core")) << r.err;
}

TEST(FatalSignalsTest, FailedAssertionPrintsLineAndTraceThenAborts) {
  ChildResult r = run_child({helper(), "assert"});
  EXPECT_EQ(SIGABRT, r.term_signal) << r.err;
  EXPECT_EQ(0u, r.err.find("ASSERTION FAILED (buf_ != 0) at tests/debug/fatal_helper.cc:")) << r.err;
  EXPECT_EQ(1u, count(r.err, "stack trace (")) << r.err;
  // die() cancels the handlers first: the abort is not reported as fatal.
  EXPECT_EQ(0u, count(r.err, "got fatal")) << r.err;
}

TEST(FatalSignalsTest, DieChangesIntoCoreDir) {
  test::TempDir dir;
  ChildResult r = run_child({helper(), "coredir", dir.path()});
  EXPECT_EQ(SIGABRT, r.term_signal) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("PANIC at tests/debug/fatal_helper.cc:")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(": going down in style\n")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("fatal handler chdir'ing to core dir '" + dir.path() + "'\n"))
      << r.err;
}

TEST(FatalSignalsTest, UnexpectedSignalExitsWithStatusOne) {
  ChildResult r = run_child({helper(), "unexpected"});
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR: UNEXPECTED FATAL SIGNAL 12\n")) << r.err;
}

}  // namespace
}  // namespace nubix
