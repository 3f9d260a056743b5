// Directories the process may not write or enter. Root may write anywhere,
// so each case runs this program again as the user nobody (setpriv), on a
// tree that root made: the stores and the install step must fail with the
// reason, not crash and not pretend.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "nubix/storage/DurableStore.h"
#include "nubix/util/FileUtils.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/CrashChild.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

// The tree the child works in: "locked" (root's, mode 0755: no writing)
// and "closed" (root's, mode 0700: no entering), and a readable "source".
std::string tree() {
  const char* t = getenv("NUBIX_UNWRITABLE_TREE");
  return t != nullptr ? t : "";
}

TEST(UnwritableDirChild, DISABLED_Cases) {
  ASSERT_NE(0u, geteuid()) << "the cases must not run as root";
  const std::string locked = tree() + "/locked", closed = tree() + "/closed";
  for (const std::string type : {"memorydb", "filesysdb", "berkeleydb"}) {
    for (const std::string& dbdir :
         {locked + "/db", closed + "/db", locked /* exists, not writable */}) {
      // The memory store writes nothing into a directory that exists.
      if (type == "memorydb" && dbdir == locked) continue;
      SCOPED_TRACE(type + " in " + dbdir);
      std::unique_ptr<DurableStore> s(new DurableStore("/test/unwritable"));
      EXPECT_NE(DS_OK, s->create_store(store_config(type, dbdir, true), nullptr));
    }
  }
  for (const std::string& dir : {locked, closed}) {
    SCOPED_TRACE(dir);
    errno = 0;
    EXPECT_EQ(-1, FileUtils::copy_into_place(tree() + "/source", dir + "/x.tmp", dir + "/x"));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(-1, FileUtils::fast_copy(tree() + "/source", dir + "/y"));
    EXPECT_EQ(EACCES, errno);
  }
}

TEST(UnwritableDirTest, StoresAndCopiesFailAsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("locked").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("closed").c_str(), 0700));
  ASSERT_TRUE(write_file(dir.file("source"), "contents"));
  ChildResult r = run_child(as_nobody(self_argv("UnwritableDirChild.DISABLED_Cases"),
                                      {"NUBIX_TEST_LOG=/dev/null",
                                       "NUBIX_UNWRITABLE_TREE=" + dir.path()}));
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out << r.err;
  // Nothing was made behind the failures.
  struct stat st;
  EXPECT_NE(0, stat(dir.file("locked/db").c_str(), &st));
  EXPECT_NE(0, stat(dir.file("locked/x").c_str(), &st));
}

}  // namespace
}  // namespace test
}  // namespace nubix
