// The group-commit log: shared syncs, per-record results, cancelled
// records, resets, replay of a torn tail, one process per file, and no
// acknowledged record lost when the writer is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nubix/storage/CheckedLog.h"
#include "nubix/storage/GroupCommitLog.h"
#include "tests/storage/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;

// Counts syncs and fails the ones asked for.
class TestLog : public GroupCommitLog {
 public:
  // Counts every sync_records call; it is atomic because commits arrive from several threads.
  std::atomic<int> syncs{0};
  // Number of upcoming syncs that should fail with EIO.
  std::atomic<int> fail_syncs{0};

 protected:
  // Counts the call, then either uses up one pending failure (errno set to EIO, -1 returned) or
  // runs the real sync.
  int sync_records() override {
    ++syncs;
    if (fail_syncs > 0) {
      --fail_syncs;
      errno = EIO;
      return -1;
    }
    return GroupCommitLog::sync_records();
  }
};

// Opens a fresh log on path and collects, in order, every record that replay passes to the
// callback; an open or replay failure is marked as a test failure, but the records seen so far are
// still returned.
std::vector<std::string> replay_all(const std::string& path, GroupCommitLog::ReplayResult* res) {
  GroupCommitLog log;
  std::vector<std::string> out;
  EXPECT_EQ(0, log.open(path));
  EXPECT_EQ(0, log.replay([&](const char* d, size_t n, off_t) {
    out.emplace_back(d, n);
    return 0;
  }, res));
  return out;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(GroupCommitLogTest, ThreadsShareSyncsAndEveryCommittedRecordReplays) {
  TempDir dir;
  const std::string path = dir.file("log");
  // 8 threads times 150 commits gives 1200 records.
  const int THREADS = 8, EACH = 150;
  {
    TestLog log;
    ASSERT_EQ(0, log.open(path));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < EACH; ++i) {
          std::string rec = std::to_string(t) + ":" + std::to_string(i);
          GroupCommitLog::Ticket tk;
          // The text "t:i" is unique for each thread and index, so a lost or repeated record shows
          // up in the set checks below.
          if (log.commit(rec.data(), static_cast<u_int32_t>(rec.size()), &tk) != 0) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    // Fewer than 1200 syncs for 1200 commits means at least one sync covered records from more
    // than one commit.
    EXPECT_LT(log.syncs.load(), THREADS * EACH) << "no sync was shared";
    // Once every commit has returned, the log's size must equal the file's length on disk.
    EXPECT_EQ(log.size(), file_size(path));
  }
  GroupCommitLog::ReplayResult res;
  std::vector<std::string> got = replay_all(path, &res);
  std::set<std::string> uniq(got.begin(), got.end());
  EXPECT_EQ(static_cast<size_t>(THREADS * EACH), uniq.size());
  // With equal sizes, no record replays twice.
  EXPECT_EQ(got.size(), uniq.size());
  EXPECT_FALSE(res.damaged);
  // Each thread's records appear in the order it committed them.
  std::map<std::string, int> last;
  // Splits each record at ':' and requires each thread's index to rise strictly from one of its
  // records to the next.
  for (const std::string& r : got) {
    std::string t = r.substr(0, r.find(':'));
    int i = std::stoi(r.substr(r.find(':') + 1));
    auto it = last.find(t);
    if (it != last.end()) {
      EXPECT_LT(it->second, i) << r;
    }
    last[t] = i;
  }
}

TEST(GroupCommitLogTest, FailedSyncFailsItsRecordAndRefusesAppendsUntilReset) {
  TempDir dir;
  const std::string path = dir.file("log");
  TestLog log;
  ASSERT_EQ(0, log.open(path));
  GroupCommitLog::Ticket good, bad, t;
  ASSERT_EQ(0, log.commit("kept", 4, &good));

  // Only the next sync fails, so the commit of "lost" is the one that gets EIO.
  log.fail_syncs = 1;
  errno = 0;
  EXPECT_EQ(-1, log.commit("lost", 4, &bad));
  EXPECT_EQ(EIO, errno);
  // Nothing since the failed sync can be trusted: appends are refused.
  errno = 0;
  EXPECT_EQ(-1, log.append("next", 4, &t));
  EXPECT_EQ(EIO, errno);

  // A checkpoint that fails keeps the log and the refusal.
  EXPECT_EQ(-1, log.reset([] { return -1; }));
  EXPECT_EQ(-1, log.append("next", 4, &t));
  int checkpoints = 0;
  // The comma operator counts the checkpoint and then returns 0.
  ASSERT_EQ(0, log.reset([&] { return ++checkpoints, 0; }));
  EXPECT_EQ(1, checkpoints);
  // After a successful reset the file is empty.
  EXPECT_EQ(0, file_size(path));
  ASSERT_EQ(0, log.commit("after", 5, &t));
  // The cancel of a record from before the reset touches nothing now.
  EXPECT_EQ(0, log.cancel(bad));
  log.close();

  GroupCommitLog::ReplayResult res;
  EXPECT_EQ(std::vector<std::string>{"after"}, replay_all(path, &res));
  // ignored stays 0 because the cancel after the reset marked no record; the next test shows a
  // real cancel counted there.
  EXPECT_EQ(0u, res.ignored);
}

TEST(GroupCommitLogTest, CancelledRecordIsSkippedOnReplay) {
  TempDir dir;
  const std::string path = dir.file("log");
  {
    GroupCommitLog log;
    ASSERT_EQ(0, log.open(path));
    GroupCommitLog::Ticket a, b, c;
    ASSERT_EQ(0, log.commit("a", 1, &a));
    ASSERT_EQ(0, log.commit("b", 1, &b));
    ASSERT_EQ(0, log.commit("c", 1, &c));
    ASSERT_EQ(0, log.cancel(b));
  }
  GroupCommitLog::ReplayResult res;
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), replay_all(path, &res));
  // records counts only those handed to the callback, and the cancelled "b" goes to ignored.
  EXPECT_EQ(2u, res.records);
  EXPECT_EQ(1u, res.ignored);
}

TEST(GroupCommitLogTest, ReplayCutsATornTailSoLaterRecordsReplay) {
  TempDir dir;
  const std::string path = dir.file("log");
  // On disk each record is a header plus its payload, so "one" and "two" end at exactly 2 * REC.
  const size_t REC = CheckedLogFormat::HEADER_SIZE + 3;
  {
    GroupCommitLog log;
    ASSERT_EQ(0, log.open(path));
    GroupCommitLog::Ticket t;
    ASSERT_EQ(0, log.commit("one", 3, &t));
    ASSERT_EQ(0, log.commit("two", 3, &t));
  }
  // The writer died inside its third record.
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(2 * REC)));
  {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "*\1\2\3\4", 5));
    close(fd);
  }
  {
    GroupCommitLog log;
    ASSERT_EQ(0, log.open(path));
    GroupCommitLog::ReplayResult res;
    std::vector<std::string> got;
    ASSERT_EQ(0, log.replay([&](const char* d, size_t n, off_t) {
      got.emplace_back(d, n);
      return 0;
    }, &res));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), got);
    EXPECT_TRUE(res.damaged);
    // The damage is reported at the start of the torn tail, its 5 bytes are dropped, and the file
    // is truncated to 2 * REC, so "three" follows "two" directly.
    EXPECT_EQ(static_cast<off_t>(2 * REC), res.damaged_at);
    EXPECT_EQ(5, res.dropped_bytes);
    EXPECT_EQ(static_cast<off_t>(2 * REC), file_size(path));
    GroupCommitLog::Ticket t;
    ASSERT_EQ(0, log.commit("three", 5, &t));
  }
  GroupCommitLog::ReplayResult res;
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), replay_all(path, &res));
  EXPECT_FALSE(res.damaged);
}

TEST(GroupCommitLogTest, ReplayStopsWhereTheCallerFails) {
  TempDir dir;
  const std::string path = dir.file("log");
  {
    GroupCommitLog log;
    ASSERT_EQ(0, log.open(path));
    GroupCommitLog::Ticket t;
    for (const char* r : {"a", "b", "c"}) ASSERT_EQ(0, log.commit(r, 1, &t));
  }
  GroupCommitLog log;
  ASSERT_EQ(0, log.open(path));
  GroupCommitLog::ReplayResult res;
  int seen = 0;
  // The callback fails on its second call: replay returns -1, and "c" is never delivered, so seen
  // stays 2.
  EXPECT_EQ(-1, log.replay([&](const char*, size_t, off_t) { return ++seen == 2 ? -1 : 0; }, &res));
  EXPECT_EQ(2, seen);
}

TEST(GroupCommitLogTest, FailedAppendCutsItsPartialRecord) {
  TempDir dir;
  const std::string path = dir.file("log");
  const off_t REC = static_cast<off_t>(CheckedLogFormat::HEADER_SIZE + 100);
  std::string data(100, 'x');
  // The file size limit makes the second record's write stop short; the
  // limit is set in a child so it cannot touch the test process.
  int rc = test::run_in_child([&] {
    // Ignoring SIGXFSZ makes a write past the file size limit fail with EFBIG instead of killing
    // the child.
    signal(SIGXFSZ, SIG_IGN);
    GroupCommitLog log;
    if (log.open(path) != 0) return 10;
    GroupCommitLog::Ticket t;
    if (log.commit(data.data(), 100, &t) != 0) return 11;
    // A limit of REC + 50 leaves the first record whole and lets only 50 bytes of the second one
    // be written.
    struct rlimit rl = {static_cast<rlim_t>(REC + 50), static_cast<rlim_t>(REC + 50)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 12;
    if (log.commit(data.data(), 100, &t) != -1 || errno != EFBIG) return 13;
    // Exit code 0 only if the log's size fell back to REC, so the partial second record was cut.
    return log.size() == REC ? 0 : 14;
  });
  ASSERT_EQ(0, rc);
  EXPECT_EQ(REC, file_size(path));
  GroupCommitLog::ReplayResult res;
  EXPECT_EQ(1u, replay_all(path, &res).size());
  EXPECT_FALSE(res.damaged);
}

TEST(GroupCommitLogTest, SecondOpenerOfALiveLogIsRefused) {
  TempDir dir;
  const std::string path = dir.file("log");
  GroupCommitLog log;
  ASSERT_EQ(0, log.open(path));
  EXPECT_EQ(0, test::run_in_child([&] {
    GroupCommitLog other;
    // The child's open must be refused with EWOULDBLOCK while the parent holds the log open.
    return other.open(path) == -1 && errno == EWOULDBLOCK ? 0 : 1;
  }));
}

// A child commits numbered records from several threads and writes each
// number to a pipe once commit returned; the parent kills it at a random
// moment. Every number it was told of must replay.
TEST(GroupCommitLogCrashTest, KilledWriterLosesNoAcknowledgedRecord) {
  TempDir dir;
  const std::string path = dir.file("log");
  // Seeding from the clock makes the kill timing differ from run to run.
  std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::set<u_int32_t> acked;
  // Carries the next unused record number from one child to the next, so numbers never repeat
  // across rounds.
  u_int32_t next = 0;
  const int KILLS = 12, THREADS = 4;
  for (int k = 0; k < KILLS; ++k) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      GroupCommitLog log;
      GroupCommitLog::ReplayResult res;
      if (log.open(path) != 0) _exit(2);
      // Each child first replays, which cuts any torn tail left by the previous kill before it
      // appends.
      if (log.replay([](const char*, size_t, off_t) { return 0; }, &res) != 0) _exit(3);
      std::atomic<u_int32_t> seq{next};
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
          for (;;) {
            u_int32_t n = seq++;
            // Records are 64 to 263 bytes long (64 + n % 200); the first four bytes hold n, and
            // the rest is a letter picked by n.
            std::string rec(64 + n % 200, static_cast<char>('a' + n % 26));
            memcpy(&rec[0], &n, sizeof(n));
            GroupCommitLog::Ticket tk;
            if (log.commit(rec.data(), static_cast<u_int32_t>(rec.size()), &tk) != 0) _exit(4);
            // A number reaches the pipe only after its commit returned 0, so every number the
            // parent reads was acknowledged.
            if (write(fds[1], &n, sizeof(n)) != sizeof(n)) _exit(5);
          }
        });
      }
      for (auto& th : threads) th.join();
      _exit(0);
    }
    close(fds[1]);
    u_int32_t n;
    // Blocks until at least one acknowledgement arrives, so every round has a record to check.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(n)), read(fds[0], &n, sizeof(n)));
    acked.insert(n);
    struct timespec ts = {0, delay_us(rng) * 1000L};
    nanosleep(&ts, nullptr);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The threads loop forever, so a child that exits by itself means a commit or a pipe write
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    while (read(fds[0], &n, sizeof(n)) == sizeof(n)) acked.insert(n);
    close(fds[0]);

    GroupCommitLog::ReplayResult res;
    std::set<u_int32_t> found;
    for (const std::string& r : replay_all(path, &res)) {
      ASSERT_GE(r.size(), sizeof(u_int32_t));
      u_int32_t v;
      memcpy(&v, r.data(), sizeof(v));
      found.insert(v);
      // Moves next past the highest number found, including records that were committed but never
      // acknowledged.
      next = std::max(next, v + 1);
    }
    for (u_int32_t a : acked) ASSERT_TRUE(found.count(a)) << "acknowledged record " << a << " lost";
  }
  // Each round adds at least one distinct number, so more than KILLS means at least one round
  // acknowledged more than one record.
  EXPECT_GT(acked.size(), static_cast<size_t>(KILLS));
}

}  // namespace
}  // namespace nubix
