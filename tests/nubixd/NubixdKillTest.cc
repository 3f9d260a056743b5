// nubixd killed with SIGKILL at random moments while several clients send
// mail: every message that got a 250 must be in the store afterwards,
// intact, and with a relay every one of them must reach the next hop once
// (twice at most for a message in flight at a kill).
//
// NUBIXD_KILLS sets the kills per test (default 12; the "slow" variant of
// this test runs 100 per test); NUBIX_CRASH_SEED replays the kill times.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MailDrop.h"
#include "MailRecord.h"
#include "NubixdProcess.h"
#include "tests/support/CrashChild.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

int kills() { return env_count("NUBIXD_KILLS", 12); }

// Kills and restarts the daemon `kills` times under load; returns the
// acknowledged messages (and in *bounces the subjects of those that must
// bounce, one in bounce_every).
std::set<std::string> kill_under_load(NubixdProcess* d, int kills, int pause_us,
                                      int bounce_every = 0,
                                      std::set<std::string>* bounces = nullptr) {
  std::mt19937 rng = crash_rng();
  Load load(d, 4, pause_us, bounce_every);
  for (int k = 0; k < kills; ++k) {
    usleep(50000 + rng() % 300000);
    int status = d->kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << k;
    if (!d->start()) {
      ADD_FAILURE() << "restart after kill " << k << " failed:\n" << d->log();
      break;
    }
  }
  usleep(200000);
  load.stop();
  if (bounces != nullptr) *bounces = load.acked_bounces();
  return load.acked();
}

TEST(NubixdKillTest, AcknowledgedMailSurvivesSigkill) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb max_nondurable_transactions=64");
  ASSERT_TRUE(d.start());
  int n = kills();
  std::set<std::string> acked = kill_under_load(&d, n, 0);
  ASSERT_TRUE(d.stop());
  std::map<std::string, int> stored = stored_messages(&d, "berkeleydb");
  size_t missing = 0;
  for (const std::string& md5 : acked) missing += stored.count(md5) == 0 ? 1 : 0;
  for (auto& kv : stored) EXPECT_EQ(1, kv.second) << kv.first << " stored twice";
  EXPECT_EQ(0u, missing) << "of " << acked.size() << " acknowledged";
  EXPECT_GT(acked.size(), static_cast<size_t>(n));
  printf("%d kills, %zu messages acknowledged, %zu stored\n", n, acked.size(), stored.size());
}

// SIGTERM under load: the daemon drains its connections and exits 0 with
// the store closed cleanly, every acknowledged message in it.
TEST(NubixdKillTest, SigtermUnderLoadDrainsAndKeepsEveryAcknowledgedMessage) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb");
  ASSERT_TRUE(d.start());
  Load load(&d, 4);
  ASSERT_TRUE(eventually([&] { return load.acked().size() > 50; }));
  EXPECT_TRUE(d.stop());
  load.stop();
  std::set<std::string> acked = load.acked();
  std::map<std::string, int> stored = stored_messages(&d, "berkeleydb");
  for (const std::string& md5 : acked) EXPECT_EQ(1u, stored.count(md5)) << md5;
}

TEST(NubixdKillTest, RelayedMailReachesTheNextHopOnceAcrossSigkill) {
  TempDir dir;
  u_int16_t hop_port = free_port();
  NextHop hop;
  ASSERT_TRUE(hop.start(hop_port));
  NubixdProcess d(dir.path(), "store_type=berkeleydb relay_host=127.0.0.1 relay_port=" +
                                  std::to_string(hop_port) + " relay_retry_min=20");
  ASSERT_TRUE(d.start());
  int n = kills();
  // Paced near what the relay sends (a connection per message), so that
  // kills often hit a message in flight and the queue drains quickly.
  std::set<std::string> must_bounce;
  std::set<std::string> acked = kill_under_load(&d, n, 20000, 10, &must_bounce);
  ASSERT_TRUE(eventually([&] { return d.ask("dict get [stats] relay_queue") == "0"; }, 120000))
      << d.ask("stats");
  ASSERT_TRUE(d.stop());

  // Each message with a refused recipient got its notification.
  std::set<std::string> noticed;
  for (const BasicSMTPMsg& m : hop.messages()) {
    size_t at = m.msg_.find("\r\nSubject: load ");
    if (m.from_ != "<>" || at == std::string::npos) continue;
    size_t end = m.msg_.find("\r\n", at + 2);
    noticed.insert(m.msg_.substr(at + 11, end - at - 11));
  }
  size_t unnoticed = 0;
  for (const std::string& subject : must_bounce) unnoticed += noticed.count(subject) == 0 ? 1 : 0;
  EXPECT_EQ(0u, unnoticed) << "of " << must_bounce.size() << " bounces";
  EXPECT_FALSE(must_bounce.empty());

  std::map<std::string, int> taken = hop.taken();
  size_t missing = 0, twice = 0, extra = 0;
  for (const std::string& md5 : acked) {
    auto it = taken.find(md5);
    if (it == taken.end()) {
      ++missing;
      continue;
    }
    // A kill sends the messages in flight once more; a message can be in
    // flight at more than one kill (resent in the first batch after a
    // restart, and killed again before that batch is recorded).
    EXPECT_LE(it->second, 1 + n) << md5;
    twice += it->second >= 2 ? 1 : 0;
    extra += static_cast<size_t>(it->second - 1);
  }
  EXPECT_EQ(0u, missing) << "of " << acked.size() << " acknowledged";
  // Each kill adds at most one copy of the batches in flight:
  // relay_connections sessions of at most 100 messages each.
  EXPECT_LE(extra, static_cast<size_t>(n) * 4 * 100);
  // Every message done is removed: the store is empty again.
  std::map<std::string, int> stored = stored_messages(&d, "berkeleydb");
  EXPECT_EQ(0u, stored.size());
  printf("%d kills, %zu messages acknowledged, %zu relayed twice, %zu bounced, %zu left in the "
         "store\n", n, acked.size(), twice, must_bounce.size(), stored.size());
}

}  // namespace
}  // namespace test
}  // namespace nubix
