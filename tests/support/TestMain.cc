// Main of every test program: the log goes to a file next to the test's
// temporary files (or where NUBIX_TEST_LOG says), at the debug level so that
// every guarded log line is formatted at least once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "nubix/debug/Log.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {
std::string g_log_path;
}
const std::string& test_log_path() { return g_log_path; }
}  // namespace test
}  // namespace nubix

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const char* env = getenv("NUBIX_TEST_LOG");
  if (env != nullptr) {
    nubix::test::g_log_path = env;
  } else {
    const char* dir = getenv("NUBIX_TEST_TMPDIR");
    nubix::test::g_log_path = std::string(dir != nullptr ? dir : "/tmp") + "/nubix-test-" +
                              std::to_string(getpid()) + ".log";
  }
  nubix::Log::init(nubix::test::g_log_path.c_str(), nubix::LOG_DEBUG, "", "");
  int ret = RUN_ALL_TESTS();
  if (env == nullptr && ret == 0) unlink(nubix::test::g_log_path.c_str());
  return ret;
}
