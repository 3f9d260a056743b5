// Crash test: a child process commits file-level transactions in a loop and
// is killed with SIGKILL at random moments. After every kill the object must
// hold exactly one complete committed version, never older than the last
// version the child reported committed.
//
// NUBIX_CRASH_KILLS sets the number of kills (default 200); NUBIX_CRASH_SEED
// replays the random kill times of a run (each run prints its seed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/FileBackedObject.h"
#include "tests/support/CrashChild.h"
#include "tests/support/CrashVersion.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;

using Version = test::CrashVersion<2000, 120000>;

// The child: read the current version, write the next one in a
// transaction (blank or copied, in turn), commit, report it on the pipe.
[[noreturn]] void committer(const std::string& path, int report_fd) {
  Log::instance()->set_default_threshold(LOG_WARN);
  FileBackedObject obj(path, 0);
  for (;;) {
    Version cur;
    if (obj.unserialize(&cur) != 0 || !cur.consistent()) _exit(3);
    Version next;
    next.make(cur.seq + 1);
    const bool blank = (next.seq % 2) == 0;
    FileBackedObject::TxHandle tx = obj.start_tx(blank ? FileBackedObject::INIT_BLANK : 0);
    if (!blank) tx->object()->truncate(0);
    if (tx->object()->serialize(&next, 0) != 0) _exit(4);
    tx->commit();
    test::crash_report(report_fd, next.seq);
  }
}

// Runs body in a child process that reports "ready" on a pipe and then
// waits for the test to say what to do: 'k' to be killed, 'c' to commit.
struct TxChild {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;

  // The child starts a transaction on path writing text into it.
  bool start(const std::string& path, const std::string& text) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      FileBackedObject obj(path, 0);
      FileBackedObject::TxHandle tx = obj.start_tx(FileBackedObject::INIT_BLANK);
      if (!tx) _exit(2);
      tx->object()->append_bytes(reinterpret_cast<const u_char*>(text.data()), text.size());
      char c = 'r';
      if (write(up[1], &c, 1) != 1) _exit(3);
      if (read(down[0], &c, 1) != 1) _exit(4);
      tx->commit();
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_child = down[1];
    from_child = up[0];
    char c;
    return read(from_child, &c, 1) == 1 && c == 'r';
  }
  int finish(bool kill_it) {
    if (kill_it) {
      kill(pid, SIGKILL);
    } else {
      char c = 'c';
      if (write(to_child, &c, 1) != 1) return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(to_child);
    close(from_child);
    return status;
  }
};

std::string file_text(const std::string& path) {
  std::string s;
  test::read_file(path, &s);
  return s;
}

// A transaction of another, live process is left alone; one whose process
// was killed is stale, and the next transaction discards it.
class FileBackedObjectTxProcessTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::write_file(path_, "old")); }
  TempDir dir_;
  const std::string path_ = dir_.file("obj");
  TxChild child_;
};

TEST_F(FileBackedObjectTxProcessTest, LiveTransactionOfAnotherProcessIsLeftAlone) {
  const std::string& path = path_;
  TxChild& child = child_;
  ASSERT_TRUE(child.start(path, "child's"));
  FileBackedObject obj(path, 0);
  errno = 0;
  EXPECT_FALSE(obj.start_tx(FileBackedObject::INIT_BLANK));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ("child's", file_text(path + ".tx"));
  int status = child.finish(false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("child's", file_text(path));
}

TEST_F(FileBackedObjectTxProcessTest, TransactionOfAKilledProcessIsStale) {
  const std::string& path = path_;
  TxChild& child = child_;
  ASSERT_TRUE(child.start(path, "half-written"));
  int status = child.finish(true);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ("half-written", file_text(path + ".tx"));
  FileBackedObject obj(path, 0);
  FileBackedObject::TxHandle tx = obj.start_tx(0);
  ASSERT_TRUE(tx);
  EXPECT_EQ("old", file_text(path + ".tx"));  // a fresh copy, not the stale file
  tx->object()->append_bytes(reinterpret_cast<const u_char*>("+new"), 4);
  tx->commit();
  EXPECT_EQ("old+new", file_text(path));
}

int kills_wanted() { return test::env_count("NUBIX_CRASH_KILLS", 200); }

TEST(FileBackedObjectCrashTest, KilledCommitterLeavesOneCompleteVersion) {
  TempDir dir;
  const std::string path = dir.file("obj");
  ASSERT_TRUE(test::write_file(path, ""));
  {
    FileBackedObject obj(path, 0);
    Version v0;
    v0.make(0);
    ASSERT_EQ(0, obj.serialize(&v0, 0));
  }

  std::mt19937 rng = test::crash_rng();
  std::uniform_int_distribution<int> delay_us(0, 25000);
  const int kills = kills_wanted();
  u_int32_t last_seen = 0;
  int tx_left_behind = 0, progressed = 0;

  for (int k = 0; k < kills; ++k) {
    test::CrashChild child;
    ASSERT_TRUE(child.fork([&](int fd) { committer(path, fd); }));
    int status = child.kill_after(delay_us(rng));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill " << k << ": child ended by itself, status " << status
        << " (exit 3 = the child found a damaged object)";
    // The child started from last_seen; what it reported is committed.
    const u_int32_t last_reported = child.reports().empty() ? last_seen : child.reports().back();

    if (access((path + ".tx").c_str(), F_OK) == 0) ++tx_left_behind;
    FileBackedObject obj(path, 0);
    Version v;
    ASSERT_EQ(0, obj.unserialize(&v)) << "kill " << k;
    ASSERT_TRUE(v.consistent()) << "kill " << k << ": version " << v.seq << " damaged";
    ASSERT_EQ(v.stored_size(), obj.size()) << "kill " << k << ": trailing bytes";
    // Never older than what was reported committed, never more than the one
    // commit that may have been cut off before its report.
    ASSERT_GE(v.seq, last_reported) << "kill " << k;
    ASSERT_LE(v.seq, last_reported + 1) << "kill " << k;
    if (v.seq > last_seen) ++progressed;
    last_seen = v.seq;
  }
  printf("%d kills: %u versions committed, %d kills advanced the object, "
         "%d left a .tx file behind\n",
         kills, last_seen, progressed, tx_left_behind);
  RecordProperty("kills", kills);
  RecordProperty("versions", static_cast<int>(last_seen));
  RecordProperty("tx_left_behind", tx_left_behind);
  EXPECT_GT(last_seen, 0u);
}

}  // namespace
}  // namespace nubix
