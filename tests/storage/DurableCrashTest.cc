// Crash test of the durable stores: a child process puts objects in
// transactions that end durably and reports each acknowledged transaction
// over a pipe; the parent SIGKILLs it at random moments, reopens the store
// after each kill and checks that the store reports an unclean shutdown,
// that every acknowledged object is there and readable, and that nothing
// in the table is damaged.
//
// Each transaction n puts the object n under the key "s<n % SLOTS>" and
// again under "latest". Every store runs twice: with each transaction
// ended durably, and with three of four ended without a sync (what they
// put must survive the death of the process all the same).
// NUBIX_CRASH_KILLS sets the kills per run (default 60); NUBIX_CRASH_SEED
// replays the random kill times of a run (each run prints its seed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/storage/DurableStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/CrashChild.h"
#include "tests/support/CrashVersion.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;
using test::TestKey;

const u_int32_t SLOTS = 64;

using Version = test::CrashVersion<20, 6000>;

std::string slot_key(u_int32_t seq) { return "s" + std::to_string(seq % SLOTS); }

int kills_wanted() { return test::env_count("NUBIX_CRASH_KILLS", 60); }

struct CrashCase {
  const char* type;
  int max_nondurable;
};

StorageConfig crash_config(const CrashCase& cc, const std::string& dbdir, bool init) {
  StorageConfig c = test::store_config(cc.type, dbdir, init);
  c.leave_clean_file_ = true;
  c.max_nondurable_transactions_ = cc.max_nondurable;
  return c;
}

// The child: put transactions from first on until killed.
[[noreturn]] void putter(const CrashCase& cc, const std::string& dbdir, u_int32_t first,
                         int report_fd) {
  Log::instance()->set_default_threshold(LOG_WARN);
  DurableStore store("/test/crash");
  if (store.create_store(crash_config(cc, dbdir, false), nullptr) != DS_OK) _exit(3);
  StaticTypedDurableTable* table = nullptr;
  if (store.get_table(&table, "crash", 0, nullptr) != DS_OK) _exit(4);
  for (u_int32_t seq = first;; ++seq) {
    Version v;
    v.make(seq);
    if (store.begin_transaction(nullptr) != DS_OK) _exit(5);
    if (table->put(TestKey(slot_key(seq)), &v, DS_CREATE) != DS_OK) _exit(6);
    if (table->put(TestKey("latest"), &v, DS_CREATE) != DS_OK) _exit(7);
    if (store.end_transaction() != DS_OK) _exit(8);
    test::crash_report(report_fd, seq);
  }
}

class DurableCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(DurableCrashTest, KilledPutterLosesNoAcknowledgedObject) {
  const CrashCase cc = GetParam();
  const std::string type = cc.type;
  TempDir dir;
  const std::string dbdir = dir.file("db");
  {
    auto store = test::open_store(crash_config(cc, dbdir, true));
    ASSERT_TRUE(store != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store->get_table(&t, "crash", DS_CREATE, nullptr));
    delete t;
  }

  std::mt19937 rng = test::crash_rng();
  std::uniform_int_distribution<int> delay_us(0, 15000);
  const int kills = kills_wanted();
  std::map<u_int32_t, u_int32_t> acked;  // slot -> newest acknowledged seq
  u_int32_t next = 1, last_acked = 0;
  int early_kills = 0, acked_total = 0;

  for (int k = 0; k < kills; ++k) {
    test::CrashChild child;
    ASSERT_TRUE(child.fork([&](int fd) { putter(cc, dbdir, next, fd); }));
    // One kill in four lands anywhere from the start (opening, recovery);
    // the others after the first acknowledged transaction.
    u_int32_t seq;
    if (k % 4 == 0) {
      ++early_kills;
    } else {
      ASSERT_TRUE(child.next(&seq)) << "kill " << k
                                    << ": the child died before its first transaction";
    }
    int status = child.kill_after(delay_us(rng));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill " << k << ": child ended by itself, status " << status;
    // The child removed the marker for sure once it acknowledged one.
    const bool reached_tx = !child.reports().empty();
    for (u_int32_t s : child.reports()) {
      acked[s % SLOTS] = s;
      last_acked = s;
      ++acked_total;
    }
    // The newest object the store may hold: one past the newest of this
    // life's acknowledged transactions or of the objects found before it.
    const u_int32_t ceiling = (last_acked > next - 1 ? last_acked : next - 1) + 1;

    bool clean = true;
    auto store = test::open_store(crash_config(cc, dbdir, false), &clean);
    ASSERT_TRUE(store != nullptr) << "kill " << k;
    // A child killed before its create_store removed the marker leaves
    // the last orderly shutdown in place.
    if (reached_tx) {
      EXPECT_FALSE(clean) << "kill " << k;
    }
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store->get_table(&t, "crash", 0, nullptr)) << "kill " << k;
    std::unique_ptr<StaticTypedDurableTable> table(t);

    // Every acknowledged object, or a newer one in its slot.
    for (const auto& a : acked) {
      Version v;
      ASSERT_EQ(DS_OK, table->get(TestKey(slot_key(a.second)), &v)) << "kill " << k << " seq " << a.second;
      ASSERT_TRUE(v.consistent()) << "kill " << k;
      ASSERT_EQ(a.first, v.seq % SLOTS) << "kill " << k;
      ASSERT_GE(v.seq, a.second) << "kill " << k << ": acknowledged object lost";
      ASSERT_LE(v.seq, ceiling) << "kill " << k;
    }
    // Everything in the table reads back whole; at most the one
    // unacknowledged transaction shows.
    std::unique_ptr<DurableIterator> it(table->itr());
    ASSERT_TRUE(it != nullptr);
    u_int32_t newest = 0;
    size_t entries = 0;
    while (it->next() == DS_OK) {
      TestKey key;
      ASSERT_EQ(DS_OK, it->get_key(&key));
      Version v;
      ASSERT_EQ(DS_OK, table->get(key, &v)) << "kill " << k << " key " << key.k;
      ASSERT_TRUE(v.consistent()) << "kill " << k << " key " << key.k;
      ASSERT_TRUE(key.k == "latest" || key.k == slot_key(v.seq)) << key.k;
      ASSERT_LE(v.seq, ceiling) << "kill " << k;
      if (v.seq > newest) newest = v.seq;
      ++entries;
    }
    ASSERT_LE(entries, SLOTS + 1);
    if (last_acked > 0) {
      Version latest;
      ASSERT_EQ(DS_OK, table->get(TestKey("latest"), &latest));
      ASSERT_GE(latest.seq, last_acked) << "kill " << k;
    }
    next = (newest > last_acked ? newest : last_acked) + 1;
    // Destroying the store writes the marker; the next child removes it.
  }
  printf("%s, 1 of %d ends durable: %d kills (%d before the first transaction), "
         "%d transactions acknowledged\n",
         type.c_str(), cc.max_nondurable + 1, kills, early_kills, acked_total);
  RecordProperty("kills", kills);
  RecordProperty("acknowledged", acked_total);
  EXPECT_GT(acked_total, 0);
}

// The PostgreSQL build of this file (PostgreSQLCrashTest) kills clients of a
// server of its own.
#ifdef NUBIX_TEST_POSTGRESQL
#define NUBIX_CRASH_CASES CrashCase{"postgresql", 0}, CrashCase{"postgresql", 3}
#else
#define NUBIX_CRASH_CASES                                                              \
  CrashCase{"filesysdb", 0}, CrashCase{"berkeleydb", 0}, CrashCase{"filesysdb", 3}, \
      CrashCase{"berkeleydb", 3}
#endif
INSTANTIATE_TEST_SUITE_P(Stores, DurableCrashTest, ::testing::Values(NUBIX_CRASH_CASES),
                         [](const ::testing::TestParamInfo<CrashCase>& p) {
                           return std::string(p.param.type) +
                                  (p.param.max_nondurable == 0 ? "_durable" : "_nondurable");
                         });

}  // namespace
}  // namespace nubix
