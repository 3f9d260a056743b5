// The disk stores on a full disk (a small tmpfs): a put that fails leaves
// nothing readable, a delete that undoes a put still works right after the
// disk filled up, a delete that fails leaves the entry whole, and the store
// works again once there is room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nubix/storage/DurableStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/storage/TmpfsDir.h"

namespace nubix {
namespace {

using test::open_store;
using test::store_config;
using test::TestKey;
using test::TestValue;
using test::TmpfsDir;

// Takes every free byte of the file system that holds path; false when
// not even one byte could be written.
bool fill_disk(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  size_t chunk = block.size();
  off_t total = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), chunk);
    if (n > 0) {
      total += n;
      continue;
    }
    if (chunk == 1) break;
    chunk = 1;
  }
  close(fd);
  return total > 0 || chunk == 1;
}

class StoreFullDiskTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!disk_.ok()) GTEST_SKIP() << "NOT RUN: " << disk_.why();
    StorageConfig c = store_config(GetParam(), disk_.file("db"), true);
    c.db_log_file_size_ = 1 << 20;
    c.db_checkpoint_kbytes_ = 256;
    store_ = open_store(c);
    ASSERT_TRUE(store_ != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store_->get_table(&t, "t", DS_CREATE, nullptr));
    table_.reset(t);
  }

  int put(const std::string& key, size_t size) {
    TestValue v(7, std::string(size, 'x'));
    return table_->put(TestKey(key), &v, DS_CREATE);
  }
  // DS_OK with the whole value of the given size, else the result.
  int check(const std::string& key, size_t size) {
    TestValue v;
    int r = table_->get(TestKey(key), &v);
    if (r != DS_OK) return r;
    return v.n == 7 && v.s == std::string(size, 'x') ? DS_OK : DS_ERR;
  }

  TmpfsDir disk_{12 << 20};
  std::unique_ptr<DurableStore> store_;
  std::unique_ptr<StaticTypedDurableTable> table_;
};

TEST_P(StoreFullDiskTest, FailedPutLeavesNothingAndTheUndoingDeleteWorks) {
  const size_t SIZE = 64 << 10;
  ASSERT_EQ(DS_OK, put("keep", SIZE));
  int n = 0, r = DS_OK;
  for (; n < 1000 && (r = put("k" + std::to_string(n), SIZE)) == DS_OK; ++n) {
  }
  ASSERT_EQ(DS_ERR, r) << "the disk never filled up";
  ASSERT_GT(n, 0);
  const std::string failed = "k" + std::to_string(n);
  EXPECT_EQ(DS_NOTFOUND, check(failed, SIZE)) << "the failed put left something readable";

  // The disk is full to the last byte: the store must still take back
  // the last entry it accepted (the caller undoing it).
  ASSERT_TRUE(fill_disk(disk_.file("filler")));
  const std::string last = "k" + std::to_string(n - 1);
  EXPECT_EQ(DS_OK, table_->del(TestKey(last)));
  EXPECT_EQ(DS_NOTFOUND, check(last, SIZE));
  EXPECT_EQ(DS_OK, check("keep", SIZE));
  for (int i = 0; i < n - 1; ++i) ASSERT_EQ(DS_OK, check("k" + std::to_string(i), SIZE)) << i;

  // Room again: the store takes puts and deletes as before.
  ASSERT_EQ(0, unlink(disk_.file("filler").c_str()));
  for (int i = 0; i < n - 1; ++i) ASSERT_EQ(DS_OK, table_->del(TestKey("k" + std::to_string(i))));
  ASSERT_EQ(DS_OK, put(failed, SIZE));
  EXPECT_EQ(DS_OK, check(failed, SIZE));
}

// Deletes on a disk filled again before each: those that fail leave
// their entries whole (read back once there is room), the others are gone.
TEST_P(StoreFullDiskTest, FailedDeleteLeavesTheEntryWhole) {
  const size_t SIZE = 64 << 10;
  const int N = 8;
  for (int i = 0; i < N; ++i) ASSERT_EQ(DS_OK, put("k" + std::to_string(i), SIZE));
  std::vector<bool> deleted(N);
  int failed = 0;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(fill_disk(disk_.file("filler" + std::to_string(i))));
    int r = table_->del(TestKey("k" + std::to_string(i)));
    ASSERT_TRUE(r == DS_OK || r == DS_ERR) << r;
    deleted[i] = r == DS_OK;
    failed += r != DS_OK;
  }
  for (int i = 0; i < N; ++i) unlink(disk_.file("filler" + std::to_string(i)).c_str());
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(deleted[i] ? DS_NOTFOUND : DS_OK, check("k" + std::to_string(i), SIZE)) << i;
  }
  // The first delete on the full disk works (the undo of a put).
  EXPECT_TRUE(deleted[0]);
  RecordProperty("failed_deletes", failed);
  EXPECT_EQ(DS_OK, put("again", SIZE));
  EXPECT_EQ(DS_OK, check("again", SIZE));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFullDiskTest, ::testing::Values("filesysdb", "berkeleydb"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
}  // namespace nubix
