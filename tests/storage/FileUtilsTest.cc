// FileUtils: the whole-file copy by every method and across file systems,
// its refusals, and the stat record text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/util/FileUtils.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;

// Builds n bytes where each byte depends on its index through a multiply and a shifted xor, so a
// copy that drops, repeats or reorders a block yields a different string; n of 0 gives an empty
// string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// True only when both paths stat without error and lie on different devices; a failed stat on
// either path gives false, which skips the cross-device target instead of failing the test.
bool other_fs(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(FileUtilsTest, FastCopyCopiesEveryByteOnOneAndAcrossFileSystems) {
  TempDir dir;
  std::vector<std::string> targets = {dir.path()};
  std::unique_ptr<TempDir> shm;
  // /dev/shm becomes a second target only when it is writable and on another device than the temp
  // dir, so copies there must cross file systems.
  if (access("/dev/shm", W_OK) == 0 && other_fs(dir.path(), "/dev/shm")) {
    shm.reset(new TempDir("/dev/shm"));
    targets.push_back(shm->path());
  } else {
    printf("note: /dev/shm is not another file system; cross-fs copy not tested\n");
  }
  // Sizes cover an empty file, one byte, one byte short of 4096, one byte past 64 KiB, and several
  // MiB with a 17-byte tail.
  const size_t sizes[] = {0, 1, 4095, 65537, 3 * 1024 * 1024 + 17};
  for (size_t n : sizes) {
    std::string data = pattern(n);
    std::string src = dir.file("src" + std::to_string(n));
    ASSERT_TRUE(test::write_file(src, data));
    for (const std::string& t : targets) {
      std::string dst = t + "/dst" + std::to_string(n);
      ASSERT_EQ(0, FileUtils::fast_copy(src, dst)) << dst << ": " << strerror(errno);
      std::string got;
      ASSERT_TRUE(test::read_file(dst, &got));
      EXPECT_TRUE(got == data) << "size " << n << " to " << t;
      struct stat st;
      ASSERT_EQ(0, stat(dst.c_str(), &st));
      // Whatever mode the source has, the destination's permission bits must come out as 0644.
      EXPECT_EQ(0644u, st.st_mode & 0777);
    }
  }
}

TEST(FileUtilsTest, EveryCopyMethodGivesTheSameBytes) {
  TempDir dir;
  std::string data = pattern(200000);
  ASSERT_TRUE(test::write_file(dir.file("src"), data));
  // All three methods copy the same 200000-byte source, and each copy_fd call must return exactly
  // that byte count.
  const FileUtils::copy_method_t methods[] = {FileUtils::COPY_AUTO, FileUtils::COPY_SENDFILE,
                                              FileUtils::COPY_READWRITE};
  for (FileUtils::copy_method_t m : methods) {
    std::string dst = dir.file("dst" + std::to_string(m));
    int in = open(dir.file("src").c_str(), O_RDONLY);
    // O_EXCL gives each method a new, empty file, so bytes left by another method cannot hide a
    // short copy.
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(static_cast<ssize_t>(data.size()), FileUtils::copy_fd(in, out, m)) << m;
    close(in);
    close(out);
    std::string got;
    ASSERT_TRUE(test::read_file(dst, &got));
    EXPECT_TRUE(got == data) << "method " << m;
  }
}

TEST(FileUtilsTest, FastCopyRefusesExistingDestAndMissingSource) {
  TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("src"), "new"));
  ASSERT_TRUE(test::write_file(dir.file("dst"), "old"));
  // errno is cleared first so the check below reads the value fast_copy set.
  errno = 0;
  EXPECT_EQ(-1, FileUtils::fast_copy(dir.file("src"), dir.file("dst")));
  EXPECT_EQ(EEXIST, errno);
  std::string got;
  ASSERT_TRUE(test::read_file(dir.file("dst"), &got));
  // The existing destination still holds "old", so the refusal comes before any byte is written to
  // it.
  EXPECT_EQ("old", got);

  errno = 0;
  EXPECT_EQ(-1, FileUtils::fast_copy(dir.file("missing"), dir.file("dst2")));
  EXPECT_EQ(ENOENT, errno);
  // A missing source must leave no empty destination file behind.
  EXPECT_NE(0, access(dir.file("dst2").c_str(), F_OK));
}

TEST(FileUtilsTest, FailedCopyRemovesTheDestinationItCreated) {
  TempDir dir;
  // A directory opens for reading, but reading it fails (EISDIR).
  ASSERT_EQ(0, mkdir(dir.file("srcdir").c_str(), 0755));
  EXPECT_EQ(-1, FileUtils::fast_copy(dir.file("srcdir"), dir.file("dst")));
  // The destination fast_copy created must be gone after the read failure.
  EXPECT_NE(0, access(dir.file("dst").c_str(), F_OK));
}

TEST(FileUtilsTest, StatFormatPrintsTheRecord) {
  TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("f"), std::string(1234, 'x')));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("f").c_str(), &st));
  FileUtils::StatFormat sf(&st);
  char buf[512];
  // The StatFormat goes in as a Formatter pointer to the "*%p" conversion; the checks below expect
  // its fields in the resulting text.
  log_snprintf(buf, sizeof(buf), "stat: *%p", static_cast<Formatter*>(&sf));
  std::string text = buf;
  EXPECT_NE(std::string::npos, text.find("size=1234")) << text;
  // The mode is expected in octal with the file-type bits: 0100000 marks a regular file, and 0644
  // is the permission part.
  EXPECT_NE(std::string::npos, text.find("mode=0100644")) << text;
  EXPECT_NE(std::string::npos, text.find("ino=" + std::to_string(st.st_ino))) << text;
}

TEST(FileUtilsTest, DirnameAndParentSync) {
  // A name without a slash gives ".", a file directly under the root gives "/", and otherwise
  // everything before the last slash is returned.
  EXPECT_EQ(".", FileUtils::dirname("file"));
  EXPECT_EQ("/", FileUtils::dirname("/file"));
  EXPECT_EQ("/a/b", FileUtils::dirname("/a/b/c"));
  TempDir dir;
  // Only the parent is synced, so x itself need not exist; a parent that is missing makes the call
  // return -1.
  EXPECT_EQ(0, FileUtils::sync_parent_dir(dir.file("x")));
  EXPECT_EQ(-1, FileUtils::sync_parent_dir(dir.file("missing/x")));
  // A directory is made once; an existing one is fine; a missing parent is not.
  EXPECT_EQ(0, FileUtils::make_dir(dir.file("d"), 0700));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("d").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Calling make_dir again on a directory that already exists still returns 0.
  EXPECT_EQ(0, FileUtils::make_dir(dir.file("d"), 0700));
  EXPECT_EQ(-1, FileUtils::make_dir(dir.file("missing/d"), 0700));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace nubix
