// FileBackedObject: byte operations, the position cache, serialization,
// replace_with_file, transactions and descriptor use, on real files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubix/storage/FileBackedObject.h"
#include "nubix/storage/FileBackedObjectStore.h"
#include "nubix/serialize/StreamSerialize.h"
#include "nubix/storage/FileBackedObjectStream.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

// Counts lseek calls made anywhere in the process (the library's included)
// and forwards them to the kernel.
namespace {
// Incremented by the lseek override below; tests read it before and after a step and compare the
// difference, so calls made earlier in the process never matter.
volatile int g_lseek_calls = 0;
}
// Defined in the test executable, this lseek is the one the storage library's calls resolve to, so
// they are counted too. It forwards through syscall(SYS_lseek) and not through libc, which keeps
// it from calling itself.
extern "C" off_t lseek(int fd, off_t offset, int whence) {
  ++g_lseek_calls;
  return static_cast<off_t>(syscall(SYS_lseek, fd, offset, whence));
}
// Code built to call lseek64 lands in the same counter, so a seek is counted whichever of the two
// names it uses.
extern "C" off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

namespace nubix {
namespace {

using test::TempDir;

// Reads a whole file for comparison; an unreadable file fails the current test without stopping
// it, and the path is printed with the failure.
std::string contents(const std::string& path) {
  std::string s;
  EXPECT_TRUE(test::read_file(path, &s)) << path;
  return s;
}

// Counts the process's open descriptors by listing /proc/self/fd and skipping "." and "..". The
// descriptor opendir itself holds is counted in every call, so it cancels out when two counts are
// compared.
size_t open_fd_count() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The byte pointer type the object's write and append calls take, from a plain string literal.
const u_char* U(const char* s) { return reinterpret_cast<const u_char*>(s); }

// Reads up to len bytes at off and trims the string to the count actually read, so a short read
// shows as a shorter string: on "hello world", offset 6 and length 100 give "world". A count of
// size_t(-1) becomes "<error>", which no test data equals.
std::string read_at(FileBackedObject* o, size_t off, size_t len) {
  std::string s(len, '\0');
  size_t cc = o->read_bytes(off, reinterpret_cast<u_char*>(&s[0]), len);
  if (cc == static_cast<size_t>(-1)) return "<error>";
  s.resize(cc);
  return s;
}

// A record with a counter, a name and a payload.
struct Rec : public SerializableObject {
  u_int32_t count = 0;
  std::string name;
  u_int64_t big = 0;
  // The order of the calls fixes the stored layout: count in 4 bytes, name as a 4-byte length and
  // its characters, big in 8 bytes. A name of "first" therefore gives 4 + 4 + 5 + 8 = 21 bytes.
  void serialize(SerializeAction* a) override {
    a->process("count", &count);
    a->process("name", &name);
    a->process("big", &big);
  }
};

class FileBackedObjectTest : public testing::Test {
 protected:
  // Writes data to a file in the test's own temporary directory and returns its path; a failed
  // write fails the test but the path is still returned.
  std::string make(const std::string& name, const std::string& data) {
    std::string p = dir_.file(name);
    EXPECT_TRUE(test::write_file(p, data));
    return p;
  }
  TempDir dir_;
};

TEST_F(FileBackedObjectTest, ByteOperations) {
  FileBackedObject o(make("f", ""), 0);
  EXPECT_EQ(0u, o.size());
  EXPECT_EQ("", read_at(&o, 0, 10));  // empty file
  EXPECT_EQ(5u, o.write_bytes(0, U("hello"), 5));
  EXPECT_EQ(6u, o.append_bytes(U(" world"), 6));
  EXPECT_EQ("hello world", contents(o.filename()));
  EXPECT_EQ("world", read_at(&o, 6, 100));  // short at end of file
  EXPECT_EQ("", read_at(&o, 50, 4));        // past the end
  // Writing at offset 15 of an 11-byte file leaves bytes 11 to 14 as zeros, giving 16 bytes in
  // all.
  EXPECT_EQ(1u, o.write_bytes(15, U("!"), 1));
  EXPECT_EQ(std::string("hello world\0\0\0\0!", 16), contents(o.filename()));
  o.truncate(5);
  EXPECT_EQ(5u, o.size());
  EXPECT_EQ("hello", contents(o.filename()));
  o.fsync_data();
  // Without an OpenScope every operation opens and closes the file itself.
  EXPECT_EQ(-1, o.fd());  // nothing stays open
}

TEST_F(FileBackedObjectTest, PositionCacheAvoidsSeeksOnlyWhileOpenScopeIsHeld) {
  FileBackedObject o(make("f", "0123456789abcdef"), 0);
  {
    FileBackedObject::OpenScope scope(&o);
    // Three reads that each start where the last one ended match the cached position, so none of
    // them seeks; 4 + 4 + 4 leaves the position at 12.
    int before = g_lseek_calls;
    EXPECT_EQ("0123", read_at(&o, 0, 4));
    EXPECT_EQ("4567", read_at(&o, 4, 4));
    EXPECT_EQ("89ab", read_at(&o, 8, 4));
    EXPECT_EQ(0, g_lseek_calls - before);
    EXPECT_EQ(12u, o.cur_offset());
    EXPECT_EQ("0123", read_at(&o, 0, 4));  // going back seeks once
    EXPECT_EQ(1, g_lseek_calls - before);
    EXPECT_NE(-1, o.fd());
  }
  EXPECT_EQ(-1, o.fd());
  // Without a scope every operation reopens, so the cache restarts at 0.
  int before = g_lseek_calls;
  EXPECT_EQ("0123", read_at(&o, 0, 4));
  EXPECT_EQ(0, g_lseek_calls - before);
  EXPECT_EQ("4567", read_at(&o, 4, 4));
  EXPECT_EQ("89ab", read_at(&o, 8, 4));
  EXPECT_EQ(2, g_lseek_calls - before);
}

// Records the descriptor of the object at every field while it serializes.
struct FdProbe : public SerializableObject {
  // fb must point at the object being serialized before serialize runs; fds records its descriptor
  // before, between and after the fields. a, b and c take 4 bytes each and s takes 4 + 5, giving
  // the 21 bytes checked below.
  FileBackedObject* fb = nullptr;
  std::vector<int> fds;
  u_int32_t a = 1, b = 2, c = 3;
  std::string s = "probe";
  void serialize(SerializeAction* act) override {
    fds.push_back(fb->fd());
    act->process("a", &a);
    fds.push_back(fb->fd());
    act->process("b", &b);
    act->process("s", &s);
    fds.push_back(fb->fd());
    act->process("c", &c);
    fds.push_back(fb->fd());
  }
};

TEST_F(FileBackedObjectTest, SerializeUsesOneDescriptorAndNoSeekOnAnEmptyFile) {
  FileBackedObject o(make("f", ""), 0);
  FdProbe p;
  p.fb = &o;
  // Appending to an empty file starts at offset 0, where a freshly opened descriptor already is,
  // so no seek is needed; all four descriptors match because one open lasts through the whole
  // serialization, and it is closed afterwards.
  int before = g_lseek_calls;
  EXPECT_EQ(0, o.serialize(&p, 0));
  EXPECT_EQ(0, g_lseek_calls - before);
  ASSERT_EQ(4u, p.fds.size());
  EXPECT_NE(-1, p.fds[0]);
  for (int fd : p.fds) EXPECT_EQ(p.fds[0], fd);
  EXPECT_EQ(-1, o.fd());
  EXPECT_EQ(4u + 4 + 4 + 5 + 4, o.size());
}

TEST_F(FileBackedObjectTest, SerializeAppendsAndUnserializeReadsTheFirstObject) {
  FileBackedObject o(make("f", ""), 0);
  Rec a, b;
  a.count = 7;
  a.name = "first";
  a.big = 1ull << 40;
  b.count = 8;
  b.name = "second, longer";
  b.big = 3;
  ASSERT_EQ(0, o.serialize(&a, 0));
  size_t one = o.size();
  // count 4, the length of "first" 4, its 5 characters, big 8.
  EXPECT_EQ(4u + 4 + 5 + 8, one);
  ASSERT_EQ(0, o.serialize(&b, 0));
  // "second, longer" has 14 characters: 4 + 4 + 14 + 8 = 30 bytes more.
  EXPECT_EQ(one + 4 + 4 + 14 + 8, o.size());

  Rec r;
  ASSERT_EQ(0, o.unserialize(&r));
  EXPECT_EQ(7u, r.count);
  EXPECT_EQ("first", r.name);
  EXPECT_EQ(1ull << 40, r.big);

  // A negative offset writes over the tail: replace the second record.
  Rec c;
  c.count = 9;
  c.name = "third, longer!";
  c.big = 4;
  // The offset -(size - one) is -30, so c is written from byte one, exactly over b. Its name also
  // has 14 characters, so the size stays the same.
  ASSERT_EQ(0, o.serialize(&c, -static_cast<int>(o.size() - one)));
  EXPECT_EQ(one + 4 + 4 + 14 + 8, o.size());
  // A stream starting at one reads the second record directly, which unserialize on the object,
  // reading from the start, would not reach.
  FileBackedObjectInStream in(&o, one);
  Rec r2;
  StreamUnserialize su(&in, Serialize::CONTEXT_LOCAL);
  ASSERT_EQ(0, su.action(&r2));
  EXPECT_EQ(9u, r2.count);
  EXPECT_EQ("third, longer!", r2.name);
}

TEST_F(FileBackedObjectTest, UnserializeOfATruncatedFileFailsWithoutStopping) {
  FileBackedObject o(make("f", ""), 0);
  Rec w;
  w.count = 5;
  w.name = "abcdef";
  w.big = 99;
  ASSERT_EQ(0, o.serialize(&w, 0));
  const size_t full = o.size();
  std::string good = contents(o.filename());
  // Every prefix shorter than the full record must fail. Only below 4 bytes is count itself
  // incomplete, so only there is the sentinel 1234 sure to remain; longer prefixes may fill some
  // fields before failing.
  for (size_t cut = 0; cut < full; ++cut) {
    ASSERT_TRUE(test::write_file(o.filename(), good.substr(0, cut)));
    Rec r;
    r.count = 1234;
    EXPECT_NE(0, o.unserialize(&r)) << "cut at " << cut;
    if (cut < 4) {
      EXPECT_EQ(1234u, r.count);
    }
    EXPECT_EQ(-1, o.fd());
  }
  // A damaged length far beyond the file's end fails as well.
  std::string bad = good;
  // Byte 4 is the first byte of the name's length. With 0x7f there the length exceeds the 14 bytes
  // that follow in either byte order.
  bad[4] = '\x7f';
  ASSERT_TRUE(test::write_file(o.filename(), bad));
  Rec r;
  EXPECT_NE(0, o.unserialize(&r));
}

TEST_F(FileBackedObjectTest, StreamsWriteConsecutiveBytesAndZeroLengthIsANoOp) {
  FileBackedObject o(make("f", std::string(100, '.')), 0);
  // The output stream starts at byte 100, the end of the file; 4 + 8 + 0 bytes leave it at 112.
  FileBackedObjectOutStream out(&o, 100);
  EXPECT_EQ(0, out.write(U("abcd"), 4));
  EXPECT_EQ(0, out.write(U("efghijkl"), 8));
  EXPECT_EQ(0, out.write(U(""), 0));
  EXPECT_EQ(112u, out.offset());
  EXPECT_EQ(std::string(100, '.') + "abcdefghijkl", contents(o.filename()));

  // Starting at 108, the four bytes up to the end read as "ijkl", and a further one-byte read
  // fails.
  FileBackedObjectInStream in(&o, 108);
  u_char buf[8];
  EXPECT_EQ(0, in.read(buf, 4));
  EXPECT_EQ(0, memcmp(buf, "ijkl", 4));
  EXPECT_EQ(0, in.read(buf, 0));
  EXPECT_EQ(112u, in.offset());
  EXPECT_EQ(-1, in.read(buf, 1));  // one byte beyond the end
}

// A write that the file system cuts short (here: the file size limit, as a
// full disk would) is fatal for the object's own file, not a silent loss.
void limit_file_size(rlim_t bytes) {
  // With SIGXFSZ ignored, exceeding the limit makes write return a short count instead of killing
  // the process. The limit is applied inside the death test's child, so the test process keeps no
  // limit.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(FileBackedObjectTest, ShortWriteOfTheObjectsFileIsFatal) {
  // The limit also bounds the file that collects the child's failure
  // text, so it leaves room for that.
  const std::string old(4096, 'o');
  // The limit is the old size plus 4, so the 8-byte write at the end can store only 4 bytes, which
  // trips the assertion that the whole length was written.
  FileBackedObject o(make("obj", old), 0);
  EXPECT_DEATH(
      {
        limit_file_size(old.size() + 4);
        o.write_bytes(old.size(), U("12345678"), 8);
      },
      "ASSERTION FAILED \\(static_cast<size_t>\\(cc\\) == length\\)");
  // Only the first 4096 bytes are compared, since the child may have stored the 4 bytes that fit.
  EXPECT_EQ(old, contents(o.filename()).substr(0, old.size()));
}

TEST_F(FileBackedObjectTest, UnlinkedObjectMayNotBeOpened) {
  FileBackedObject o(make("f", "x"), 0);
  // Once UNLINKED is set, every path that would open the file asserts, an OpenScope included.
  o.set_flags(FileBackedObject::UNLINKED);
  EXPECT_DEATH(read_at(&o, 0, 1), "ASSERTION FAILED \\(! \\(flags_ & UNLINKED\\)\\)");
  EXPECT_DEATH(o.write_bytes(0, U("y"), 1), "! \\(flags_ & UNLINKED\\)");
  EXPECT_DEATH(o.truncate(0), "! \\(flags_ & UNLINKED\\)");
  EXPECT_DEATH(FileBackedObject::OpenScope s(&o), "! \\(flags_ & UNLINKED\\)");
}

TEST_F(FileBackedObjectTest, MissingFileAndSetStatsAreFatal) {
  // The object refers to a file that was never made, so opening it and stat on it both assert.
  FileBackedObject o(dir_.file("nothing"), 0);
  EXPECT_DEATH(read_at(&o, 0, 1), "ASSERTION FAILED \\(fd_ != -1\\)");
  EXPECT_DEATH(o.size(), "ASSERTION FAILED \\(err == 0\\)");
  struct stat st;
  EXPECT_DEATH(o.set_stats(&st), "set_stats NOT IMPLEMENTED");
}

// ------------------------------------------------------------ replace

bool is_other_fs(const std::string& a, const std::string& b) {
  // True only when both paths can be stat'ed and lie on different devices; any stat failure gives
  // false, so the cross-device cases are skipped.
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST_F(FileBackedObjectTest, ReplaceOnOneFileSystemLinks) {
  FileBackedObject o(make("obj", "old"), 0);
  std::string src = make("src", "new contents");
  // On one file system the replacement is a hard link: the object's file shares the source's
  // inode, the link count is 2, and a write through the object is seen in src.
  ASSERT_TRUE(o.replace_with_file(src));
  EXPECT_EQ(dir_.file("obj"), o.filename());
  EXPECT_EQ("new contents", read_at(&o, 0, 100));
  struct stat so, ss;
  ASSERT_EQ(0, stat(o.filename().c_str(), &so));
  ASSERT_EQ(0, stat(src.c_str(), &ss));
  EXPECT_EQ(ss.st_ino, so.st_ino);
  EXPECT_EQ(2u, so.st_nlink);
  o.write_bytes(0, U("NEW"), 3);
  EXPECT_EQ("NEW contents", contents(src));
  EXPECT_NE(0, access((o.filename() + ".replace").c_str(), F_OK));
}

TEST_F(FileBackedObjectTest, ReplaceWithItselfKeepsTheFile) {
  FileBackedObject o(make("obj", "same"), 0);
  ASSERT_TRUE(o.replace_with_file(o.filename()));
  EXPECT_EQ("same", read_at(&o, 0, 10));
  EXPECT_NE(0, access((o.filename() + ".replace").c_str(), F_OK));
}

TEST_F(FileBackedObjectTest, ReplaceAcrossFileSystemsCopies) {
  // /dev/shm is used only as a second device; when it shares the temporary directory's file
  // system, a link would succeed and no copy would be made.
  if (!is_other_fs(dir_.path(), "/dev/shm")) {
    GTEST_SKIP() << "/dev/shm is not another file system here; cross-device copy not tested";
  }
  TempDir shm("/dev/shm");
  std::string big(100000, 'z');
  // One differing byte means a copy has to carry the real content; a file of one repeated byte
  // could hide a copy made in the wrong order.
  big[5] = 'q';
  std::string src = shm.file("src");
  ASSERT_TRUE(test::write_file(src, big));
  FileBackedObject o(make("obj", "old"), 0);
  {
    // The replacement happens while a descriptor is open, yet the read in the same scope already
    // sees the new data.
    FileBackedObject::OpenScope scope(&o);  // an open descriptor is dropped too
    ASSERT_TRUE(o.replace_with_file(src));
    EXPECT_EQ(big, read_at(&o, 0, big.size()));
  }
  struct stat so, ss;
  ASSERT_EQ(0, stat(o.filename().c_str(), &so));
  ASSERT_EQ(0, stat(src.c_str(), &ss));
  EXPECT_NE(ss.st_dev, so.st_dev);
  // The copied file gets mode 0644, whatever mode the source had.
  EXPECT_EQ(0644u, so.st_mode & 0777);
  EXPECT_EQ(big, contents(src));  // the source stays in place
}

// A failed replacement leaves the object's file, data and state as they were.
TEST_F(FileBackedObjectTest, FailedReplaceKeepsTheOldFile) {
  FileBackedObject o(make("obj", "precious"), 0);
  // A missing source always fails. On a separate /dev/shm a missing file cannot be opened and a
  // directory cannot be copied, which takes the copy path's failures as well.
  std::vector<std::string> sources = {dir_.file("missing")};
  std::unique_ptr<TempDir> shm;
  if (is_other_fs(dir_.path(), "/dev/shm")) {
    shm.reset(new TempDir("/dev/shm"));
    sources.push_back(shm->file("missing"));  // cross-device, cannot be opened
    ASSERT_EQ(0, mkdir(shm->file("dir").c_str(), 0755));
    sources.push_back(shm->file("dir"));      // cross-device, copy fails
  }
  for (const std::string& src : sources) {
    EXPECT_FALSE(o.replace_with_file(src)) << src;
    EXPECT_EQ(dir_.file("obj"), o.filename());
    EXPECT_FALSE(o.flags() & FileBackedObject::UNLINKED);
    EXPECT_EQ("precious", read_at(&o, 0, 100));
    EXPECT_NE(0, access((o.filename() + ".replace").c_str(), F_OK)) << src;
  }
}

// Every line the object and its transactions log, with its path and level.
TEST_F(FileBackedObjectTest, LogLinesNameThePathsLevelsAndObjects) {
  auto occurrences = [](const std::string& needle) { return test::LogWatch::count_all(needle); };
  const std::string obj = make("obj", "old"), src = make("src", "new");
  const std::string missing = dir_.file("missing");
  // Transaction log paths are cut to 63 characters, like the store's.
  const std::string tx_path = ("/store/file-backed/tx/" + obj).substr(0, 63);
  std::unique_ptr<FileBackedObject> o(new FileBackedObject(obj, 0));
  char addr[32];
  // The address is formatted with %p, as the close and destruct lines print it.
  snprintf(addr, sizeof(addr), "%p", static_cast<void*>(o.get()));
  std::vector<std::string> lines = {
      "/st/filebacked debug: replace_with_file: successfully created link from " + obj +
          " -> " + src,
      "/st/filebacked error: error linking to path '" + missing +
          "': No such file or directory",
      "/store/file-backed debug: stat: dev=",
      std::string("/st/filebacked debug: close ") + addr + " fd = -1",
      tx_path + " debug: tx started",
      tx_path + " debug: tx committed",
      tx_path + " debug: tx aborted",
      std::string("/st/filebacked debug: destruct ") + addr + " fd = -1",
  };
  std::unique_ptr<TempDir> shm;
  if (is_other_fs(dir_.path(), "/dev/shm")) {
    shm.reset(new TempDir("/dev/shm"));
    lines.push_back("/st/filebacked debug: replace_with_file: link failed: " +
                    std::string(strerror(EXDEV)));
    lines.push_back("/st/filebacked debug: replace_with_file: successfully copied " + obj +
                    " -> " + shm->file("src"));
  }
  // Each line must occur more often afterwards than before, so earlier output of the same process
  // cannot satisfy the check.
  std::vector<size_t> before;
  for (const std::string& l : lines) before.push_back(occurrences(l));

  ASSERT_TRUE(o->replace_with_file(src));
  EXPECT_FALSE(o->replace_with_file(missing));
  if (shm) {
    ASSERT_TRUE(test::write_file(shm->file("src"), "copied"));
    ASSERT_TRUE(o->replace_with_file(shm->file("src")));
  }
  // 3 bytes for "new" after the local replacement, or 6 for "copied" after the cross-device one.
  EXPECT_EQ(shm ? 6u : 3u, o->size());
  o->start_tx(0)->commit();  // leaves the object open (reload)
  EXPECT_NE(-1, o->fd());
  o->start_tx(FileBackedObject::INIT_BLANK)->abort();
  // A read outside an OpenScope closes the descriptor the commit left open, so the next commit
  // starts from a closed object.
  read_at(o.get(), 0, 1);  // closes it again
  o->start_tx(0)->commit();
  o.reset();  // destroyed while open
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LT(before[i], occurrences(lines[i])) << lines[i];
  }
}

// ------------------------------------------------------------ transactions

TEST_F(FileBackedObjectTest, TxCommitSwapsInTheNewContents) {
  FileBackedObject o(make("obj", "old data"), 0);
  FileBackedObject::TxHandle tx = o.start_tx(0);
  const std::string txp = o.filename() + ".tx";
  // Without INIT_BLANK the transaction file starts as a copy of the object; the object itself
  // stays unchanged until commit.
  EXPECT_EQ("old data", contents(txp));  // starts as an exact copy
  tx->object()->truncate(0);
  tx->object()->write_bytes(0, U("new"), 3);
  EXPECT_EQ("old data", read_at(&o, 0, 100));
  tx->commit();
  // After commit the handle holds no object, and further commit and abort calls leave the
  // committed contents alone.
  EXPECT_EQ(nullptr, tx->object());
  EXPECT_EQ("new", read_at(&o, 0, 100));
  EXPECT_NE(0, access(txp.c_str(), F_OK));
  tx->commit();  // nothing more
  tx->abort();   // ignored once committed
  EXPECT_EQ("new", contents(o.filename()));
}

TEST_F(FileBackedObjectTest, TxAbortRemovesTheTxFileAndCommitAfterwardsDoesNothing) {
  FileBackedObject o(make("obj", "old data"), 0);
  FileBackedObject::TxHandle tx = o.start_tx(0);
  tx->object()->write_bytes(0, U("NEW"), 3);
  // Abort removes the transaction file, and the later commit and the handle's destruction both
  // leave the object as it was.
  tx->abort();
  EXPECT_NE(0, access((o.filename() + ".tx").c_str(), F_OK));
  tx->commit();
  tx.reset();
  EXPECT_EQ("old data", contents(o.filename()));
}

TEST_F(FileBackedObjectTest, DestroyedTxHandleCommits) {
  FileBackedObject o(make("obj", "old"), 0);
  {
    // INIT_BLANK starts the transaction from an empty file; leaving the scope destroys the handle,
    // which commits.
    FileBackedObject::TxHandle tx = o.start_tx(FileBackedObject::INIT_BLANK);
    EXPECT_EQ("", contents(o.filename() + ".tx"));
    Rec r;
    r.count = 42;
    r.name = "tx";
    ASSERT_EQ(0, tx->object()->serialize(&r, 0));
  }
  Rec r;
  ASSERT_EQ(0, o.unserialize(&r));
  EXPECT_EQ(42u, r.count);
  EXPECT_EQ("tx", r.name);
}

// A ".tx" file left by a run that died never leaks into a new transaction.
TEST_F(FileBackedObjectTest, StaleTxFileIsDiscarded) {
  FileBackedObject o(make("obj", "object"), 0);
  // A transaction file that no process holds is discarded by the next start_tx, whether it starts
  // blank or from a copy.
  make("obj.tx", "stale half-written transaction");
  {
    FileBackedObject::TxHandle tx = o.start_tx(FileBackedObject::INIT_BLANK);
    EXPECT_EQ(0u, tx->object()->size());
    tx->object()->append_bytes(U("blank"), 5);
  }
  EXPECT_EQ("blank", contents(o.filename()));
  make("obj.tx", "stale again");
  {
    FileBackedObject::TxHandle tx = o.start_tx(0);
    EXPECT_EQ("blank", contents(o.filename() + ".tx"));
    tx->abort();
  }
  EXPECT_EQ("blank", contents(o.filename()));
}

// Two handles on one path: while the first transaction lives, the second
// start_tx fails and leaves it alone; once it is over, a new one starts.
TEST_F(FileBackedObjectTest, SecondTransactionOnAPathFailsWhileTheFirstLives) {
  const std::string path = make("obj", "old");
  FileBackedObject first(path, 0), second(path, 0);
  FileBackedObject::TxHandle tx1 = first.start_tx(FileBackedObject::INIT_BLANK);
  ASSERT_TRUE(tx1);
  tx1->object()->append_bytes(U("first"), 5);
  // While tx1 lives, start_tx on a second object for the same path returns an empty handle and
  // sets errno to EBUSY, with or without INIT_BLANK, and tx1's file is left as it was.
  for (int flags : {0, static_cast<int>(FileBackedObject::INIT_BLANK)}) {
    errno = 0;
    FileBackedObject::TxHandle tx2 = second.start_tx(flags);
    EXPECT_FALSE(tx2) << "flags " << flags;
    EXPECT_EQ(EBUSY, errno);
  }
  EXPECT_EQ("first", contents(path + ".tx"));
  tx1->commit();
  EXPECT_EQ("first", contents(path));
  // After the commit the path is free again, and the new transaction starts as a copy of the
  // committed "first".
  FileBackedObject::TxHandle tx3 = second.start_tx(0);
  ASSERT_TRUE(tx3);
  EXPECT_EQ("first", contents(path + ".tx"));
  tx3->abort();
  // Aborting releases the file as well.
  EXPECT_TRUE(first.start_tx(0));
}

TEST_F(FileBackedObjectTest, CommitUnderAnOpenScopeKeepsTheOldFileUntilItEnds) {
  FileBackedObject o(make("obj", "old"), 0);
  {
    FileBackedObject::OpenScope scope(&o);
    // While the scope holds the old descriptor, reads still see the old file after the commit; the
    // new contents appear once the scope ends and the next read reopens the path.
    FileBackedObject::TxHandle tx = o.start_tx(FileBackedObject::INIT_BLANK);
    tx->object()->append_bytes(U("new"), 3);
    tx->commit();
    EXPECT_EQ("old", read_at(&o, 0, 10));
  }
  EXPECT_EQ("new", read_at(&o, 0, 10));
}

// The object's lock serialises operations from several threads: appends
// from two threads, with reads in between, lose nothing and never tear.
TEST_F(FileBackedObjectTest, TwoThreadsAppendingKeepEveryRecordWhole) {
  FileBackedObject o(make("f", ""), 0);
  // Two threads of 500 appends of 16 bytes each give 16000 bytes; every 16-byte record must
  // consist of one character only, so an interleaved write shows up as a mixed record.
  const int per_thread = 500;
  auto worker = [&o](char c) {
    std::string rec(16, c);
    for (int i = 0; i < per_thread; ++i) {
      o.append_bytes(U(rec.c_str()), rec.size());
      if (i % 50 == 0) {
        FileBackedObject::OpenScope scope(&o);
        read_at(&o, 0, 16);
      }
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  std::string all = contents(o.filename());
  ASSERT_EQ(2u * per_thread * 16, all.size());
  for (size_t i = 0; i < all.size(); i += 16) {
    EXPECT_EQ(std::string(16, all[i]), all.substr(i, 16)) << "record at " << i;
  }
  EXPECT_EQ(-1, o.fd());
}

// ------------------------------------------------------------ descriptors

TEST_F(FileBackedObjectTest, TenThousandIdleObjectsHoldNoDescriptor) {
  // Each of the 10000 objects is written through its handle and kept alive, yet the process's
  // descriptor count must stay as it was; every 997th object is read back as a sample.
  const int N = 10000;
  FileBackedObjectStore store(dir_.file("many"));
  size_t before = open_fd_count();
  std::vector<FileBackedObjectHandle> objs;
  objs.reserve(N);
  for (int i = 0; i < N; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(0, store.new_object(key));
    objs.push_back(store.get_handle(key, 0));
    std::string v = std::to_string(i);
    objs.back()->write_bytes(0, U(v.c_str()), v.size());
  }
  for (int i = 0; i < N; i += 997) {
    EXPECT_EQ(std::to_string(i), read_at(objs[i].get(), 0, 10));
  }
  EXPECT_EQ(before, open_fd_count());
  for (const FileBackedObjectHandle& h : objs) ASSERT_EQ(-1, h->fd());
}

}  // namespace
}  // namespace nubix
