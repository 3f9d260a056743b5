/*
 * Runs a helper program in a child process for each crash scenario and checks how the child ended
 * and what it wrote to standard error. Each test passes the helper a mode word, and sometimes
 * extra arguments, through run_child, then reads term_signal, exit_code and err from the
 * ChildResult. Because count tallies substrings, a test can demand exact numbers of report lines,
 * forwarded-signal lines and stack traces. Comparing positions within err also pins down the order
 * of per-thread reports and the final core-dump line.
 */
#include <signal.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;

// The helper binary is expected in the same directory as this test binary.
std::string helper() { return test::self_dir() + "/fatal_helper"; }

// Matches may overlap, because each search resumes one character after the last hit: count("aaa",
// "aa") is 2.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(FatalSignalsTest, SegvWritesOneLineAndTraceAndDiesBySignal) {
  ChildResult r = run_child({helper(), "segv"});
  EXPECT_EQ(SIGSEGV, r.term_signal) << r.err;
  // A segfault in a single thread gives exactly one report line and one trace, and forwards to no
  // other thread.
  EXPECT_EQ(1u, count(r.err, "got fatal SIGSEGV - will dump core")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR: fatal_helper (pid ")) << r.err;
  EXPECT_EQ(1u, count(r.err, "stack trace (")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("crash_here")) << r.err;  // demangled frame name
  EXPECT_EQ(0u, count(r.err, "sending signal to thread")) << r.err;
}

TEST(FatalSignalsTest, QuitIsForwardedToEveryOtherThreadOnce) {
  ChildResult r = run_child({helper(), "quit"});
  EXPECT_EQ(SIGQUIT, r.term_signal) << r.err;
  // Two forwards and three reports means the thread that got SIGQUIT reports once, and so does
  // each of the two threads it forwarded to.
  EXPECT_EQ(2u, count(r.err, "fatal handler sending signal to thread 0x")) << r.err;
  EXPECT_EQ(3u, count(r.err, "got fatal SIGQUIT - will dump core")) << r.err;
  EXPECT_EQ(3u, count(r.err, "stack trace (")) << r.err;
  // Each forward is followed by that thread's own line, and the dump is last.
  size_t first = r.err.find("sending signal to thread");
  // Searching again from first + 1 finds the second forward line, so the slice between them holds
  // everything printed after the first forward.
  size_t second = r.err.find("sending signal to thread", first + 1);
  ASSERT_NE(std::string::npos, second) << r.err;
  EXPECT_NE(std::string::npos, r.err.substr(first, second - first).find("got fatal SIGQUIT"));
  size_t dump = r.err.find("fatal handler dumping core");
  ASSERT_NE(std::string::npos, dump) << r.err;
  // The core-dump line must come after both forwards, and a SIGQUIT report must sit between the
  // second forward and the dump.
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
  // Position 0 means the assertion line is the very first thing the child wrote.
  EXPECT_EQ(0u, r.err.find("ASSERTION FAILED (buf_ != 0) at tests/debug/fatal_helper.cc:")) << r.err;
  EXPECT_EQ(1u, count(r.err, "stack trace (")) << r.err;
  // die() cancels the handlers first: the abort is not reported as fatal.
  EXPECT_EQ(0u, count(r.err, "got fatal")) << r.err;
}

TEST(FatalSignalsTest, DieChangesIntoCoreDir) {
  test::TempDir dir;
  // The temporary directory is passed as the helper's third argument, and the output must name it
  // exactly, followed by a newline.
  ChildResult r = run_child({helper(), "coredir", dir.path()});
  EXPECT_EQ(SIGABRT, r.term_signal) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("PANIC at tests/debug/fatal_helper.cc:")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(": going down in style\n")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("fatal handler chdir'ing to core dir '" + dir.path() + "'\n"))
      << r.err;
}

// Heap corruption that the C library finds while holding its allocator
// lock: the handler must not need the allocator, or the process hangs.
TEST(FatalSignalsTest, DoubleFreeInAThreadedProcessEndsInACore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces the allocator and reports double frees itself";
#endif
  ChildResult r = run_child({helper(), "doublefree"}, 10000);
  EXPECT_EQ(SIGABRT, r.term_signal) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("double free or corruption")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR: fatal_helper (pid ")) << r.err;
  // Two SIGABRT reports and traces but only one dump line, so exactly one thread goes on to dump
  // core.
  EXPECT_EQ(2u, count(r.err, "got fatal SIGABRT - will dump core")) << r.err;
  EXPECT_EQ(2u, count(r.err, "stack trace (")) << r.err;
  EXPECT_EQ(1u, count(r.err, "fatal handler dumping core")) << r.err;
}

// A fault signal sent by a process or thread is not raised again by
// re-running an instruction: the handler sends it again itself.
TEST(FatalSignalsTest, SentFaultSignalsEndTheProcessWithACore) {
  struct Case {
    int sig;
    const char* name;
  } sigs[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}};
  // Three sending methods times four signals makes twelve child runs; each child must die by the
  // very signal it was sent.
  for (const char* how : {"kill", "raise", "tgkill"}) {
    for (const Case& c : sigs) {
      ChildResult r = run_child({helper(), "send", how, std::to_string(c.sig)});
      EXPECT_EQ(c.sig, r.term_signal) << how << " " << c.name << "\n" << r.err;
      EXPECT_EQ(1u, count(r.err, std::string("got fatal ") + c.name + " - will dump core"))
          << r.err;
      EXPECT_EQ(1u, count(r.err, "stack trace (")) << r.err;
      // The output must never contain "carried on".
      EXPECT_EQ(0u, count(r.err, "carried on")) << r.err;
    }
  }
}

// Frames in shared objects are named by the loader's information, never by
// a symbol of the program's own table.
TEST(FatalSignalsTest, SharedObjectFramesAreNotNamedFromTheProgram) {
  ChildResult r = run_child({helper(), "libcframe"});
  EXPECT_EQ(SIGSEGV, r.term_signal) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("crashing_compare")) << r.err;
  int libc_frames = 0;
  size_t pos = 0;
  // The output is split at newlines; text after the last newline is not examined.
  for (size_t nl; (nl = r.err.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = r.err.substr(pos, nl - pos);
    if (line.find("libc.so") == std::string::npos) continue;
    ++libc_frames;
    // "  #N 0xADDR name+0xOFF (module)" or "  #N 0xADDR ?? (module+0xOFF)"
    size_t plus = line.find("+0x");
    ASSERT_NE(std::string::npos, plus) << line;
    if (line.find(" ?? (") != std::string::npos) continue;
    unsigned long off = strtoul(line.c_str() + plus + 3, nullptr, 16);
    EXPECT_LT(off, 0x10000ul) << "a function is never this big: " << line;
  }
  // Without at least one libc frame the loop above would check nothing.
  EXPECT_GT(libc_frames, 0) << r.err;
}

TEST(FatalSignalsTest, UnexpectedSignalExitsWithStatusOne) {
  // An unexpected signal makes the child exit with status 1 instead of dying by a signal.
  ChildResult r = run_child({helper(), "unexpected"});
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ERROR: UNEXPECTED FATAL SIGNAL 12\n")) << r.err;
}

}  // namespace
}  // namespace nubix
