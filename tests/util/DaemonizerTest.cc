// Daemonizer as real processes (tests/util/daemonize_helper.cc): the shell
// process's exit status is the status the daemon reports.
#include <signal.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;

std::string helper() { return test::self_dir() + "/daemonize_helper"; }

TEST(DaemonizerTest, ShellProcessExitsWithTheReportedStatus) {
  struct Case {
    const char* status;
    int exit_code;
  } cases[] = {{"0", 0}, {"3", 3}, {"256", 0}, {"258", 2}};
  for (const Case& c : cases) {
    // run_child returns when the daemon has closed its copy of the output
    // too, so the daemon's line is there as well.
    ChildResult r = run_child({helper(), "notify", c.status});
    EXPECT_EQ(c.exit_code, r.exit_code) << c.status << " " << r.err;
    EXPECT_EQ("daemon notify new_session=1 stdin_closed=1 pipe=-1,-1\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST(DaemonizerTest, DaemonThatDiesWithoutReportingFailsTheShellProcess) {
  ChildResult r = run_child({helper(), "die"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("error reading from daemon pipe: daemon exited without reporting its status\n", r.err);
  EXPECT_EQ("daemon dies\n", r.out);
}

TEST(DaemonizerTest, PipeThatCannotBeCreatedFailsBeforeTheFork) {
  ChildResult r = run_child({helper(), "nopipe"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(std::string("error creating pipe for daemonize process: ") + strerror(EMFILE) + "\n",
            r.err);
  EXPECT_EQ("", r.out);  // no daemon
}

TEST(DaemonizerTest, WithoutWaitingTheShellProcessExitsAtOnce) {
  ChildResult r = run_child({helper(), "nowait"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("daemon nowait new_session=1 stdin_closed=1 pipe=-1,-1\n", r.out);
}

TEST(DaemonizerTest, DaemonSurvivesReportingToAParentThatIsGone) {
  ChildResult r = run_child({helper(), "orphan"});
  EXPECT_EQ(SIGKILL, r.term_signal);
  EXPECT_EQ("daemon orphan new_session=1 stdin_closed=1 pipe=-1,-1\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(DaemonizerTest, SecondReportWritesNothing) {
  ChildResult r = run_child({helper(), "twice"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("daemon twice new_session=1 stdin_closed=1 pipe=-1,-1\n", r.out);
}

}  // namespace
}  // namespace nubix
