/*
 * Checks PasswordFile, which loads user:hash lines and accepts a password when it matches the
 * crypt(3) hash stored for its user, along with how the classes around it keep secrets out of the
 * log. make_hash gives each test fresh hashes through libxcrypt, and the fixture writes the
 * password file into a temporary directory. The cases cover the hash methods taken, lines skipped
 * with a log entry naming the line, reloads that replace the table or keep it on failure, checks
 * made while another thread reloads, and equal_secret.
 */
#include "nubix/util/PasswordFile.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubix/util/AuthThrottle.h"
#include "nubix/util/ClientCredentials.h"
#include "nubix/util/SASL.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using std::string;

// A crypt(3) hash of password with a fresh salt of the method prefix names.
string make_hash(const char* prefix, const string& password) {
  // Count 0 and null random bytes let libxcrypt pick its default cost and a random salt.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof(setting)));
  // crypt_data is large, so it lives on the heap; on failure the empty string comes back after a
  // failed EXPECT.
  std::unique_ptr<crypt_data> data(new crypt_data());
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(*data));
  EXPECT_NE(nullptr, out);
  return out != nullptr ? out : "";
}

class PasswordFileTest : public ::testing::Test {
 protected:
  string write(const string& text) {
    string path = dir_.file("passwd");
    EXPECT_TRUE(test::write_file(path, text));
    return path;
  }
  test::TempDir dir_;
};

TEST_F(PasswordFileTest, ChecksYescryptAndSha512Hashes) {
  // The second line ends in CR LF, which load() accepts.
  string path = write("alice:" + make_hash("$y$", "wonder land") + "\n" +
                      "bob:" + make_hash("$6$", "b0b:pw") + "\r\n");
  PasswordFile pf(path);
  ASSERT_EQ(0, pf.load());
  EXPECT_EQ(2u, pf.users());
  // A password must match in full, bytes after a NUL included, and only for its own user; names
  // the file lacks match nothing.
  const struct {
    const char* user;
    string password;
    bool ok;
  } cases[] = {
      {"alice", "wonder land", true},
      {"bob", "b0b:pw", true},
      {"alice", "wonder lan", false},
      {"alice", "wonder land ", false},
      {"alice", string("wonder land\0x", 13), false},
      {"alice", "b0b:pw", false},  // another user's password
      {"bob", "", false},
      {"carol", "wonder land", false},
      {"", "wonder land", false},
      {":dummy", "wonder land", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, pf.check(c.user, c.password)) << c.user;
}

TEST_F(PasswordFileTest, SkipsBadLinesNamingTheLineButNotTheHash) {
  const string md5 = "$1$abcdefgh$U4FBhCuDuCd4WROZYC8Wj0";
  string path = write("# users\n\nno colon here\n:" + make_hash("$y$", "x") + "\ncarol:" + md5 +
                      "\ndave:plain-text-pw\nalice:" + make_hash("$y$", "pw") + "\nalice:" +
                      make_hash("$y$", "second") + "\n");
  test::LogWatch log;
  PasswordFile pf(path);
  ASSERT_EQ(0, pf.load());
  EXPECT_EQ(1u, pf.users());
  EXPECT_TRUE(pf.check("alice", "pw"));
  EXPECT_FALSE(pf.check("alice", "second"));  // the first line of a user counts
  EXPECT_FALSE(pf.check("dave", "plain-text-pw"));
  for (int line : {3, 4, 5, 6}) {
    EXPECT_TRUE(log.contains(path + " line " + std::to_string(line) + " skipped")) << line;
  }
  // The log names the lines but neither the hash nor the plain password on them.
  EXPECT_FALSE(log.contains(md5));
  EXPECT_FALSE(log.contains("plain-text-pw"));
}

TEST_F(PasswordFileTest, ReloadSwapsTheTableAndAFailedOneKeepsIt) {
  string path = write("alice:" + make_hash("$y$", "old") + "\n");
  PasswordFile pf(path);
  ASSERT_EQ(0, pf.load());
  write("alice:" + make_hash("$6$", "new") + "\n");
  ASSERT_EQ(0, pf.load());
  EXPECT_TRUE(pf.check("alice", "new"));
  EXPECT_FALSE(pf.check("alice", "old"));

  // With the file gone, load() returns -1 and reports the path with the system's error text, while
  // the previous table keeps answering.
  ASSERT_EQ(0, unlink(path.c_str()));
  test::LogWatch log;
  string why;
  EXPECT_EQ(-1, pf.load(&why));
  EXPECT_EQ(path + ": No such file or directory", why);
  EXPECT_TRUE(log.contains("keeping the previous one: " + why));
  EXPECT_TRUE(pf.check("alice", "new"));

  PasswordFile empty(write("# nobody\n"));
  ASSERT_EQ(0, empty.load());
  EXPECT_FALSE(empty.check("alice", "new"));
}

TEST_F(PasswordFileTest, ChecksRunWhileAnotherThreadReloads) {
  // Both files accept alice/pw; a check that saw a half-built table would
  // fail.
  string a = "alice:" + make_hash("$6$", "pw") + "\n";
  string b = "bob:" + make_hash("$6$", "x") + "\n" + a;
  string path = write(a);
  PasswordFile pf(path);
  ASSERT_EQ(0, pf.load());
  std::atomic<bool> stop(false);
  std::atomic<int> wrong(0);
  std::vector<std::thread> checkers;
  for (int t = 0; t < 2; ++t) {
    // Two threads check the same user in a loop while the main thread reloads 40 times, switching
    // between a one-user and a two-user file.
    checkers.emplace_back([&] {
      while (!stop.load()) {
        if (!pf.check("alice", "pw")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    write(i % 2 == 0 ? b : a);
    ASSERT_EQ(0, pf.load());
  }
  stop = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(SecretEquality, DependsOnEveryByte) {
  // Equal only when the lengths and every byte match, bytes after a NUL included.
  EXPECT_TRUE(PasswordFile::equal_secret("", ""));
  EXPECT_TRUE(PasswordFile::equal_secret("abc", "abc"));
  EXPECT_FALSE(PasswordFile::equal_secret("abc", "xbc"));
  EXPECT_FALSE(PasswordFile::equal_secret("abc", "abx"));
  EXPECT_FALSE(PasswordFile::equal_secret("abc", "abcd"));
  EXPECT_FALSE(PasswordFile::equal_secret(string("a\0b", 3), string("a\0c", 3)));
}

// With every log line enabled (the tests log at debug level), a password
// never shows in the log, neither as text nor as the base64 a client sent.
TEST_F(PasswordFileTest, NoSecretReachesTheLog) {
  const string secret = "Zebra-Secret-4711";
  ASSERT_TRUE(test::write_file(dir_.file("relay"), "relay:" + secret + "\n"));
  ASSERT_EQ(0, chmod(dir_.file("relay").c_str(), 0600));
  string path = write("alice:" + make_hash("$y$", secret) + "\n");

  test::LogWatch log;
  PasswordFile pf(path);
  ASSERT_EQ(0, pf.load());
  AuthThrottle::config_t cfg;
  // Three failures against a limit of 2 make the throttle log a lockout, which shows the log is
  // being written.
  cfg.max_failures = 2;
  AuthThrottle throttle(cfg);
  string b64 = SASL::encode_plain("", "alice", secret);
  SASLCredentials creds;
  ASSERT_EQ(SASL_OK, SASL::decode_plain(b64, &creds));
  EXPECT_TRUE(pf.check(creds.user, creds.password));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(pf.check("alice", secret + "x"));
    throttle.failed("127.0.0.1");
  }
  ClientCredentials cc;
  string why;
  ASSERT_EQ(0, cc.load(dir_.file("relay"), &why)) << why;
  // Loaded at 0600, the credentials file is refused after chmod 0644, so that failure's message is
  // checked too.
  ASSERT_EQ(0, chmod(dir_.file("relay").c_str(), 0644));
  EXPECT_EQ(-1, cc.load(dir_.file("relay"), &why));

  EXPECT_TRUE(log.contains("127.0.0.1 locked out"));  // the log was written
  EXPECT_FALSE(log.contains(secret));
  EXPECT_FALSE(log.contains(b64));
  EXPECT_FALSE(log.contains(SASL::base64_encode(secret)));
  EXPECT_EQ(string::npos, why.find(secret));
}

}  // namespace
}  // namespace nubix
