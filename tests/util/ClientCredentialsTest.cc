/*
 * Checks ClientCredentials::load on files in a temporary directory. The tests cover the accepted
 * text and modes, and each refusal with its exact reason. A refusal returns -1, leaves user and
 * password empty, and gives a reason without the password. The ownership check needs chown to
 * another uid, so that part runs only as root.
 */
#include "nubix/util/ClientCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using std::string;

// The cases show that the text splits at the first ':' so the password may contain colons. A
// trailing "\n" or "\r\n" is dropped and may be missing. Modes 0600 and 0400 pass, while any group
// or other bit is refused.
TEST(ClientCredentials, ReadsOneLineOfAnOwnerOnlyFile) {
  test::TempDir dir;
  const struct {
    string text;
    mode_t mode;
    int result;
    string user, password, why;  // why: the reason after "<path>: "
  } cases[] = {
      {"relay:s3cr:et\n", 0600, 0, "relay", "s3cr:et", ""},
      {"relay:pw\r\n", 0400, 0, "relay", "pw", ""},
      {"relay:pw", 0600, 0, "relay", "pw", ""},
      {"relay:pw\n", 0644, -1, "", "", "mode 0644, must be 0600 (no access for group or others)"},
      {"relay:pw\n", 0640, -1, "", "", "mode 0640, must be 0600 (no access for group or others)"},
      {"relay:pw\n", 0602, -1, "", "", "mode 0602, must be 0600 (no access for group or others)"},
      {"relay:pw\nother:pw\n", 0600, -1, "", "", "must hold one line \"user:password\""},
      {string("relay:p\0w\n", 10), 0600, -1, "", "", "must hold one line \"user:password\""},
      {"relaypw\n", 0600, -1, "", "", "no \":\" between user and password"},
      {":pw\n", 0600, -1, "", "", "empty user or password"},
      {"relay:\n", 0600, -1, "", "", "empty user or password"},
      {"", 0600, -1, "", "", "no \":\" between user and password"},
  };
  int n = 0;
  for (const auto& c : cases) {
    string path = dir.file("cred" + std::to_string(n++));
    ASSERT_TRUE(test::write_file(path, c.text));
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    ClientCredentials cc;
    string why;
    // One ClientCredentials is created per case, so no state carries over between files.
    EXPECT_EQ(c.result, cc.load(path, &why)) << c.text;
    EXPECT_EQ(c.user, cc.user());
    EXPECT_EQ(c.password, cc.password());
    if (c.result != 0) {
      EXPECT_EQ(path + ": " + c.why, why);
      // Every refused case uses the password "pw", so finding it in the reason would mean the
      // secret leaked into the message.
      EXPECT_EQ(string::npos, why.find("pw")) << why;
    }
  }
}

TEST(ClientCredentials, RefusesWhatIsNotTheUsersOwnFile) {
  test::TempDir dir;
  ClientCredentials cc;
  string why;
  string real = dir.file("real");
  ASSERT_TRUE(test::write_file(real, "relay:pw\n"));
  ASSERT_EQ(0, chmod(real.c_str(), 0600));

  EXPECT_EQ(-1, cc.load(dir.file("missing"), &why));
  // The reason for a missing file is the system error text after the path.
  EXPECT_EQ(dir.file("missing") + ": No such file or directory", why);
  EXPECT_EQ(-1, cc.load(dir.path(), &why));
  EXPECT_EQ(dir.path() + ": not a regular file", why);
  ASSERT_EQ(0, symlink(real.c_str(), dir.file("link").c_str()));
  // The link points at a valid 0600 file, yet it is refused because load() does not follow links.
  EXPECT_EQ(-1, cc.load(dir.file("link"), &why));  // not followed
  EXPECT_EQ(dir.file("link") + ": a symbolic link (not followed)", why);

  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(0, chown(real.c_str(), 65534, 65534));
  EXPECT_EQ(-1, cc.load(real, &why));
  // 65534 is only some uid other than root's. The refusal also leaves the password empty.
  EXPECT_EQ(real + ": owned by uid 65534, not by the running user (uid 0)", why);
  EXPECT_EQ("", cc.password());
}

}  // namespace
}  // namespace nubix
