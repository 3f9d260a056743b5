// FileIOClient on files in a temporary directory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nubix/io/FileIOClient.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;
using test::TempDir;

// Records the size of every one-call read copy_contents asks for.
class CountingFile : public FileIOClient {
 public:
  // Its log path is the prefix of the error lines that the short-copy and read-error tests look
  // for.
  CountingFile() : FileIOClient("/test/file/src") {}
  // copy_contents reads its source through this virtual read, so asks holds each requested length
  // in call order, while the bytes still come from the base read.
  int read(char* bp, size_t len) override {
    asks.push_back(len);
    return FileIOClient::read(bp, len);
  }
  std::vector<size_t> asks;
};

// Bytes cycle through the 23 letters a to w, so a chunk copied out of place or twice changes the
// result; for n = 25 the tail is "...vwab".
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

class FileIOClientTest : public ::testing::Test {
 protected:
  // Opens src for reading over a file holding data, and dst for writing.
  void prepare(const std::string& data) {
    ASSERT_TRUE(test::write_file(dir_.file("src"), data));
    ASSERT_GE(src_.open(dir_.file("src").c_str(), O_RDONLY), 0);
    // O_TRUNC empties dst, so dst_contents later shows only what the test wrote.
    ASSERT_GE(dst_.open(dir_.file("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  }
  // Reads through the path rather than dst_'s descriptor, so it sees what actually reached the
  // file.
  std::string dst_contents() {
    std::string s;
    test::read_file(dir_.file("dst"), &s);
    return s;
  }

  // Declared first, so destroyed last: src_ and dst_ close their files before dir_ is destroyed.
  TempDir dir_;
  CountingFile src_;
  FileIOClient dst_{"/test/file/dst"};
};

TEST_F(FileIOClientTest, CopyEmptySourceToEnd) {
  prepare("");
  // A length of 0 copies to the end of the file; an empty source gives 0 and writes nothing.
  EXPECT_EQ(0, src_.copy_contents(&dst_, 0));
  EXPECT_EQ("", dst_contents());
}

TEST_F(FileIOClientTest, CopyExactLengthReadsInChunks) {
  std::string data = pattern(10000);
  prepare(data);
  EXPECT_EQ(10000, src_.copy_contents(&dst_, 10000));
  // Each read asks for at most 4096 bytes, and the last only for what remains: 10000 = 4096 + 4096
  // + 1808.
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 1808}), src_.asks);
  EXPECT_EQ(data, dst_contents());
}

TEST_F(FileIOClientTest, CopyToEndOfFile) {
  std::string data = pattern(9000);
  prepare(data);
  EXPECT_EQ(9000, src_.copy_contents(&dst_, 0));
  // With length 0 every ask is a full 4096: 9000 = 4096 + 4096 + 808, so the third read comes back
  // short and the fourth gets end of file, which ends the copy.
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 4096, 4096}), src_.asks);
  EXPECT_EQ(data, dst_contents());
}

TEST_F(FileIOClientTest, CopyFromTheCurrentPositionOfBoth) {
  prepare("0123456789");
  // The copy starts at both current offsets: the source at 4 and the destination at 2 after "xy",
  // so "456" lands after "xy".
  ASSERT_EQ(4, src_.lseek(4, SEEK_SET));
  ASSERT_EQ(2, dst_.writeall("xy", 2));
  EXPECT_EQ(3, src_.copy_contents(&dst_, 3));
  EXPECT_EQ("xy456", dst_contents());
}

TEST_F(FileIOClientTest, CopyOfAShortSourceFails) {
  prepare(pattern(50));
  LogWatch lw;
  // All 50 bytes are still written before the failure is reported with -1, as the next check
  // shows.
  EXPECT_EQ(-1, src_.copy_contents(&dst_, 100));
  EXPECT_EQ(pattern(50), dst_contents());
  EXPECT_TRUE(lw.contains("/test/file/src error: copy_contents: file " + dir_.file("src") +
                          " too short (expected 100 bytes)"))
      << lw.since();
}

// ro is open read-only on dst, so the first write fails with EBADF; the whole 100-byte source fits
// one 4096-byte read, hence the 100 in the message.
TEST_F(FileIOClientTest, CopyReadAndWriteErrors) {
  prepare(pattern(100));
  FileIOClient ro("/test/file/ro");
  ASSERT_GE(ro.open(dir_.file("dst").c_str(), O_RDONLY), 0);
  LogWatch lw;
  EXPECT_EQ(-1, src_.copy_contents(&ro, 0));
  EXPECT_TRUE(lw.contains("copy_contents: error writing 100 bytes: Bad file descriptor"))
      << lw.since();

  FileIOClient wo("/test/file/wo");
  ASSERT_GE(wo.open(dir_.file("src").c_str(), O_WRONLY), 0);
  lw.mark();
  // wo is open write-only, so the very first read of the 10 asked bytes fails with EBADF, and the
  // log line carries wo's own log path.
  EXPECT_EQ(-1, wo.copy_contents(&dst_, 10));
  EXPECT_TRUE(lw.contains("/test/file/wo error: copy_contents: error reading 10 bytes: Bad file "
                          "descriptor"))
      << lw.since();
}

// A copy longer than an int can count still succeeds: the count saturates
// instead of wrapping to a negative (failure) result. The source is sparse
// and the copy goes to /dev/null, so nothing large is stored.
TEST_F(FileIOClientTest, CopyLongerThanIntMaxSucceeds) {
  const off_t size = off_t(INT_MAX) + 4097;
  std::string path = dir_.file("sparse");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, size));
  ::close(fd);
  FileIOClient src("/test/file/big"), sink("/test/file/null");
  ASSERT_GE(src.open(path.c_str(), O_RDONLY), 0);
  ASSERT_GE(sink.open("/dev/null", O_WRONLY), 0);
  // Half a million chunks: without their debug lines.
  const log_level_t saved = Log::instance()->default_threshold();
  // saved is restored right after the copy, so the raised threshold does not carry into later
  // tests.
  Log::instance()->set_default_threshold(LOG_ERR);
  int cc = src.copy_contents(&sink, 0);
  Log::instance()->set_default_threshold(saved);
  EXPECT_EQ(INT_MAX, cc);
  // The offset after reading everything, INT_MAX + 4097, does not fit lseek's int result, so -1
  // with EOVERFLOW shows the read went to the end.
  EXPECT_EQ(-1, src.lseek(0, SEEK_CUR));  // the whole file was read
  EXPECT_EQ(EOVERFLOW, errno);
}

TEST_F(FileIOClientTest, OpenRemembersThePathEvenOnFailure) {
  FileIOClient f;
  EXPECT_STREQ("/nubix/io/FileIOClient", f.logpath());
  EXPECT_STREQ("FdIOClient", f.classname());  // the class name of its base
  EXPECT_FALSE(f.is_open());
  int err = 0;
  std::string missing = dir_.file("no/such");
  // open reports the errno of a failure through its optional err argument.
  EXPECT_EQ(-1, f.open(missing.c_str(), O_RDONLY, &err));
  EXPECT_EQ(ENOENT, err);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(missing, f.path_str());
  EXPECT_EQ(missing.size(), f.path_len());
}

TEST_F(FileIOClientTest, CloseThenStatAndUnlinkTwice) {
  FileIOClient f("/test/file");
  std::string p = dir_.file("x");
  ASSERT_GE(f.open(p.c_str(), O_RDWR | O_CREAT, 0600), 0);
  ASSERT_EQ(3, f.writeall("abc", 3));
  EXPECT_EQ(0, f.truncate(2));
  EXPECT_EQ(0, f.close());
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(p, f.path_str());
  struct stat st;
  // stat and lstat work on the remembered path, so they still succeed after close; the size
  // reflects the truncate to 2.
  ASSERT_EQ(0, f.stat(&st));
  EXPECT_EQ(2, st.st_size);
  ASSERT_EQ(0, f.lstat(&st));
  // unlink removes the file and forgets the path, leaving path_len at 0.
  EXPECT_EQ(0, f.unlink());
  EXPECT_EQ(0u, f.path_len());
  EXPECT_NE(0, access(p.c_str(), F_OK));
  // A second unlink has no path left and touches nothing.
  ASSERT_TRUE(test::write_file(p, "again"));
  EXPECT_EQ(0, f.unlink());
  EXPECT_EQ(0, access(p.c_str(), F_OK));
}

TEST_F(FileIOClientTest, CloseReportsFailureAndAlwaysForgetsTheDescriptor) {
  FileIOClient f("/test/file");
  ASSERT_GE(f.open(dir_.file("y").c_str(), O_RDWR | O_CREAT, 0600), 0);
  ::close(f.fd());  // closed behind its back
  // The client's close fails on the stale descriptor but still sets fd() to -1.
  EXPECT_LT(f.close(), 0);
  EXPECT_EQ(-1, f.fd());
}

TEST_F(FileIOClientTest, DestructionClosesTheFile) {
  int fd;
  {
    FileIOClient f("/test/file");
    fd = f.open(dir_.file("z").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
  }
  // Nothing runs between the end of the scope and this check, so the descriptor number cannot have
  // been reused.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(FileIOClientTest, Mkstemp) {
  FileIOClient f("/test/file");
  std::string temp = dir_.file("tmp.XXXXXX");
  // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable,
  // NUL-terminated buffer.
  std::vector<char> t(temp.begin(), temp.end());
  t.push_back('\0');
  int fd = f.mkstemp(t.data());
  ASSERT_GE(fd, 0);
  // On success the client adopts the new descriptor and takes the generated name as its path.
  EXPECT_EQ(fd, f.fd());
  EXPECT_NE(temp, std::string(t.data()));
  EXPECT_STREQ(t.data(), f.path());
  EXPECT_EQ(0, access(t.data(), F_OK));

  // Not on an open file.
  std::vector<char> t2(temp.begin(), temp.end());
  t2.push_back('\0');
  LogWatch lw;
  // On an open client mkstemp refuses without touching the template: the name, the descriptor and
  // the path all stay as they were.
  EXPECT_EQ(-1, f.mkstemp(t2.data()));
  EXPECT_EQ(temp, std::string(t2.data()));
  EXPECT_EQ(fd, f.fd());
  EXPECT_STREQ(t.data(), f.path());
  EXPECT_TRUE(lw.contains("/test/file error: can't call mkstemp on open file")) << lw.since();
}

TEST_F(FileIOClientTest, ReopenUsesTheRememberedPath) {
  FileIOClient f("/test/file");
  f.set_path(dir_.file("r"));
  // reopen opens the path given to set_path, with the flags and mode passed here.
  ASSERT_GE(f.reopen(O_RDWR | O_CREAT, 0600), 0);
  ASSERT_EQ(2, f.writeall("ok", 2));
  std::string s;
  test::read_file(dir_.file("r"), &s);
  EXPECT_EQ("ok", s);
}

TEST(FileIOClientDeathTest, ReopenWithoutAPath) {
  FileIOClient f("/test/file");
  // The regex escapes the parentheses of the assertion text path_.length() != 0 that the failure
  // prints.
  EXPECT_DEATH(f.reopen(O_RDONLY), "path_.length\\(\\) != 0");
}

}  // namespace
}  // namespace nubix
