// The application skeleton, run as a real process: tests/util/apptestd.cc
// started with fork/exec.
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;
using test::TempDir;

std::string apptestd() { return test::self_dir() + "/apptestd"; }

std::vector<std::string> cmd(std::vector<std::string> args) {
  args.insert(args.begin(), apptestd());
  return args;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string file_text(const std::string& path) {
  std::string s;
  test::read_file(path, &s);
  return s;
}

// Waits up to 15 s for needle to show up in the file.
bool wait_for(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 1500; ++i) {
    if (contains(file_text(path), needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The number after "pid " in a log text, or -1.
int logged_pid(const std::string& text) {
  size_t at = text.find("pid ");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 4);
}

// True once pid has exited (whether or not its new parent reaped it yet).
bool gone_or_zombie(int pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

const char kUsageHead[] = "usage: apptestd [options]\noptions:\n";

TEST(AppTest, VersionIsPrintedBeforeAnythingElseIsChecked) {
  ChildResult r = run_child(cmd({"-v", "-l", "bogus", "leftover"}));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("apptestd version 1.2.3\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(AppTest, LevelOptionSetsTheDefaultLevelWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> args;
    bool debug_shown;
  } cases[] = {
      {{"-l", "DEBUG"}, true},
      {{"-ldebug"}, true},
      {{}, false},
      {{"-l", "warn"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--rules", "/nonexistent/rules"});  // not the user's own
    ChildResult r = run_child(cmd(args));
    EXPECT_EQ(0, r.exit_code) << r.err;
    // "ignoring SIGPIPE" is the skeleton's own debug line.
    EXPECT_EQ(c.debug_shown, contains(r.out, "/apptestd debug: ignoring SIGPIPE")) << r.out;
    EXPECT_TRUE(contains(r.out, "stdout line from ")) << r.out;
  }
}

TEST(AppTest, InvalidLevelIsRefusedWithExit1) {
  ChildResult r = run_child(cmd({"-l", "loud"}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("invalid level value 'loud' for -l option, expected debug | info | warning | error | "
            "crit\n",
            r.err);
  EXPECT_FALSE(contains(r.out, "random seed")) << r.out;
}

TEST(AppTest, LeftoverArgumentPrintsItAndTheUsage) {
  ChildResult r = run_child(cmd({"-l", "info", "extra", "more"}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(0u, r.err.find(std::string("invalid argument 'extra'\n") + kUsageHead)) << r.err;
  EXPECT_TRUE(contains(r.err, "  -c, --conf <conf>      set the configuration file\n")) << r.err;
  EXPECT_EQ("", r.out);
}

TEST(AppTest, UnknownOptionPrintsUsageAndExit1) {
  ChildResult r = run_child(cmd({"-q"}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(0u, r.err.find(std::string("apptestd: unknown option '-q'\n") + kUsageHead)) << r.err;
}

TEST(AppTest, SeedOptionSeedsBothGeneratorsAndIsLogged) {
  ChildResult r = run_child(cmd({"-s", "42"}));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(contains(r.out, "/apptestd notice: random seed is 42\n")) << r.out;
  srandom(42);
  srand(42);
  long r1 = random();
  int r2 = rand();
  EXPECT_TRUE(contains(r.out, "random " + std::to_string(r1) + " rand " + std::to_string(r2)))
      << r.out;

  // Without -s the seed is the microseconds of the time of day.
  r = run_child(cmd({}));
  size_t at = r.out.find("random seed is ");
  ASSERT_NE(std::string::npos, at) << r.out;
  long seed = atol(r.out.c_str() + at + strlen("random seed is "));
  EXPECT_GE(seed, 0);
  EXPECT_LE(seed, 999999);
}

TEST(AppTest, BasicOptionsOnlyDoNotKnowDaemonMode) {
  setenv("APPTESTD_BASIC", "1", 1);
  ChildResult r = run_child(cmd({"-d"}));
  unsetenv("APPTESTD_BASIC");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(
      "apptestd: unknown option '-d'\n"
      "usage: apptestd [options]\n"
      "options:\n"
      "  -v, --version          print version information and exit\n"
      "  -h, --help             print this help and exit\n"
      "  -o, --output <output>  file name for logging output (default - indicates stdout)\n"
      "  -l <level>             default log level [debug|warn|info|crit]\n"
      "      --rules <rules>    log rules file (default ~/.nubixdebug)\n"
      "  -s, --seed <seed>      random number generator seed\n",
      r.err);
}

TEST(AppTest, DaemonModeNeedsALogFile) {
  ChildResult r = run_child(cmd({"-d", "-t", "2000"}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("daemon mode requires setting of -o <logfile>\n", r.err);
  EXPECT_FALSE(contains(r.out, "pid ")) << r.out;  // no fork, no work
}

TEST(AppTest, DaemonTellsTheShellProcessOnceItServes) {
  TempDir dir;
  std::string log = dir.file("daemon.log");
  ChildResult r = run_child(cmd({"-d", "-o", log, "-t", "300", "-l", "debug"}));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  ASSERT_TRUE(wait_for(log, "exiting (signal 0)")) << file_text(log);
  std::string text = file_text(log);
  // The daemon's own standard output and error went into the log file.
  int pid = logged_pid(text);
  ASSERT_GT(pid, 0) << text;
  EXPECT_TRUE(contains(text, "stdout line from " + std::to_string(pid))) << text;
  EXPECT_TRUE(contains(text, "stderr line from " + std::to_string(pid))) << text;
  EXPECT_TRUE(contains(text, "sid " + std::to_string(pid))) << text;  // new session
  EXPECT_TRUE(contains(text, "/apptestd/work info: tick 0")) << text;
  // The daemon ends (it logged its last line; give it a moment).
  bool ended = false;
  for (int i = 0; i < 500 && !(ended = gone_or_zombie(pid)); ++i) usleep(10000);
  EXPECT_TRUE(ended);
}

// A run() that fails, or returns without having said that it serves, ends
// with a message that says so: on standard error in the foreground; in
// daemon mode in the log, and the shell process names the log and exits
// with the status instead of waiting.
TEST(AppTest, RunThatFailsOrNeverServesExitsWithAClearMessage) {
  struct Case {
    const char* notify;
    int exit_code;
    std::string message;
  } cases[] = {
      {"3", 3, "apptestd: run() failed with status 3"},
      {"-1", 1, "apptestd: run() returned without calling serving(); the program never served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify);
    ChildResult r = run_child(cmd({"-n", c.notify}));
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_TRUE(contains(r.err, c.message + "\n")) << r.err;

    TempDir dir;
    std::string log = dir.file("daemon.log");
    r = run_child(cmd({"-d", "-o", log, "-n", c.notify}), 10000);
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_EQ("apptestd: start-up failed; see the log " + log + "\n", r.err);
    EXPECT_TRUE(wait_for(log, "error: " + c.message)) << file_text(log);
  }
}

TEST(AppTest, HelpPrintsTheUsageAndExits0) {
  ChildResult r = run_child(cmd({"--help", "-l", "bogus"}));
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ(0u, r.out.find(kUsageHead)) << r.out;
  EXPECT_TRUE(contains(r.out, "--pid-file <path>  write the process id there while serving\n"))
      << r.out;
  EXPECT_EQ("", r.err);
}

TEST(AppTest, DaemonModeWithALogFileThatCannotBeOpenedFailsStartUp) {
  ChildResult r = run_child(cmd({"-d", "-o", "/nonexistent/dir/x.log", "-t", "2000"}));
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_TRUE(contains(r.err, "daemon mode cannot open its log file '/nonexistent/dir/x.log': " +
                                  std::string(strerror(ENOENT)) + "\n"))
      << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "pid ")) << r.out << r.err;  // no daemon ran
}

// Started with descriptors 0-2 closed: the log file must not become one of
// them (the daemon's fclose(stdin) would close it).
TEST(AppTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  TempDir dir;
  std::string log = dir.file("daemon.log");
  std::vector<std::string> args = cmd({"-d", "-o", log, "-t", "300", "-l", "debug"});
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    close(0);
    close(1);
    close(2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(wait_for(log, "exiting (signal 0)")) << file_text(log);
  std::string text = file_text(log);
  int dpid = logged_pid(text);
  EXPECT_TRUE(contains(text, "/apptestd/work info: tick 0")) << text;
  EXPECT_TRUE(contains(text, "stdout line from " + std::to_string(dpid))) << text;
}

// Runs apptestd in the foreground on another thread until it is signalled
// (or its -t time is up, should a check fail before the signal).
class Running {
 public:
  explicit Running(std::vector<std::string> args)
      : thread_([this, args] { result_ = run_child(cmd(args), 30000); }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  ChildResult& finish() {
    thread_.join();
    return result_;
  }

 private:
  ChildResult result_;
  std::thread thread_;
};

bool sig_ignored(int pid, int sig) {
  std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

TEST(AppTest, HangupRereadsTheRulesFileAndCallsOnReload) {
  TempDir dir;
  std::string log = dir.file("app.log");
  std::string rules = dir.file("rules");
  ASSERT_TRUE(test::write_file(rules, "/apptestd/work info\n"));
  Running app({"-o", log, "--rules", rules, "-t", "20000", "-l", "debug"});
  ASSERT_TRUE(wait_for(log, "tick 3")) << file_text(log);
  int pid = logged_pid(file_text(log));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(sig_ignored(pid, SIGPIPE));
  EXPECT_FALSE(contains(file_text(log), "detail ")) << file_text(log);

  ASSERT_TRUE(test::write_file(rules, "/apptestd/work debug\n"));
  kill(pid, SIGHUP);
  EXPECT_TRUE(wait_for(log, "/apptestd/work debug: detail ")) << file_text(log);
  // The program is told after the rules, and keeps running.
  EXPECT_TRUE(wait_for(log, "reload 1")) << file_text(log);
  kill(pid, SIGHUP);
  EXPECT_TRUE(wait_for(log, "reload 2")) << file_text(log);

  kill(pid, SIGTERM);
  ChildResult& r = app.finish();
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(contains(file_text(log), "exiting (signal 15)"));
}

TEST(AppTest, Usr1ReopensTheLogAfterARename) {
  TempDir dir;
  std::string log = dir.file("app.log");
  std::string old = dir.file("app.log.1");
  Running app({"-o", log, "-t", "20000"});
  ASSERT_TRUE(wait_for(log, "tick 2")) << file_text(log);
  int pid = logged_pid(file_text(log));
  ASSERT_GT(pid, 0);

  // What logrotate does: rename, then tell the program.
  ASSERT_EQ(0, rename(log.c_str(), old.c_str()));
  kill(pid, SIGUSR1);
  ASSERT_TRUE(wait_for(log, "tick ")) << file_text(log);
  kill(pid, SIGINT);
  ChildResult& r = app.finish();
  EXPECT_EQ(0, r.exit_code) << r.err;

  std::string before = file_text(old), after = file_text(log);
  EXPECT_TRUE(contains(before, "pid " + std::to_string(pid))) << before;
  EXPECT_FALSE(contains(after, "pid ")) << after;
  EXPECT_TRUE(contains(after, "exiting (signal 2)")) << after;
  EXPECT_FALSE(contains(before, "exiting")) << before;
}

// The pid file: written once the program serves, locked so that a second
// copy refuses to start, removed at a clean stop; one left by a killed
// process does not stop the next start.
TEST(AppTest, PidFileIsHeldWhileServingAndRemovedAtStop) {
  TempDir dir;
  std::string log = dir.file("app.log");
  std::string pidf = dir.file("app.pid");
  ASSERT_TRUE(test::write_file(pidf, "999999\n"));  // left by a crash
  Running app({"-o", log, "--pid-file", pidf, "-t", "20000"});
  ASSERT_TRUE(wait_for(log, "tick 1")) << file_text(log);
  int pid = logged_pid(file_text(log));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::to_string(pid) + "\n", file_text(pidf));

  ChildResult second = run_child(cmd({"--pid-file", pidf, "-t", "20000"}), 10000);
  EXPECT_EQ(1, second.exit_code);
  EXPECT_TRUE(contains(second.err, "apptestd: the pid file " + pidf +
                                       " is held by running process " + std::to_string(pid)))
      << second.err;
  EXPECT_EQ(std::to_string(pid) + "\n", file_text(pidf));

  kill(pid, SIGTERM);
  ChildResult& r = app.finish();
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(contains(file_text(log), "signal 15 (Terminated): stopping"));
  EXPECT_NE(0, access(pidf.c_str(), F_OK));
}

}  // namespace
}  // namespace nubix
