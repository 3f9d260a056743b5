// quietwatch run as a real process over real children: output copied
// unchanged and whole, exit statuses, messages, time-outs and their
// SIGINT / SIGTERM / SIGKILL sequence, argument limits and usage errors.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/compat/ElfDynamic.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;

// Path of the quietwatch binary under test; watch() passes it as argv[0], and usage_text() expects
// the program to print this same path back.
const std::string kQuietwatch = NUBIX_QUIETWATCH;

struct Timed {
  ChildResult r;
  double seconds;
};

// Runs quietwatch with args after its own path, passing 20000 as run_child's limit, and times the
// whole run on the steady clock so that wall-clock changes cannot skew the bounds.
Timed watch(std::vector<std::string> args) {
  args.insert(args.begin(), kQuietwatch);
  auto start = std::chrono::steady_clock::now();
  Timed t;
  t.r = test::run_child(args, 20000);
  // The figure includes process start-up and shutdown, which is why each case's upper bound is
  // loose.
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

// Text that every usage error must produce; UsageErrors expects it on standard output with
// standard error empty.
std::string usage_text() {
  return "Usage: " + kQuietwatch +
         " [-v] <timeout> command...\n\n"
         "Quietwatch - Execs a process and watches the stdout\n"
         "of the program. If there is a period of inactivity, the\n"
         "watcher will kill the child and itself and return an error.\n\n";
}

// One table row: arguments after the binary, then the exact exit status, standard output and
// standard error, and a window for the run time.
struct Case {
  const char* what;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
  double min_seconds;  // the time-outs must not fire early...
  double max_seconds;  // ...nor late (generous: the machine is shared)
};

// Runs quietwatch on the case's arguments and checks what it gives.
void check(const Case& c) {
  // Tags every failure below with the case's description, because all rows share the same EXPECT
  // lines.
  SCOPED_TRACE(c.what);
  Timed t = watch(c.args);
  EXPECT_EQ(c.exit_code, t.r.exit_code);
  EXPECT_EQ(c.out, t.r.out);
  EXPECT_EQ(c.err, t.r.err);
  EXPECT_GE(t.seconds, c.min_seconds);
  EXPECT_LE(t.seconds, c.max_seconds);
}

TEST(QuietwatchTest, RunsTheChildAndPassesItsStatus) {
  // A child killed by a signal shows up as an exit status equal to the signal number (SIGUSR1
  // here). In the two-second case no gap reaches the limit, yet the run lasts about 2 s, hence the
  // 1.9 lower bound. A limit of 0 lets a 1.5 s silence pass.
  const Case cases[] = {
      {"output, then a second of quiet",
       {"5", "/bin/sh", "-c", "echo hi; sleep 1"}, 0, "hi\n", "", 0.9, 4},
      {"a failing child", {"5", "/bin/false"}, 1, "", "", 0, 4},
      {"a failing child, verbose",
       {"-v", "5", "/bin/false"}, 1, "",
       "Executing /bin/false...\nWARNING: Child exited with non-zero exit code = 1\n", 0, 4},
      {"a good child, verbose",
       {"-v", "5", "/bin/true"}, 0, "Child exited normally...\n", "Executing /bin/true...\n", 0, 4},
      {"an exit code passed on", {"5", "/bin/sh", "-c", "exit 7"}, 7, "", "", 0, 4},
      {"a child ended by a signal", {"5", "/bin/sh", "-c", "kill -USR1 $$"}, SIGUSR1, "", "", 0, 4},
      {"a line every second under a limit of 2",
       {"2", "/bin/sh", "-c", "echo 1; sleep 1; echo 2; sleep 1; echo 3"},
       0, "1\n2\n3\n", "", 1.9, 6},
      {"no limit", {"0", "/bin/sh", "-c", "sleep 1.5; echo late"}, 0, "late\n", "", 1.4, 5},
      {"a command without a path", {"5", "true"}, 1, "", "ERROR: can't execute \"true\"\n", 0, 4},
  };
  for (const Case& c : cases) check(c);
}

TEST(QuietwatchTest, ATimeOutInterruptsTheChildAndFails) {
  // A time-out gives status 1 whatever the child does. The last row shows the child's output after
  // the SIGINT is still copied through.
  const Case cases[] = {
      // sleep ends on the SIGINT at once.
      {"a silent child, verbose",
       {"-v", "1", "/bin/sleep", "10"}, 1, "",
       "Executing /bin/sleep...\nERROR: Timeout (1 seconds) waiting for child...\n", 0.9, 4},
      {"a silent child", {"1", "/bin/sleep", "10"}, 1, "", "", 0.9, 4},
      // A child that handles the SIGINT and exits with 0 still times out.
      {"a child that ends well when interrupted",
       {"1", "/bin/sh", "-c",
        "trap 'echo bye; kill $!; exit 0' INT; echo hello; sleep 10 >/dev/null & wait"},
       1, "hello\nbye\n", "", 0.9, 4},
  };
  for (const Case& c : cases) check(c);
}

TEST(QuietwatchTest, KillsAChildThatIgnoresInterruptAndTerminate) {
  // The shell prints its own pid and then execs sleep under that same pid, so standard output
  // names exactly the process that needed SIGKILL.
  Timed t = watch({"-v", "1", "/bin/sh", "-c", "trap '' INT TERM; echo $$; exec sleep 30"});
  EXPECT_EQ(1, t.r.exit_code);
  EXPECT_EQ(
      "Executing /bin/sh...\n"
      "ERROR: Timeout (1 seconds) waiting for child...\n"
      "ERROR: Child ignored SIGINT and SIGTERM, sending SIGKILL...\n",
      t.r.err);
  // One second of silence, one until SIGTERM, then the grace before SIGKILL.
  EXPECT_GE(t.seconds, 3.9);
  EXPECT_LE(t.seconds, 8);
  // The output is "<pid>\n"; atol stops at the newline.
  pid_t child = static_cast<pid_t>(atol(t.r.out.c_str()));
  ASSERT_GT(child, 0);
  // quietwatch reaped it before exiting: the process is gone.
  EXPECT_EQ(-1, kill(child, 0));
  EXPECT_EQ(ESRCH, errno);
}

TEST(QuietwatchTest, CopiesEverythingAChildWroteBeforeItEnded) {
  // One MiB of deterministic, varied bytes is sent through cat five times. This checks that output
  // the child wrote just before exiting is copied whole and unchanged on every round.
  test::TempDir dir;
  std::string data(1 << 20, '\0');
  unsigned x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  ASSERT_TRUE(test::write_file(dir.file("data"), data));
  for (int round = 0; round < 5; ++round) {
    Timed t = watch({"5", "/bin/cat", dir.file("data")});
    EXPECT_EQ(0, t.r.exit_code);
    // The sizes are compared first so that a loss is reported as two numbers. The full comparison
    // uses EXPECT_TRUE to avoid printing a megabyte of diff.
    ASSERT_EQ(data.size(), t.r.out.size()) << "round " << round;
    EXPECT_TRUE(data == t.r.out) << "round " << round;
  }
}

TEST(QuietwatchTest, PassesAtMost254Arguments) {
  // printf reuses its format for each remaining argument, so each argument becomes one output
  // line.
  std::vector<std::string> args = {"5", "/usr/bin/printf", "%s\\n"};
  std::string first253;
  for (int i = 1; i <= 299; ++i) {
    args.push_back("a" + std::to_string(i));
    if (i <= 253) first253 += "a" + std::to_string(i) + "\n";
  }
  // The 300 arguments after printf are the format plus a1..a299. Only 254 survive, the format plus
  // a1..a253, so exactly 253 lines appear, along with the warning.
  Timed t = watch(args);  // 300 arguments after the command
  EXPECT_EQ(0, t.r.exit_code);
  EXPECT_EQ("WARNING: too many arguments, truncating...\n", t.r.err);
  EXPECT_EQ(first253, t.r.out);

  // Keeps "5", printf, the format and a1..a253: exactly 254 arguments after the command, the
  // largest count passed without truncation.
  args.resize(3 + 253);  // exactly 254: all of them, no warning
  t = watch(args);
  EXPECT_EQ(0, t.r.exit_code);
  EXPECT_EQ("", t.r.err);
  EXPECT_EQ(first253, t.r.out);
}

TEST(QuietwatchTest, LinksOnlyTheCLibrary) {
  test::DynamicInfo info;
  // Any dynamic dependency beyond the C library, with the sanitized-build flag passed along, fails
  // the comparison with an empty list.
  ASSERT_TRUE(test::read_dynamic(kQuietwatch, &info));
  EXPECT_EQ(std::vector<std::string>{}, test::needed_beyond(info, NUBIX_TEST_SANITIZED));
}

TEST(QuietwatchTest, UsageErrors) {
  // Covers a missing command or timeout, a timeout that is not a plain non-negative number, and
  // one too large. Every row must exit 1 with the usage text on standard output.
  const std::vector<std::string> cases[] = {
      {},
      {"-v"},
      {"-v", "5"},
      {"5"},
      {"abc", "/bin/true"},  // not a number of seconds
      {"5s", "/bin/true"},
      {"", "/bin/true"},
      {"-3", "/bin/true"},
      {"99999999999", "/bin/true"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Timed t = watch(args);
    EXPECT_EQ(1, t.r.exit_code);
    EXPECT_EQ(usage_text(), t.r.out);
    EXPECT_EQ("", t.r.err);
  }
}

}  // namespace
}  // namespace nubix
