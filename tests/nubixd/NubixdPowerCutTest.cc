// nubixd under power cuts: clients send mail while the daemon runs with the
// power-cut I/O layer preloaded; the daemon is killed at a random moment
// and its state directory is put back to what it had made durable. Every
// message acknowledged with 250 before the cut must be there afterwards.
// And a message whose journal sync failed (answered 451) must stay out of
// the store after a kill, whatever the journal held.
//
// NUBIX_CUTS sets the cuts per store type (default 4); NUBIX_CRASH_SEED
// replays the random cut times.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "MailRecord.h"
#include "NubixdProcess.h"
#include "tests/support/CrashChild.h"
#include "tests/support/PowerCut.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

int cuts_wanted() { return test::env_count("NUBIX_CUTS", 4); }

class NubixdPowerCutTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NubixdPowerCutTest, AcknowledgedMailSurvivesAPowerCut) {
  const std::string type = GetParam();
  TempDir dir;
  // Store transactions end without a sync: the journal alone keeps an
  // acknowledged message until the store is synced.
  NubixdProcess d(dir.path(), "store_type=" + type + " max_nondurable_transactions=64");
  ASSERT_EQ(0, ::mkdir(d.state().c_str(), 0700));
  PowerCut cut(d.state());
  // Berkeley DB creates its log and database files without a sync of
  // their directory: it needs a file system that commits names with any
  // sync. The file-system store syncs its directories itself and gets the
  // strict model.
  if (type == "berkeleydb") cut.names_with_any_sync();
  std::mt19937 rng = crash_rng();
  std::uniform_int_distribution<int> wanted(3, 30);
  std::uniform_int_distribution<long> delay_us(0, 20000);
  // One set of clients for all the lives: each message is sent once.
  Load load(&d, 3);
  for (int k = 0; k < cuts_wanted(); ++k) {
    SCOPED_TRACE("cut " + std::to_string(k));
    ASSERT_EQ(0, cut.snapshot());
    d.set_env(cut.env());
    ASSERT_TRUE(d.start()) << d.log();
    const size_t target = load.acked().size() + static_cast<size_t>(wanted(rng));
    ASSERT_TRUE(eventually([&] { return load.acked().size() >= target; }));
    usleep(static_cast<useconds_t>(delay_us(rng)));
    int status = d.kill(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(0, cut.restore());
  }
  load.stop();
  const std::set<std::string> acked = load.acked();
  // The daemon recovers from what the cut left (without the layer), and
  // stops cleanly; then the store is read back.
  d.set_env({});
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(d.stop());
  std::map<std::string, int> stored = stored_messages(&d, type);
  size_t missing = 0;
  for (const std::string& md5 : acked) missing += stored.count(md5) == 0 ? 1 : 0;
  for (auto& kv : stored) EXPECT_EQ(1, kv.second) << kv.first << " stored twice";
  EXPECT_EQ(0u, missing) << "of " << acked.size() << " acknowledged messages";
  printf("%s: %d cuts, %zu messages acknowledged, %zu stored\n", type.c_str(), cuts_wanted(),
         acked.size(), stored.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, NubixdPowerCutTest, ::testing::Values("berkeleydb", "filesysdb"));

// The journal's sync fails for the second message: the client gets 451,
// the daemon cancels the journal record and takes the message back out of
// the store. A SIGKILL then leaves the journal for the restart to replay:
// the cancelled record must not bring the message back.
TEST(NubixdJournalSyncTest, MessageRefusedOnAFailedSyncStaysOutAfterAKill) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb");
  ASSERT_EQ(0, ::mkdir(d.state().c_str(), 0700));
  PowerCut layer(d.state());
  ASSERT_EQ(0, layer.snapshot());
  // Syncs of the journal: the start's, then one per message.
  layer.fail_sync("journal", 3);
  d.set_env(layer.env());
  ASSERT_TRUE(d.start()) << d.log();
  const BasicSMTPMsg kept = message("kept"), refused = message("refused");
  ASSERT_EQ(SMTPClient::SENT, d.send(kept));
  int code = 0;
  EXPECT_EQ(SMTPClient::TEMPFAIL, d.send(refused, &code));
  EXPECT_EQ(451, code);
  EXPECT_EQ("1", d.ask("mail count"));
  int status = d.kill(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  d.set_env({});
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_EQ("1", d.ask("mail count")) << d.log();
  ASSERT_TRUE(d.stop());
  std::map<std::string, int> stored = stored_messages(&d, "berkeleydb");
  EXPECT_EQ(1u, stored.count(nubixd::MailRecord::md5_hex(kept.msg_)));
  EXPECT_EQ(0u, stored.count(nubixd::MailRecord::md5_hex(refused.msg_)));
}

}  // namespace
}  // namespace test
}  // namespace nubix
