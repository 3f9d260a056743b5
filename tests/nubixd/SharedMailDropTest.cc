// The daemon's mail drop on a shared PostgreSQL queue, two drops in one
// process standing for two daemons: what one records while the other holds
// or has taken over a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MailDrop.h"
#include "MailRecord.h"
#include "nubix/storage/DurableStore.h"
#include "tests/support/PostgreSQLServer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using nubixd::MailDrop;
using nubixd::MailRecipient;
using nubixd::MailRecord;
using test::PostgreSQLServer;
using test::TempDir;

class SharedMailDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgreSQLServer::shared();
    ASSERT_TRUE(server_->ok()) << server_->error();
    // A schema of this test's own.
    schema_ = "t" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(schema_.begin(), schema_.end(), schema_.begin(), ::tolower);
    schema_ = schema_.substr(0, 40);
  }

  std::unique_ptr<MailDrop> drop(const std::string& name) {
    MailDrop::Settings s;
    s.store_type = "postgresql";
    s.store_dir = dir_.file(name);
    s.conninfo = server_->uri();
    s.schema = schema_;
    s.instance = name;
    std::unique_ptr<MailDrop> d(new MailDrop());
    std::string why;
    EXPECT_EQ(0, d->open(s, &why)) << why;
    return d;
  }

  static MailRecord message(const std::string& to) {
    MailRecord r;
    r.from_ = "a@example.org";
    r.add_recipient(to);
    r.text_ = "Subject: x\r\n\r\nbody\r\n";
    return r;
  }

  static std::vector<u_int64_t> claim(MailDrop* d, int lease_ms) {
    std::vector<u_int64_t> ids;
    int wait = 0;
    EXPECT_EQ(0, d->claim(100, lease_ms, 1000, &ids, &wait));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  PostgreSQLServer* server_ = nullptr;
  std::string schema_;
  TempDir dir_;
};

// Ids are unique across the daemons, each message is claimed once, and a
// hold set by one daemon while another relays the message survives the
// relay's record of its attempt.
TEST_F(SharedMailDropTest, HoldSetDuringAnotherDaemonsAttemptSticks) {
  auto a = drop("a"), b = drop("b");
  std::set<u_int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    MailRecord ra = message("x@example.net"), rb = message("y@example.net");
    ASSERT_EQ(0, a->insert(&ra));
    ASSERT_EQ(0, b->insert(&rb));
    ids.insert(ra.id_);
    ids.insert(rb.id_);
  }
  EXPECT_EQ(6u, ids.size());
  std::vector<u_int64_t> got = claim(a.get(), 60000);
  EXPECT_EQ(std::vector<u_int64_t>(ids.begin(), ids.end()), got);
  EXPECT_TRUE(claim(b.get(), 60000).empty());

  // b holds the first while a sends it; a's attempt defers it.
  const u_int64_t id = got[0];
  ASSERT_EQ(0, b->set_held(id, true));
  MailRecord rec;
  ASSERT_EQ(DS_OK, a->get(id, &rec));
  rec.flags_ &= static_cast<u_int8_t>(~MailRecord::HELD);  // as a read it before the hold
  rec.rcpts_[0].state_ = MailRecipient::DEFERRED;
  rec.next_try_us_ = 0;
  ASSERT_EQ(0, a->update({&rec}));
  ASSERT_EQ(DS_OK, b->get(id, &rec));
  EXPECT_TRUE(rec.flags_ & MailRecord::HELD);
  EXPECT_TRUE(claim(b.get(), 60000).empty());
  ASSERT_EQ(0, b->set_held(id, false));
  EXPECT_EQ(std::vector<u_int64_t>{id}, claim(b.get(), 60000));
}

// A daemon whose claim ran out and was taken over does not record its late
// outcome over the new holder's; the holder's outcome removes the message.
TEST_F(SharedMailDropTest, LateOutcomeOfALostClaimIsNotRecorded) {
  auto a = drop("a"), b = drop("b");
  MailRecord r = message("x@example.net");
  ASSERT_EQ(0, a->insert(&r));
  ASSERT_EQ(std::vector<u_int64_t>{r.id_}, claim(a.get(), 300));
  usleep(500 * 1000);
  ASSERT_EQ(std::vector<u_int64_t>{r.id_}, claim(b.get(), 60000));

  MailRecord late;
  ASSERT_EQ(DS_OK, a->get(r.id_, &late));
  late.rcpts_[0].state_ = MailRecipient::DEFERRED;
  late.rcpts_[0].reply_ = "late";
  ASSERT_EQ(0, a->update({&late}));
  MailRecord now;
  ASSERT_EQ(DS_OK, b->get(r.id_, &now));
  EXPECT_EQ(MailRecipient::QUEUED, now.rcpts_[0].state_);
  std::vector<LeaseQueue::Claim> claims;
  ASSERT_EQ(0, b->claims(&claims));
  ASSERT_EQ(1u, claims.size());
  EXPECT_EQ("b", claims[0].owner);

  now.rcpts_[0].state_ = MailRecipient::SENT;
  ASSERT_EQ(0, b->update({&now}));
  EXPECT_EQ(DS_NOTFOUND, a->get(r.id_, &now));
  EXPECT_EQ(0u, a->count());
}

}  // namespace
}  // namespace nubix
