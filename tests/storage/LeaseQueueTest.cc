// The lease queue on a real server: each store below has a connection of
// its own, as separate processes would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nubix/storage/DurableStore.h"
#include "nubix/storage/LeaseQueue.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/PostgreSQLServer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::PostgreSQLServer;
using test::TempDir;

// One participant: a store connection and the queue on it.
struct Member {
  std::unique_ptr<DurableStore> store;
  LeaseQueue queue;

  template <typename Fn>
  int tx(Fn fn) {
    if (store->begin_transaction(nullptr) != DS_OK) return DS_ERR;
    int r = fn();
    store->make_transaction_durable();
    int e = store->end_transaction();
    return r != DS_ERR && e == DS_OK ? r : DS_ERR;
  }
  std::vector<u_int64_t> claim(const std::string& owner, int max, int lease_ms, int* wait = nullptr) {
    std::vector<u_int64_t> ids;
    int w = 0;
    EXPECT_EQ(DS_OK, tx([&] { return queue.claim(owner, max, lease_ms, 1000, &ids, &w); }));
    if (wait != nullptr) *wait = w;
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

class LeaseQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgreSQLServer::shared();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  std::unique_ptr<Member> member() {
    StorageConfig c("test", "postgresql", "", dir_.file("db"));
    c.init_ = true;
    server_->configure(&c);
    std::unique_ptr<Member> m(new Member);
    m->store = test::open_store(c);
    EXPECT_TRUE(m->store != nullptr);
    if (m->store == nullptr) return nullptr;
    EXPECT_EQ(DS_OK, m->queue.open(m->store.get(), c.schema_, "work"));
    return m;
  }

  void add(Member* m, u_int64_t from, u_int64_t to) {
    ASSERT_EQ(DS_OK, m->tx([&] {
      for (u_int64_t id = from; id <= to; ++id) {
        if (m->queue.add(id, false) != DS_OK) return DS_ERR;
      }
      return DS_OK;
    }));
  }

  PostgreSQLServer* server_ = nullptr;
  TempDir dir_;
};

std::vector<u_int64_t> range(u_int64_t from, u_int64_t to) {
  std::vector<u_int64_t> v;
  for (u_int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Claims exclude each other while the lease runs, are shown with their
// holder, are renewed by their holder only, and pass to another once run
// out.
TEST_F(LeaseQueueTest, ClaimsExcludeEachOtherUntilTheLeaseRunsOut) {
  auto a = member(), b = member();
  ASSERT_TRUE(a && b);
  add(a.get(), 1, 10);
  EXPECT_EQ(range(1, 4), a->claim("a", 4, 1500));
  EXPECT_EQ(range(5, 10), b->claim("b", 100, 60000));
  int wait = 0;
  EXPECT_TRUE(a->claim("a", 100, 1500, &wait).empty());
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 1000);

  std::vector<LeaseQueue::Claim> claims;
  ASSERT_EQ(DS_OK, b->tx([&] { return b->queue.claims(&claims); }));
  std::map<std::string, int> by;
  for (const auto& c : claims) ++by[c.owner];
  EXPECT_EQ((std::map<std::string, int>{{"a", 4}, {"b", 6}}), by);

  // Outcomes are b's to record only for its own claims.
  std::vector<u_int64_t> found, held;
  ASSERT_EQ(DS_OK, b->tx([&] { return b->queue.lock(range(1, 10), "b", &found, &held); }));
  EXPECT_EQ(range(5, 10), found);

  // b cannot renew a's claims; a renews two of its four.
  ASSERT_EQ(DS_OK, b->tx([&] { return b->queue.renew("b", range(1, 4), 60000); }));
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.renew("a", {1, 2}, 60000); }));
  usleep(1700 * 1000);
  EXPECT_EQ(range(3, 4), b->claim("b", 100, 60000));
  // Done with 5: it leaves; 6 comes due again in a moment, unclaimed.
  ASSERT_EQ(DS_OK, b->tx([&] { return b->queue.remove(5); }));
  ASSERT_EQ(DS_OK, b->tx([&] { return b->queue.reschedule(6, 300); }));
  EXPECT_TRUE(a->claim("a", 100, 60000).empty());
  usleep(400 * 1000);
  EXPECT_EQ(std::vector<u_int64_t>{6}, a->claim("a", 100, 60000));
  EXPECT_EQ(DS_NOTFOUND, a->tx([&] { return a->queue.remove(5); }));
}

// Held entries are never claimed; giving one back makes it due at once,
// make_due() brings rescheduled entries forward, lock() tells which exist
// and which are held.
TEST_F(LeaseQueueTest, HeldEntriesWaitAndMakeDueBringsTheRestForward) {
  auto a = member();
  ASSERT_TRUE(a);
  add(a.get(), 1, 3);
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.set_held(2, true); }));
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.reschedule(3, 3600 * 1000); }));
  EXPECT_EQ(DS_NOTFOUND, a->tx([&] { return a->queue.set_held(99, true); }));
  std::vector<u_int64_t> found, held;
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.lock({1, 2, 3, 99}, "a", &found, &held); }));
  EXPECT_EQ(range(1, 3), found);
  EXPECT_EQ(std::vector<u_int64_t>{2}, held);

  EXPECT_EQ(std::vector<u_int64_t>{1}, a->claim("a", 100, 60000));
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.make_due(); }));
  EXPECT_EQ(std::vector<u_int64_t>{3}, a->claim("a", 100, 60000));
  ASSERT_EQ(DS_OK, a->tx([&] { return a->queue.set_held(2, false); }));
  EXPECT_EQ(std::vector<u_int64_t>{2}, a->claim("a", 100, 60000));
}

// Claimers racing on one queue never take the same entry, and id blocks
// never overlap.
TEST_F(LeaseQueueTest, RacingClaimersTakeEachEntryOnce) {
  const int N = 4;
  std::vector<std::unique_ptr<Member>> ms;
  for (int i = 0; i < N; ++i) {
    ms.push_back(member());
    ASSERT_TRUE(ms.back());
  }
  add(ms[0].get(), 1, 2000);
  std::vector<std::vector<u_int64_t>> got(N), blocks(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        std::vector<u_int64_t> ids = ms[i]->claim("m" + std::to_string(i), 7, 60000);
        u_int64_t first = 0;
        ms[i]->tx([&] { return ms[i]->queue.next_ids(&first); });
        blocks[i].push_back(first);
        if (ids.empty()) return;
        got[i].insert(got[i].end(), ids.begin(), ids.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<u_int64_t> all;
  std::set<u_int64_t> starts;
  size_t nblocks = 0;
  for (int i = 0; i < N; ++i) {
    all.insert(all.end(), got[i].begin(), got[i].end());
    for (u_int64_t f : blocks[i]) {
      ASSERT_NE(0u, f);
      starts.insert(f);
      ++nblocks;
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(range(1, 2000), all);
  EXPECT_EQ(nblocks, starts.size());
  for (auto it = starts.begin(); std::next(it) != starts.end(); ++it) {
    EXPECT_GE(*std::next(it) - *it, static_cast<u_int64_t>(LeaseQueue::ID_BLOCK));
  }
}

}  // namespace
}  // namespace nubix
