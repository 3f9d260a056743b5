// What a store looks like after a long run: its log files and disk use stay
// bounded by the live data, and a restart after a kill takes bounded time.
// Sizes are shrunk (smaller log files, fewer puts) so each case runs in
// seconds; the bench runs the full sizes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "nubix/storage/BerkeleyDBStore.h"
#include "nubix/storage/DurableStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/storage/ChildProcess.h"
#include "tests/storage/TmpfsDir.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::open_store;
using test::store_config;
using test::TempDir;
using test::TestValue;
using test::TmpfsDir;

const size_t VALUE_SIZE = 4096;

struct NumKey : public SerializableObject {
  u_int64_t n = 0;
  NumKey() {}
  explicit NumKey(u_int64_t v) : n(v) {}
  void serialize(SerializeAction* a) override { a->process("n", &n); }
};

// Files in dir whose name starts with prefix, and the bytes the whole
// directory holds on disk (allocated blocks).
struct DirUse {
  int files_with_prefix = 0;
  off_t disk_bytes = 0;
};

DirUse dir_use(const std::string& dir, const std::string& prefix) {
  DirUse u;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return u;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (name.compare(0, prefix.size(), prefix) == 0) ++u.files_with_prefix;
    if (S_ISDIR(st.st_mode)) {
      u.disk_bytes += dir_use(path, "").disk_bytes;
    }
    u.disk_bytes += static_cast<off_t>(st.st_blocks) * 512;
  }
  closedir(d);
  return u;
}

StorageConfig uptime_config(const std::string& type, const std::string& dbdir) {
  StorageConfig c = store_config(type, dbdir, false);
  c.create_if_missing_ = true;
  c.max_nondurable_transactions_ = 100;
  c.db_log_file_size_ = 1 << 20;
  c.db_checkpoint_kbytes_ = 256;
  return c;
}

// Puts n values of VALUE_SIZE bytes under keys first, first + 1, ...; each
// in a transaction; with window > 0, each put also deletes the entry put
// window puts before. true when every step succeeded.
bool run_puts(DurableStore* store, StaticTypedDurableTable* t, u_int64_t first, u_int64_t n,
              u_int64_t window) {
  TestValue v(0, std::string(VALUE_SIZE, 'v'));
  for (u_int64_t i = first; i < first + n; ++i) {
    v.n = static_cast<u_int32_t>(i);
    if (store->begin_transaction(nullptr) != DS_OK) return false;
    if (t->put(NumKey(i), &v, DS_CREATE) != DS_OK) return false;
    if (window != 0 && i >= window && t->del(NumKey(i - window)) != DS_OK) return false;
    if (store->end_transaction() != DS_OK) return false;
  }
  return true;
}

// Many puts, then a kill: few log files are left, and the next open
// (recovery included) is quick. On a tmpfs for speed: the bench times the
// restart on a disk.
TEST(StoreUptimeTest, BerkeleyDBLogFilesStayFewAndRecoveryAfterAKillIsQuick) {
  TmpfsDir dir(128 << 20);
  if (!dir.ok()) GTEST_SKIP() << "NOT RUN: " << dir.why();
  const std::string dbdir = dir.file("db");
  const u_int64_t PUTS = 10000;
  {
    std::unique_ptr<DurableStore> kept;
    std::unique_ptr<StaticTypedDurableTable> table;
    test::PausedChild writer([&] {
      kept = open_store(uptime_config("berkeleydb", dbdir));
      StaticTypedDurableTable* t = nullptr;
      if (kept == nullptr || kept->get_table(&t, "t", DS_CREATE, nullptr) != DS_OK) return false;
      table.reset(t);
      return run_puts(kept.get(), t, 0, PUTS, 0);
    });
    ASSERT_TRUE(writer.ok());
    writer.kill();
  }

  // About 42 MB of log were written, in files of 1 MB.
  DirUse u = dir_use(dbdir, "log.");
  EXPECT_LE(u.files_with_prefix, 3);

  auto start = std::chrono::steady_clock::now();
  bool clean = true;
  auto store = open_store(uptime_config("berkeleydb", dbdir), &clean);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* raw = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&raw, "t", 0, nullptr));
  std::unique_ptr<StaticTypedDurableTable> t(raw);
  EXPECT_EQ(PUTS, t->size());
  EXPECT_LT(secs, 2.0) << "reopening after the kill";
}

class StoreWindowTest : public ::testing::TestWithParam<const char*> {};

// Entries put and deleted 1,000 puts later: the directory holds at most
// twice the live data plus the store's fixed overhead (for the Berkeley DB
// store three log files, 1 MiB of region files and the full-disk reserve;
// for the file store 256 KiB of directory blocks). On a tmpfs, where syncs
// cost nothing; it counts pages as a disk counts blocks.
TEST_P(StoreWindowTest, RollingWindowDiskUseFollowsTheLiveData) {
  TmpfsDir dir(64 << 20);
  if (!dir.ok()) GTEST_SKIP() << "NOT RUN: " << dir.why();
  const std::string dbdir = dir.file("db");
  const u_int64_t WINDOW = 1000, PUTS = 8000;
  StorageConfig c = uptime_config(GetParam(), dbdir);
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* raw = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&raw, "t", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> t(raw);
  ASSERT_TRUE(run_puts(store.get(), t.get(), 0, PUTS, WINDOW));
  ASSERT_EQ(WINDOW, t->size());

  const off_t live = static_cast<off_t>(WINDOW * VALUE_SIZE);
  const off_t overhead =
      std::string(GetParam()) == "berkeleydb"
          ? 3 * c.db_log_file_size_ + (1 << 20) + BerkeleyDBStore::RESERVE_BYTES
          : 256 << 10;
  DirUse u = dir_use(dbdir, "");
  EXPECT_LE(u.disk_bytes, 2 * live + overhead)
      << "live " << live << " bytes; the directory holds " << u.disk_bytes;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreWindowTest, ::testing::Values("filesysdb", "berkeleydb"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
}  // namespace nubix
