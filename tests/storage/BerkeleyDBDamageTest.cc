// A Berkeley DB store with damaged pages or a panicked environment says so
// instead of carrying on half-broken: a damaged store that claims a clean
// shutdown is not opened, and after a panic every call is DS_ERR with one
// log line telling the operator what to run.
#include <gtest/gtest.h>

#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "nubix/storage/DurableStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;
using test::open_store;
using test::store_config;
using test::TempDir;
using test::TestKey;
using test::TestValue;

const int ENTRIES = 157;

class BerkeleyDBDamageTest : public ::testing::Test {
 protected:
  StorageConfig config(bool init) {
    StorageConfig c = store_config("berkeleydb", dbdir_, init);
    c.leave_clean_file_ = true;
    return c;
  }

  // A store of ENTRIES entries, closed in order (the marker is there).
  void make_store() {
    auto store = open_store(config(true));
    ASSERT_TRUE(store != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store->get_table(&t, "t", DS_CREATE, nullptr));
    for (int i = 0; i < ENTRIES; ++i) {
      TestValue v(i, std::string(200, 'a' + i % 26));
      ASSERT_EQ(DS_OK, t->put(TestKey("key" + std::to_string(i)), &v, DS_CREATE));
    }
    delete t;
  }

  // Flips 40 bytes in the middle of the table file.
  void damage() {
    std::string path = dbdir_ + "/t.db";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    off_t at = st.st_size / 2 + 100;
    unsigned char b[40];
    ASSERT_EQ(40, pread(fd, b, sizeof(b), at));
    for (unsigned char& c : b) c = static_cast<unsigned char>(~c);
    ASSERT_EQ(40, pwrite(fd, b, sizeof(b), at));
    close(fd);
  }

  TempDir dir_;
  std::string dbdir_ = dir_.file("db");
};

TEST_F(BerkeleyDBDamageTest, DamagedPagesBehindACleanMarkerAreNotOpened) {
  make_store();
  damage();
  LogWatch lw;
  DurableStore store("/test/durable");
  bool clean = true;
  EXPECT_EQ(DS_ERR, store.create_store(config(false), &clean));
  EXPECT_EQ(1, lw.count("table file t.db in " + dbdir_ + " does not verify")) << lw.since();
  EXPECT_TRUE(lw.contains("db_dump -r -h " + dbdir_ + " t.db"));
  EXPECT_FALSE(lw.contains("cleanly shut down"));
}

TEST_F(BerkeleyDBDamageTest, UndamagedStoreOpensAfterTheCheck) {
  make_store();
  bool clean = false;
  auto store = open_store(config(false), &clean);
  ASSERT_TRUE(store != nullptr);
  EXPECT_TRUE(clean);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&t, "t", 0, nullptr));
  EXPECT_EQ(static_cast<size_t>(ENTRIES), t->size());
  delete t;
}

// Without the marker (a crash) the store opens; reading the damaged page
// panics the environment. From then on every call is DS_ERR, listings
// included, and the operator is told once what to run.
TEST_F(BerkeleyDBDamageTest, AfterAPanicEveryCallFailsWithOneLine) {
  make_store();
  damage();
  ASSERT_EQ(0, unlink((dbdir_ + "/" + CLEAN_SHUTDOWN_MARKER).c_str()));
  LogWatch lw;
  auto store = open_store(config(false));
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* raw = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&raw, "t", 0, nullptr));
  std::unique_ptr<StaticTypedDurableTable> t(raw);

  int ok = 0, err = 0;
  for (int i = 0; i < ENTRIES; ++i) {
    TestValue v;
    int r = t->get(TestKey("key" + std::to_string(i)), &v);
    if (r == DS_OK) ++ok;
    if (r == DS_ERR) ++err;
  }
  ASSERT_GT(err, 0) << "no read touched the damaged page";
  const std::string line = "Berkeley DB environment in " + dbdir_ + " has failed";
  EXPECT_EQ(1, lw.count(line)) << lw.since();
  EXPECT_TRUE(lw.contains("db_recover -h " + dbdir_));

  TestValue v(1, "x");
  TestValue got;
  EXPECT_EQ(DS_ERR, t->get(TestKey("key0"), &got));
  EXPECT_EQ(DS_ERR, t->put(TestKey("new"), &v, DS_CREATE));
  EXPECT_EQ(DS_ERR, t->del(TestKey("key1")));
  std::unique_ptr<DurableIterator> it(t->itr());
  EXPECT_TRUE(it == nullptr || it->next() == DS_ERR) << "a listing must not end as if complete";
  EXPECT_EQ(DS_ERR, store->begin_transaction(nullptr));
  StringVector names;
  EXPECT_EQ(DS_ERR, store->get_table_names(&names));
  EXPECT_EQ(1, lw.count(line));
}

// A panic that comes from Berkeley DB itself while the store is in use.
TEST_F(BerkeleyDBDamageTest, PanicWhileRunningStopsEveryCall) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* raw = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&raw, "t", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> t(raw);
  TestValue v(1, "x");
  ASSERT_EQ(DS_OK, t->put(TestKey("a"), &v, DS_CREATE));

  LogWatch lw;
  DB_ENV* env = static_cast<DB_ENV*>(store->impl()->get_underlying());
  env->set_flags(env, DB_PANIC_ENVIRONMENT, 1);
  EXPECT_EQ(DS_ERR, t->put(TestKey("b"), &v, DS_CREATE));
  EXPECT_EQ(DS_ERR, t->get(TestKey("a"), &v));
  EXPECT_EQ(DS_ERR, store->begin_transaction(nullptr));
  EXPECT_EQ(1, lw.count("Berkeley DB environment in " + dbdir_ + " has failed")) << lw.since();
}

}  // namespace
}  // namespace nubix
