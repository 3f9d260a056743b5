// FileBackedObjectStore on real directories: creation of the root, the
// object operations and their refusals, listing, and key checking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "nubix/storage/FileBackedObjectStore.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;

size_t count_in_log(const std::string& needle) {
  return static_cast<size_t>(test::LogWatch::count_all(needle));
}

std::vector<std::string> sorted_names(FileBackedObjectStore* s) {
  std::vector<std::string> names;
  s->get_object_names(&names);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileBackedObjectStoreTest, CreatesAMissingRootChainAndLogsOnce) {
  TempDir dir;
  std::string root = dir.file("a/b/c");
  std::string line = "Root directory " + root + " not found, attempting to create.";
  FileBackedObjectStore s(root);
  struct stat st;
  ASSERT_EQ(0, stat(root.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(1u, count_in_log(line));
  FileBackedObjectStore again(root);  // exists now: no second line
  EXPECT_EQ(1u, count_in_log(line));
  // Log paths keep at most 63 characters.
  EXPECT_EQ((std::string("/store/file-backed/") + root).substr(0, 63), s.logpath());
}

TEST(FileBackedObjectStoreTest, RootPermissionCheck) {
  TempDir dir;
  std::string ok = dir.file("ok"), bad = dir.file("bad");
  ASSERT_EQ(0, mkdir(ok.c_str(), 0700));
  ASSERT_EQ(0, chmod(ok.c_str(), 0100));
  FileBackedObjectStore s(ok);  // one owner bit is enough
  ASSERT_EQ(0, mkdir(bad.c_str(), 0700));
  ASSERT_EQ(0, chmod(bad.c_str(), 0070));
  // (The death test's child makes its own temporary directory.)
  EXPECT_DEATH(FileBackedObjectStore b(bad),
               "ASSERTION FAILED \\(dir_stat.st_mode & S_IRWXU\\) at "
               "storage/FileBackedObjectStore.cc:[0-9]+: .*/bad must have rwx permissions\\.");
  chmod(ok.c_str(), 0700);
  chmod(bad.c_str(), 0700);
}

TEST(FileBackedObjectStoreTest, ObjectLifecycle) {
  TempDir dir;
  FileBackedObjectStore s(dir.file("root"));
  EXPECT_EQ(0u, s.get_stats().total_objects_);
  EXPECT_TRUE(sorted_names(&s).empty());

  EXPECT_EQ(0, s.new_object("a"));
  EXPECT_TRUE(s.object_exists("a"));
  EXPECT_FALSE(s.object_exists("b"));
  FileBackedObjectHandle h = s.get_handle("a", 0);
  h->append_bytes(reinterpret_cast<const u_char*>("data"), 4);
  EXPECT_EQ(-1, s.new_object("a"));  // exists: untouched
  EXPECT_EQ(4u, h->size());

  EXPECT_EQ(0, s.new_object("b"));
  EXPECT_EQ(0, s.new_object("c"));
  EXPECT_EQ(3u, s.get_stats().total_objects_);
  EXPECT_EQ(0u, s.get_stats().open_handles_);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), sorted_names(&s));

  EXPECT_EQ(-1, s.copy_object("a", "b"));  // dest exists: b unchanged
  EXPECT_EQ(0u, s.get_handle("b", 0)->size());
  EXPECT_EQ(-1, s.copy_object("zz", "d"));
  EXPECT_EQ(1u, count_in_log(std::string(s.logpath()) + " debug: dest b exists, not copying"));
  EXPECT_EQ(1u, count_in_log(std::string(s.logpath()) + " debug: src zz doesn't exist, not copying"));
  EXPECT_EQ(0, s.copy_object("a", "d"));
  std::string got;
  ASSERT_TRUE(test::read_file(dir.file("root/d"), &got));
  EXPECT_EQ("data", got);

  EXPECT_EQ(0, s.del_object("b"));
  EXPECT_EQ(-1, s.del_object("b"));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "d"}), sorted_names(&s));
}

TEST(FileBackedObjectStoreTest, TxFilesAreListedAndCounted) {
  TempDir dir;
  FileBackedObjectStore s(dir.file("root"));
  ASSERT_EQ(0, s.new_object("obj"));
  FileBackedObjectHandle h = s.get_handle("obj", 0);
  FileBackedObject::TxHandle tx = h->start_tx(0);
  EXPECT_EQ((std::vector<std::string>{"obj", "obj.tx"}), sorted_names(&s));
  EXPECT_EQ(2u, s.get_stats().total_objects_);
  tx->abort();
  EXPECT_EQ(1u, s.get_stats().total_objects_);
}

// Keys become file names: none may leave the root or name it.
TEST(FileBackedObjectStoreTest, InvalidKeysAreRefused) {
  TempDir dir;
  FileBackedObjectStore s(dir.file("root"));
  ASSERT_TRUE(test::write_file(dir.file("outside"), "secret"));
  ASSERT_EQ(0, s.new_object("good"));
  const std::string keys[] = {"",         ".",          "..",         "a/b",
                              "../outside", "/etc/passwd", "sub/",      std::string("a\0b", 3),
                              std::string("\0", 1),
                              std::string(FileBackedObjectStore::MAX_KEY_LEN + 1, 'k'),
                              std::string(300, 'k'),
                              // The objects' internal sibling files: a
                              // transaction on "a" would destroy "a.tx".
                              "a.tx",       "a.replace",  ".tx",        "x.y.replace"};
  for (const std::string& k : keys) {
    SCOPED_TRACE("key '" + k + "'");
    EXPECT_FALSE(FileBackedObjectStore::valid_key(k));
    EXPECT_EQ(-1, s.new_object(k));
    EXPECT_FALSE(s.object_exists(k));
    EXPECT_EQ(-1, s.del_object(k));
    EXPECT_EQ(-1, s.copy_object(k, "new"));
    EXPECT_EQ(-1, s.copy_object("good", k));
  }
  EXPECT_TRUE(s.object_exists("good"));
  EXPECT_FALSE(s.object_exists("new"));
  std::string got;
  ASSERT_TRUE(test::read_file(dir.file("outside"), &got));
  EXPECT_EQ("secret", got);
  EXPECT_EQ(1u, s.get_stats().total_objects_);
  // Dots inside a name are ordinary characters.
  EXPECT_EQ(0, s.new_object("..a"));
  EXPECT_EQ(0, s.new_object("a.b"));
  EXPECT_EQ(0, s.new_object("a.txt"));
  EXPECT_EQ(0, s.new_object("a.tx.b"));
  // The longest key works for every operation, its siblings included.
  const std::string longest(FileBackedObjectStore::MAX_KEY_LEN, 'k');
  ASSERT_EQ(0, s.new_object(longest));
  FileBackedObjectHandle h = s.get_handle(longest, 0);
  h->start_tx(0)->object()->append_bytes(reinterpret_cast<const u_char*>("tx"), 2);
  EXPECT_TRUE(h->replace_with_file(dir.file("outside")));
  EXPECT_EQ(6u, h->size());
  EXPECT_EQ(0, s.copy_object(longest, "copy"));
  EXPECT_EQ(0, s.del_object(longest));
}

TEST(FileBackedObjectStoreTest, HandleOnAMissingOrDeletedKeyIsFatal) {
  TempDir dir;
  FileBackedObjectStore s(dir.file("root"));
  EXPECT_DEATH(s.get_handle("missing", 0), "ASSERTION FAILED \\(object_exists\\(key\\)\\)");
  ASSERT_EQ(0, s.new_object("k"));
  FileBackedObjectHandle h = s.get_handle("k", 0);
  ASSERT_EQ(0, s.del_object("k"));
  EXPECT_FALSE(s.object_exists("k"));
  u_char b[1];
  EXPECT_DEATH(h->read_bytes(0, b, 1), "ASSERTION FAILED \\(fd_ != -1\\)");
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A process killed in the middle of copy_object leaves no partial "dst"
// that looks like an object, and copying again succeeds. The source is a
// FIFO, so the child's copy stops exactly where the test wants it: after
// the bytes written so far, waiting for more.
TEST(FileBackedObjectStoreTest, CopyKilledPartWayLeavesNoDestAndARetrySucceeds) {
  TempDir dir;
  const std::string root = dir.file("root");
  FileBackedObjectStore s(root);
  ASSERT_EQ(0, mkfifo((root + "/src").c_str(), 0600));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileBackedObjectStore child(root);
    _exit(child.copy_object("src", "dst") == 0 ? 0 : 1);
  }
  int wfd = open((root + "/src").c_str(), O_WRONLY);  // waits for the child
  ASSERT_GE(wfd, 0);
  const std::string part(3000, 'p');
  ASSERT_EQ(static_cast<ssize_t>(part.size()), write(wfd, part.data(), part.size()));
  // Wait until the copy holds those bytes (wherever the child keeps it).
  bool copied = false;
  for (int i = 0; i < 5000 && !copied; ++i) {
    for (const char* name : {"/dst", "/dst.replace"}) {
      if (file_size(root + name) == static_cast<off_t>(part.size())) copied = true;
    }
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(copied);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  close(wfd);

  EXPECT_FALSE(s.object_exists("dst")) << "a partial copy took the name of the object";
  ASSERT_EQ(0, unlink((root + "/src").c_str()));
  ASSERT_TRUE(test::write_file(root + "/src", "the whole source"));
  ASSERT_EQ(0, s.copy_object("src", "dst"));
  std::string got;
  ASSERT_TRUE(test::read_file(root + "/dst", &got));
  EXPECT_EQ("the whole source", got);
  // The partial copy is gone with the retry.
  EXPECT_EQ((std::vector<std::string>{"dst", "src"}), sorted_names(&s));
}

TEST(FileBackedObjectStoreTest, UnreadableRootListsNothing) {
  TempDir dir;
  FileBackedObjectStore s(dir.file("root"));
  ASSERT_EQ(0, s.new_object("x"));
  ASSERT_EQ(0, test::remove_tree(dir.file("root")));
  std::vector<std::string> names = {"stale"};
  s.get_object_names(&names);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace nubix
