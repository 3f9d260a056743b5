// The log core in processes of its own: memory over many re-reads of the
// rules, and loading the shared library with dlopen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;

// Thousands of SIGHUPs with a 200-rule file: the resident size stays flat.
TEST(LogLoadTest, ResidentSizeStaysFlatOverThousandsOfRereads) {
  test::TempDir dir;
  std::string rules;
  for (int i = 0; i < 200; ++i) rules += "/app/area" + std::to_string(i) + " warn\n";
  ASSERT_TRUE(test::write_file(dir.file("rules"), rules));
  // AddressSanitizer would hold every freed set in its quarantine.
  setenv("ASAN_OPTIONS", "quarantine_size_mb=0", 1);
  ChildResult r = run_child({test::self_dir() + "/log_helper", "reread", dir.file("rules"),
                             dir.file("log"), "3000"},
                            60000);
  unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(0, r.exit_code) << r.err;
  ASSERT_EQ(0u, r.out.find("grew ")) << r.out;
  long grew_kib = atol(r.out.c_str() + 5);
  // Keeping every set would take tens of MiB.
  EXPECT_LT(grew_kib, 4096) << r.out;
}

// A program that is not linked against the library loads it at run time
// (as a plugin host or a language's foreign-function module does) and logs
// through it from several threads.
TEST(LogLoadTest, SharedLibraryLoadsWithDlopenAndLogs) {
  test::TempDir dir;
  std::string log = dir.file("log");
  ChildResult r = run_child({test::self_dir() + "/dlopen_helper", NUBIX_SHARED_LIBRARY, log});
  ASSERT_EQ(0, r.exit_code) << r.err;
  std::string text;
  ASSERT_TRUE(test::read_file(log, &text));
  EXPECT_NE(std::string::npos, text.find("/loaded/main info: hello from main\n")) << text;
  EXPECT_NE(std::string::npos, text.find("/loaded/main info: bye from main\n")) << text;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 3; ++i) {
      std::string line = "/loaded/thread info: thread " + std::to_string(t) + " line " +
                         std::to_string(i) + "\n";
      EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
  }
}

}  // namespace
}  // namespace nubix
