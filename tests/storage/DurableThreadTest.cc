// Two threads using one store, the caller serializing the calls with its
// own mutex: every store must then be free of data races (this test runs
// under ThreadSanitizer too) and lose nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nubix/storage/DurableStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#ifdef __SANITIZE_THREAD__
// Berkeley DB keeps its mutexes in its region and reuses their slots, so
// ThreadSanitizer sees orders between unrelated mutexes at one address
// inside the library. Data races are still reported, in Berkeley DB too.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdb-5.3.so\n"; }
#endif

namespace nubix {
namespace {

using test::TestKey;
using test::TestValue;

class DurableThreadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DurableThreadTest, TwoThreadsSerializedByTheCallerLoseNothing) {
  test::TempDir dir;
  auto store = test::open_store(test::store_config(GetParam(), dir.file("db"), true));
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* shared = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&shared, "shared", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> shared_owner(shared);

  std::mutex store_lock;  // the caller's serialization of store calls
  test::Gate start;
  const int ROUNDS = 30;
  int failures[2] = {0, 0};

  auto worker = [&](int id) {
    start.wait();
    StaticTypedDurableTable* own = nullptr;
    {
      std::lock_guard<std::mutex> g(store_lock);
      if (store->get_table(&own, "own" + std::to_string(id), DS_CREATE, nullptr) != DS_OK) {
        ++failures[id];
        return;
      }
    }
    std::unique_ptr<StaticTypedDurableTable> own_owner(own);
    for (int i = 0; i < ROUNDS; ++i) {
      std::lock_guard<std::mutex> g(store_lock);
      TestValue v(i, "thread" + std::to_string(id));
      TestKey key(std::to_string(id) + "/" + std::to_string(i));
      if (store->begin_transaction(nullptr) != DS_OK) ++failures[id];
      if (shared->put(key, &v, DS_CREATE | DS_EXCL) != DS_OK) ++failures[id];
      if (own->put(TestKey("counter"), &v, DS_CREATE) != DS_OK) ++failures[id];
      if (i % 3 == 0 && shared->del(key) != DS_OK) ++failures[id];
      if (store->end_transaction() != DS_OK) ++failures[id];
      TestValue got;
      if (own->get(TestKey("counter"), &got) != DS_OK || !(got == v)) ++failures[id];
    }
    // Closing a table is a call on the store too.
    std::lock_guard<std::mutex> g(store_lock);
    own_owner.reset();
  };
  std::thread a(worker, 0), b(worker, 1);
  start.open();
  a.join();
  b.join();
  EXPECT_EQ(0, failures[0]);
  EXPECT_EQ(0, failures[1]);
  EXPECT_EQ(static_cast<size_t>(2 * (ROUNDS - (ROUNDS + 2) / 3)), shared->size());
}

INSTANTIATE_TEST_SUITE_P(Stores, DurableThreadTest,
                         ::testing::Values("memorydb", "filesysdb", "berkeleydb"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

}  // namespace
}  // namespace nubix
