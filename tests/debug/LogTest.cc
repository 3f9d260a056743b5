/*
 * Tests the log formatter, level-name parsing, Logger paths and the Log singleton, all inside the
 * test process. log_snprintf and log_vsnprintf are checked against snprintf, including the "*%p"
 * conversion, which calls a Formatter's format method in place. LogFixture tests re-initialise Log
 * into a temporary file with a rules file and restore the program's own log in TearDown, so each
 * of them calls init or Log::init before logging. Threaded tests exercise line atomicity and
 * rule-set replacement while lookups run, and the death tests check the exact text of failure
 * messages.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "nubix/debug/Formatter.h"
#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"
#include "nubix/util/StringAppender.h"
#include "nubix/util/StringBuffer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// Output longer than 255 characters is cut off; the result relies on log_vsnprintf ending the
// buffer with a NUL.
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  log_vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

class Pair : public Formatter {
 public:
  Pair(int a, int b) : a_(a), b_(b) {}
  // Returning desired_length, the length before any truncation, lets log_snprintf report the full
  // length just as snprintf does: "ab*%pcd" with <10:20> gives 2 + 7 + 2 = 11.
  int format(char* buf, size_t len) const override {
    StringAppender s(buf, len);
    s.appendf("<%d:%d>", a_, b_);
    return static_cast<int>(s.desired_length());
  }

 private:
  int a_, b_;
};

// Re-initialises the log into a temporary file for one test and puts the
// test program's log back afterwards.
class LogFixture : public ::testing::Test {
 protected:
  // With an empty rules string no file is written, yet the path of the missing file is still
  // passed to Log::init, which is what MissingRulesFileMeansDefaultEverywhere relies on.
  void init(log_level_t level, const std::string& rules, const char* prefix = "") {
    rules_ = dir_.file("rules");
    if (!rules.empty()) {
      ASSERT_TRUE(test::write_file(rules_, rules));
    }
    logfile_ = dir_.file("log");
    Log::init(logfile_.c_str(), level, prefix, rules_.c_str());
  }
  std::string contents() {
    std::string s;
    test::read_file(logfile_, &s);
    return s;
  }
  // Later tests then log to the shared test log path again, with debug level, no prefix and no
  // rules, instead of to this test's file.
  void TearDown() override {
    Log::init(test::test_log_path().c_str(), LOG_DEBUG, "", "");
  }

  test::TempDir dir_;
  std::string rules_;
  std::string logfile_;
};

TEST(LogFormatTest, OrdinaryConversionsMatchSnprintf) {
  Pair p(1, 2);
  const Formatter* fp = &p;
  char expect[256];
  // Every conversion once, with a Formatter present so the slow path runs.
  snprintf(expect, sizeof(expect), "%d|%5i|%-3u|%x|%#o|%lld|%zu|%hhd|%hu|%s|%.2s|%c|%%|%8.3f|%e|%g|%*d|%.*s|%p",
           -5, 42, 7u, 255u, 8u, -9LL, static_cast<size_t>(10), static_cast<signed char>(-3),
           static_cast<unsigned short>(65535), "str", "abc", 'z', 3.14159, 12345.678, 0.5, 6, 77,
           2, "xyz", static_cast<void*>(&p));
  // The first %p prints &p as a pointer; the trailing "*%p" consumes fp and prints it through
  // Pair::format.
  std::string got = fmt("%d|%5i|%-3u|%x|%#o|%lld|%zu|%hhd|%hu|%s|%.2s|%c|%%|%8.3f|%e|%g|%*d|%.*s|%p*%p",
                        -5, 42, 7u, 255u, 8u, -9LL, static_cast<size_t>(10),
                        static_cast<signed char>(-3), static_cast<unsigned short>(65535), "str",
                        "abc", 'z', 3.14159, 12345.678, 0.5, 6, 77, 2, "xyz",
                        static_cast<void*>(&p), fp);
  // Everything ahead of the Formatter must match snprintf exactly; only "<1:2>" is added.
  EXPECT_EQ(std::string(expect) + "<1:2>", got);
}

TEST(LogFormatTest, FormatterArgumentsStandInPlace) {
  Pair a(3, 4);
  // The arguments after the Formatter stay aligned with their own conversions.
  EXPECT_EQ("refcount <3:4> 1 -> 2 del x y",
            fmt("refcount *%p %d -> %d del %s %s", static_cast<const Formatter*>(&a), 1, 2, "x", "y"));
  // A null Formatter prints "(null)", and a "*" that is not followed by %p stays literal.
  EXPECT_EQ("stat: (null)", fmt("stat: *%p", static_cast<const Formatter*>(nullptr)));
  EXPECT_EQ("a*b", fmt("a*b"));
}

TEST(LogFormatTest, TruncatesLikeSnprintf) {
  Pair a(10, 20);
  const Formatter* fp = &a;
  char buf[6];
  memset(buf, 'Z', sizeof(buf));
  // Six bytes hold five characters plus the NUL, so the output is "ab<10" while the return value
  // stays the full length of 11.
  EXPECT_EQ(11, log_snprintf(buf, sizeof(buf), "ab*%pcd", fp));
  EXPECT_STREQ("ab<10", buf);
  char none = 'N';
  // With size 0 nothing is written, not even a NUL.
  EXPECT_EQ(11, log_snprintf(&none, 0, "ab*%pcd", fp));
  EXPECT_EQ('N', none);
  char one[1] = {'Q'};
  // With size 1 only the NUL fits, and the return value is still 3.
  EXPECT_EQ(3, log_snprintf(one, 1, "%s", "xyz"));
  EXPECT_EQ('\0', one[0]);
}

TEST(LogLevelTest, NamesWithoutRegardToCase) {
  // Names match in any case, "Warning" is accepted as warn, and both unknown and empty names give
  // LOG_INFO's neighbour LOG_INVALID.
  struct { const char* name; log_level_t level; } cases[] = {
      {"debug", LOG_DEBUG}, {"INFO", LOG_INFO},   {"warn", LOG_WARN},   {"WARN", LOG_WARN},
      {"Warning", LOG_WARN}, {"error", LOG_ERR},  {"crit", LOG_CRIT},   {"notice", LOG_NOTICE},
      {"always", LOG_ALWAYS}, {"verbose", LOG_INVALID}, {"", LOG_INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(c.level, str2level(c.name)) << c.name;
}

struct PathCase {
  const char* fmt;
  const char* arg;
  std::string path;
};

// Paths always start with "/", an empty path becomes "/", and paths are capped at 63 characters:
// abs70 keeps its first 63, while rel70 gets "/" plus 62.
TEST(LoggerTest, PathRule) {
  std::string abs70 = "/" + std::string(69, 'a');
  std::string rel70(70, 'b');
  PathCase cases[] = {
      {"/nubix/io/FileIOClient", nullptr, "/nubix/io/FileIOClient"},
      {"%s", "", "/"},
      {"%s", "/already/absolute", "/already/absolute"},
      {"%s", "relative/x", "/relative/x"},
      {"%s", abs70.c_str(), abs70.substr(0, 63)},
      {"%s", rel70.c_str(), "/" + rel70.substr(0, 62)},
      {"", nullptr, "/"},
  };
  for (const auto& c : cases) {
    Logger l("T", c.fmt, c.arg);
    EXPECT_EQ(c.path, l.logpath()) << c.fmt;
    // Right after construction the base length equals the whole path.
    EXPECT_EQ(c.path.size(), l.baselen());
  }
}

TEST(LoggerTest, AppendReplacesThePreviousSuffix) {
  Logger l("OnOffNotifier", "/notifier");
  // An append writes after baselen, so a second append replaces the first instead of adding to it.
  l.logpath_appendf("/%d", 7);
  EXPECT_STREQ("/notifier/7", l.logpath());
  l.logpath_appendf("/%d", 12);
  EXPECT_STREQ("/notifier/12", l.logpath());
  // logpathf sets a new base: "/notifier" is 9 characters.
  l.logpathf("/notifier");
  EXPECT_EQ(9u, l.baselen());
  EXPECT_STREQ("/notifier", l.logpath());

  // "/" plus 62 characters already fills the 63-character limit.
  Logger full("T", "/%s", std::string(62, 'p').c_str());
  full.logpath_appendf("/%d", 99);  // no room: only the NUL is written
  EXPECT_EQ(63u, strlen(full.logpath()));
}

TEST(LoggerTest, CopyKeepsPathAndClass) {
  Logger a("Klass", "/x/y");
  a.logpath_appendf(":%d", 3);
  Logger b(a);
  EXPECT_STREQ("/x/y:3", b.logpath());
  EXPECT_STREQ("Klass", b.classname());
  // The std::string constructor also adds the missing leading slash.
  Logger c("K", std::string("no/slash"));
  EXPECT_STREQ("/no/slash", c.logpath());
}

// The longest rule prefix that ends on a "/" boundary wins, a name without a leading slash is
// looked up as a class rule, and unruled paths get the default threshold.
TEST_F(LogFixture, ThresholdsFollowTheMostSpecificRule) {
  init(LOG_WARN,
       "# comment line\n"
       "/nubix        info\n"
       "/nubix/io     debug   # trailing comment\n"
       "/nubix/io/x   error\n"
       "FileIOClient  debug\n");
  Log* log = Log::instance();
  EXPECT_EQ(LOG_WARN, log->log_level("/other"));
  EXPECT_EQ(LOG_INFO, log->log_level("/nubix"));
  EXPECT_EQ(LOG_INFO, log->log_level("/nubix/store"));
  EXPECT_EQ(LOG_DEBUG, log->log_level("/nubix/io/FileIOClient"));
  EXPECT_EQ(LOG_ERR, log->log_level("/nubix/io/x/3"));
  EXPECT_EQ(LOG_INFO, log->log_level("/nubix/iox"));  // not a "/" boundary
  EXPECT_EQ(LOG_DEBUG, log->log_level("FileIOClient"));

  // A level is enabled when it is at least as severe as the threshold: under the error rule on
  // /nubix/io/x, warn is off and error is on.
  EXPECT_TRUE(log_enabled(LOG_WARN, "/other"));
  EXPECT_FALSE(log_enabled(LOG_INFO, "/other"));
  EXPECT_FALSE(log_enabled(LOG_WARN, "/nubix/io/x"));
  EXPECT_TRUE(log_enabled(LOG_ERR, "/nubix/io/x"));
  // A class with no rule enables nothing, not even LOG_ALWAYS.
  EXPECT_FALSE(log_enabled(LOG_ALWAYS, "UnruledClass"));

  Logger byclass("FileIOClient", "/elsewhere");
  // A Logger is enabled if either its class rule or its path allows the level: FileIOClient's
  // class rule enables debug, and Other falls back to the path's warn default.
  EXPECT_TRUE(byclass.log_enabled(LOG_DEBUG));
  Logger other("Other", "/elsewhere");
  EXPECT_FALSE(other.log_enabled(LOG_DEBUG));
  EXPECT_TRUE(other.log_enabled(LOG_WARN));
}

TEST_F(LogFixture, MalformedRulesAreReportedAndSkipped) {
  testing::internal::CaptureStderr();
  // The rules cover a missing level, an unknown level name and extra words; each bad line is
  // reported with file and line number and then skipped.
  init(LOG_INFO, "/good debug\n/bad\n/worse loud\n/extra debug words\nAlsoGood warn\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(rules_ + ":2: malformed log rule '/bad'")) << err;
  EXPECT_NE(std::string::npos, err.find(rules_ + ":3:")) << err;
  EXPECT_NE(std::string::npos, err.find(rules_ + ":4:")) << err;
  EXPECT_EQ(std::string::npos, err.find(":1:")) << err;
  EXPECT_EQ(LOG_DEBUG, Log::instance()->log_level("/good"));
  EXPECT_EQ(LOG_WARN, Log::instance()->log_level("AlsoGood"));
  EXPECT_EQ(LOG_INFO, Log::instance()->log_level("/bad"));

  StringBuffer dump;
  Log::instance()->dump_rules(&dump);
  // The dump lists the default as "*" first, then the surviving rules in file order.
  EXPECT_STREQ("* info\n/good debug\nAlsoGood warn\n", dump.c_str());
}

TEST_F(LogFixture, MissingRulesFileMeansDefaultEverywhere) {
  testing::internal::CaptureStderr();
  // An empty rules string leaves no file, so the missing file is silent and the default applies
  // everywhere.
  init(LOG_NOTICE, "");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(LOG_NOTICE, Log::instance()->log_level("/any/path"));
  // A missing file given directly also returns 0.
  EXPECT_EQ(0, Log::instance()->parse_debug_file(dir_.file("nonexistent").c_str()));
}

TEST_F(LogFixture, HomeDirectoryInRulesPath) {
  // An unset HOME is restored as an empty string.
  std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", dir_.path().c_str(), 1);
  ASSERT_TRUE(test::write_file(dir_.file("myrules"), "/tilde debug\n"));
  logfile_ = dir_.file("log");
  // "~/" is expanded with HOME.
  Log::init(logfile_.c_str(), LOG_WARN, "", "~/myrules");
  EXPECT_EQ(LOG_DEBUG, Log::instance()->log_level("/tilde/x"));
  setenv("HOME", home.c_str(), 1);
}

// Each line is prefix, bracketed time, path, level name, a colon and the text.
TEST_F(LogFixture, LinesCarryPrefixTimePathLevelAndText) {
  init(LOG_INFO, "", "app1 ");
  Logger l("Klass", "/nubix/test");
  // A filtered call returns 0, a written line returns a positive count, and a null path returns
  // -1.
  EXPECT_EQ(0, l.logf(LOG_DEBUG, "filtered"));
  EXPECT_GT(l.logf(LOG_WARN, "value %d", 5), 0);
  EXPECT_EQ(-1, logf(nullptr, LOG_ALWAYS, "nothing"));
  // Each line of a multi-line message gets its own header, which makes 4 lines in all.
  logf("/free", LOG_ERR, "two\nlines\n");
  Log::instance()->set_prefix("");
  logf("/free", LOG_INFO, "no prefix");
  std::string s = contents();
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(s.substr(pos, nl - pos));
  ASSERT_EQ(4u, lines.size()) << s;
  EXPECT_EQ(0u, lines[0].find("app1 [")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("] /nubix/test warn: value 5")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("] /free error: two")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("] /free error: lines")) << lines[2];
  EXPECT_EQ('[', lines[3][0]);
  EXPECT_NE(std::string::npos, lines[3].find("/free info: no prefix"));
}

TEST_F(LogFixture, LongLinesAreWrittenWhole) {
  init(LOG_INFO, "");
  // 10000 characters must still come out as one complete line.
  std::string big(10000, 'L');
  logf("/big", LOG_INFO, "%s|end", big.c_str());
  EXPECT_NE(std::string::npos, contents().find(big + "|end\n"));
}

TEST_F(LogFixture, ConcurrentLinesNeverInterleave) {
  init(LOG_INFO, "");
  const int kThreads = 4, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      // Bodies of 100, 150, 200 and 250 characters, each a different letter, so any interleaving
      // breaks the body-equality check below.
      std::string body(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logf("/mt", LOG_INFO, "%d %s", i, body.c_str());
    });
  }
  for (auto& t : ts) t.join();
  std::string s = contents();
  int n = 0;
  for (size_t pos = 0, nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1, ++n) {
    std::string line = s.substr(pos, nl - pos);
    // The body is the last word of the line.
    size_t sp = line.rfind(' ');
    ASSERT_NE(std::string::npos, sp);
    std::string body = line.substr(sp + 1);
    int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(std::string(100 + t * 50, static_cast<char>('a' + t)), body) << line;
  }
  // 4 threads times 2000 lines gives 8000 lines, none lost or split.
  EXPECT_EQ(kThreads * kLines, n);
}

TEST_F(LogFixture, SignalsRotateAndReread) {
  init(LOG_INFO, "/r warn\n");
  Log::instance()->add_rotate_handler(SIGUSR1);
  Log::instance()->add_reparse_handler(SIGHUP);
  logf("/x", LOG_INFO, "before rotation");
  // After the rename the open descriptor still writes into the renamed file until a rotation
  // reopens the log path.
  ASSERT_EQ(0, rename(logfile_.c_str(), (logfile_ + ".1").c_str()));
  // raise runs the handler before it returns, so the reopen and reread have already happened on
  // the next line.
  raise(SIGUSR1);
  logf("/x", LOG_INFO, "after rotation");
  std::string old;
  test::read_file(logfile_ + ".1", &old);
  EXPECT_NE(std::string::npos, old.find("before rotation"));
  EXPECT_EQ(std::string::npos, old.find("after rotation"));
  EXPECT_NE(std::string::npos, contents().find("after rotation"));

  EXPECT_FALSE(log_enabled(LOG_INFO, "/r"));
  ASSERT_TRUE(test::write_file(rules_, "/r debug\n"));
  raise(SIGHUP);
  EXPECT_TRUE(log_enabled(LOG_DEBUG, "/r"));
  // Default handlers are restored so later tests are not affected by these signals.
  signal(SIGUSR1, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

TEST_F(LogFixture, RedirectedStdioFollowsRotation) {
  init(LOG_INFO, "");
  // Redirecting standard streams happens in a forked child so the test process keeps its own
  // stdout and stderr.
  pid_t pid = fork();
  if (pid == 0) {
    Log::instance()->redirect_stdio();
    printf("printed before\n");
    // The flush puts "printed before" into the old file before the rename and rotate.
    fflush(stdout);
    rename(logfile_.c_str(), (logfile_ + ".old").c_str());
    Log::instance()->rotate();
    fprintf(stderr, "printed after\n");
    // _exit skips exit handlers and the test framework's teardown in the child.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // The old file must hold only the first print and the new file only the second, so rotation also
  // moved the redirected stderr.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string old;
  test::read_file(logfile_ + ".old", &old);
  EXPECT_EQ("printed before\n", old);
  EXPECT_EQ("printed after\n", contents());
}

TEST_F(LogFixture, UnwritableLogFileFallsBackToStandardError) {
  testing::internal::CaptureStderr();
  // The parent directory does not exist, so opening fails and lines go to standard error after the
  // "cannot open" message.
  Log::init((dir_.path() + "/no/such/dir/log").c_str(), LOG_INFO, "", "");
  logf("/fallback", LOG_WARN, "still reported");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("cannot open log file")) << err;
  EXPECT_NE(std::string::npos, err.find("/fallback warn: still reported")) << err;
}

TEST_F(LogFixture, BufferedLinesWaitForAFlushLevelLine) {
  init(LOG_INFO, "");
  // Lines below LOG_WARN are held until a line at the flush level arrives.
  Log::instance()->set_buffered(true, LOG_WARN);
  logf("/b", LOG_INFO, "first");  // a second since the last write: goes out
  logf("/b", LOG_INFO, "held back");
  EXPECT_EQ(std::string::npos, contents().find("held back"));
  // The warn line writes the held lines first, keeping their order.
  logf("/b", LOG_WARN, "urgent");
  std::string s = contents();
  EXPECT_NE(std::string::npos, s.find("held back"));
  EXPECT_LT(s.find("held back"), s.find("urgent"));
  logf("/b", LOG_INFO, "at rotation");
  // Rotation also writes out held lines.
  Log::instance()->rotate();
  EXPECT_NE(std::string::npos, contents().find("at rotation"));
  logf("/b", LOG_INFO, "before death");
  // The death test's child process panics while "before death" is still held.
  EXPECT_DEATH(PANIC("stop"), "PANIC");
  Log::instance()->set_buffered(false);
  // The held line must reach the file exactly once, counting both the dying child and the later
  // switch back to unbuffered writing.
  EXPECT_EQ(1u, [&] {
    std::string c = contents();
    size_t n = 0;
    for (size_t p = c.find("before death"); p != std::string::npos; p = c.find("before death", p + 1)) ++n;
    return n;
  }());
}

TEST_F(LogFixture, FailedReopenKeepsTheOldFileAndReportsOnce) {
  ASSERT_EQ(0, mkdir(dir_.file("d").c_str(), 0755));
  logfile_ = dir_.file("d/log");
  Log::init(logfile_.c_str(), LOG_INFO, "", "");
  logf("/x", LOG_INFO, "before");
  // The directory vanishes (renamed away): every reopen fails.
  ASSERT_EQ(0, rename(dir_.file("d").c_str(), dir_.file("gone").c_str()));
  testing::internal::CaptureStderr();
  Log::instance()->rotate();
  logf("/x", LOG_INFO, "after one failed reopen");
  Log::instance()->rotate();
  logf("/x", LOG_INFO, "after two");
  // The failure is reported in the log itself, under /nubix/log, and not on standard error.
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  std::string old;
  test::read_file(dir_.file("gone/log"), &old);
  EXPECT_NE(std::string::npos, old.find("after two")) << old;
  size_t n = 0;
  for (size_t p = old.find("cannot reopen log file"); p != std::string::npos;
       p = old.find("cannot reopen log file", p + 1)) {
    ++n;
  }
  // Two failed reopens give a single report.
  EXPECT_EQ(1u, n) << old;
  EXPECT_NE(std::string::npos,
            old.find("/nubix/log error: cannot reopen log file '" + logfile_ + "': " +
                     strerror(ENOENT)))
      << old;
  // Once a reopen works again, lines go to the new file.
  ASSERT_EQ(0, mkdir(dir_.file("d").c_str(), 0755));
  Log::instance()->rotate();
  logf("/x", LOG_INFO, "in the new file");
  EXPECT_NE(std::string::npos, contents().find("in the new file"));
}

// A re-read replaces the rule set; the old one is freed once no reader can
// hold it, also while other threads look levels up all the time.
TEST_F(LogFixture, RereadsFreeRetiredRuleSets) {
  std::string rules;
  // 201 rules: 200 warn areas plus one debug rule.
  for (int i = 0; i < 200; ++i) rules += "/app/area" + std::to_string(i) + " warn\n";
  rules += "/app/chatty debug\n";
  init(LOG_INFO, rules);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&stop, t] {
      char path[64];
      for (int i = 0; !stop.load(); ++i) {
        // Every path falls under some /app/areaN rule, so each lookup must give warn while sets
        // are being replaced.
        snprintf(path, sizeof(path), "/app/area%d/x%d", (i + t) % 200, i % 7);
        EXPECT_EQ(LOG_WARN, Log::instance()->log_level(path));
      }
    });
  }
  for (int i = 0; i < 600; ++i) {
    // Even rounds re-read the file; odd rounds change the default, alternating info (when i % 4 is
    // 1) and notice, so 600 replacements happen under the readers.
    if (i % 2 == 0) Log::instance()->parse_debug_file(nullptr);
    else Log::instance()->set_default_threshold(i % 4 == 1 ? LOG_INFO : LOG_NOTICE);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  // At most one retired set per reader can still be held.
  EXPECT_LE(Log::instance()->rule_sets_in_memory(), 4u);
  Log::instance()->parse_debug_file(nullptr);
  // With no readers left, the next re-read frees every retired set.
  EXPECT_EQ(1u, Log::instance()->rule_sets_in_memory());
}

// A re-read reads the program's default under the lock that changes it, so
// it never undoes a change made at the same time.
TEST_F(LogFixture, RereadNeverUndoesAConcurrentDefaultChange) {
  init(LOG_INFO, "/other debug\n");
  for (int i = 0; i < 30; ++i) {
    std::atomic<bool> stop{false};
    std::atomic<int> rereads{0};
    std::thread rereader([&] {
      while (!stop.load()) {
        Log::instance()->parse_debug_file(nullptr);
        rereads.fetch_add(1);
      }
    });
    while (rereads.load() < 1) std::this_thread::yield();
    // Alternating warn and error makes every round change the value.
    log_level_t want = i % 2 == 0 ? LOG_WARN : LOG_ERR;
    Log::instance()->set_default_threshold(want);
    // A re-read that was under way when the default changed has finished.
    stop.store(true);
    rereader.join();
    ASSERT_EQ(want, Log::instance()->log_level("/unruled")) << "after " << i << " changes";
  }
}

TEST_F(LogFixture, ClassWithoutARuleEnablesNothing) {
  init(LOG_DEBUG, "Known debug\n");
  // Twice: the second answer comes from the per-thread cache.
  for (int i = 0; i < 2; ++i) {
    // A class without a rule gets a threshold above the most severe level.
    EXPECT_GT(Log::instance()->log_level("Unknown"), LOG_ALWAYS);
    Logger l("Unknown", "/quiet/path");
    EXPECT_TRUE(l.log_enabled(LOG_DEBUG));  // its path does
    EXPECT_FALSE(log_enabled(LOG_ALWAYS, "Unknown"));
  }
}

// Lines of any length: the tail of a long commented-out line is not a rule,
// and the line numbers in messages stay right.
TEST_F(LogFixture, RulesLinesOfAnyLength) {
  testing::internal::CaptureStderr();
  init(LOG_INFO, "#" + std::string(1022, ' ') + "/tail debug\n" +
                     "/bad\n" +
                     "/long " + std::string(3000, ' ') + "debug\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LOG_INFO, Log::instance()->log_level("/tail"));
  EXPECT_EQ(LOG_DEBUG, Log::instance()->log_level("/long"));
  EXPECT_NE(std::string::npos, err.find(rules_ + ":2: malformed log rule '/bad'")) << err;
  EXPECT_EQ(std::string::npos, err.find(":3:")) << err;
}

TEST(LogDeathTest, InstanceBeforeInitStops) {
  // Death tests run their statement in a child, so clearing inited_ there leaves the parent's log
  // usable.
  EXPECT_DEATH(
      {
        Log::inited_ = false;
        logf("/x", LOG_INFO, "early");
      },
      "Log::init not called yet");
}

TEST(LogDeathTest, FailureLinesAreExact) {
  int buf_ = 0;
  int calls = 0;
  // The regexes are anchored with "^", so each message must be the first output, with file and
  // line.
  EXPECT_DEATH(ASSERT(buf_ != 0), "^ASSERTION FAILED \\(buf_ != 0\\) at tests/debug/LogTest.cc:[0-9]+\n");
  // The message shows calls=1, so the condition runs once before its arguments are formatted.
  EXPECT_DEATH(ASSERTF(++calls == 5, "calls=%d", calls),
               "^ASSERTION FAILED \\(\\+\\+calls == 5\\) at tests/debug/LogTest.cc:[0-9]+: calls=1\n");
  EXPECT_DEATH(PANIC("out of %s", "memory"), "^PANIC at tests/debug/LogTest.cc:[0-9]+: out of memory\n");
  struct Local {
    static void get_hashMD5() { NOTIMPLEMENTED; }
  };
  // NOTIMPLEMENTED names the enclosing function.
  EXPECT_DEATH(Local::get_hashMD5(), "^get_hashMD5 NOT IMPLEMENTED at tests/debug/LogTest.cc:[0-9]+\n");
  ASSERT(buf_ == 0);  // a passing check does nothing
}

}  // namespace
}  // namespace nubix
