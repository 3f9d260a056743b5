// The log command's file names set from a script while another thread
// rotates the log and re-reads the rules (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "nubix/debug/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/tclcmd/TclTestSupport.h"

namespace nubix {
namespace {

using test::eval;

TEST(LogCommandThreadTest, NamesSetWhileAnotherThreadRotatesAndRereads) {
  test::TempDir dir;
  Log* log = Log::instance();
  const std::string orig_file = eval("log set logfile").result;
  const std::string orig_rules = eval("log set debug_file").result;
  const std::string files[2] = {dir.file("a.log"), dir.file("b.log")};
  const std::string rules[2] = {dir.file("a.rules"), dir.file("b.rules")};
  ASSERT_TRUE(test::write_file(rules[0], "/app/a crit\n"));
  ASSERT_TRUE(test::write_file(rules[1], "/app/b crit\n"));

  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      log->rotate();
      log->parse_debug_file(nullptr);
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(files[i % 2], eval("log set logfile " + files[i % 2]).result);
    EXPECT_EQ(rules[i % 2], eval("log set debug_file " + rules[i % 2]).result);
  }
  stop = true;
  worker.join();

  // The last names set are the ones the next rotation and re-read use.
  EXPECT_EQ(files[1], eval("dict get [log info] logfile").result);
  EXPECT_EQ(rules[1], eval("dict get [log info] debug_file").result);
  EXPECT_EQ(0, eval("log rotate").code);
  EXPECT_EQ(0, eval("log reparse").code);
  logf("/app/test", LOG_WARN, "in-the-last-file");
  std::string text;
  ASSERT_TRUE(test::read_file(files[1], &text));
  EXPECT_NE(std::string::npos, text.find("/app/test warn: in-the-last-file")) << text;
  std::string dumped = eval("log dump_rules").result;
  EXPECT_NE(std::string::npos, dumped.find("/app/b crit")) << dumped;
  EXPECT_EQ(std::string::npos, dumped.find("/app/a crit")) << dumped;

  eval("log set logfile {" + orig_file + "}");
  eval("log rotate");
  eval("log set debug_file {" + orig_rules + "}");
  eval("log reparse");
}

}  // namespace
}  // namespace nubix
