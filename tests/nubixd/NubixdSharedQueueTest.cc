// Several nubixd instances on one queue kept by a real PostgreSQL server
// (tests/support/PostgreSQLServer.h): an instance killed under load, a
// claim held by a session that hangs and then by a dead instance, the
// server itself killed while clients send, and the settings a start
// refuses. Each test keeps its queue in a schema of its own.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MailRecord.h"
#include "NubixdProcess.h"
#include "nubix/serialize/PostgreSQLImplementation.h"
#include "tests/support/Loopback.h"
#include "tests/support/PostgreSQLServer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

const int RELAY_CONNECTIONS = 2;
const int BATCH = 100;  // messages a relay session claims at most

// The settings of one instance on the shared queue, relaying to hop_port
// over `connections` sessions.
std::string shared_settings(const PostgreSQLServer* pg, const std::string& schema,
                            const std::string& name, int lease_s, int hop_port,
                            int connections = RELAY_CONNECTIONS) {
  return "store_type=postgresql\nstore_conninfo=" + pg->uri() + "\nstore_schema=" + schema +
         "\ninstance_name=" + name + "\nlease_time=" + std::to_string(lease_s) +
         "\nrelay_host=127.0.0.1\nrelay_port=" + std::to_string(hop_port) +
         "\nrelay_connections=" + std::to_string(connections) +
         "\nrelay_retry_min=100\nrelay_retry_max=1000\n";
}

// A schema no other test (or earlier run on the same server) uses.
std::string fresh_schema() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string schema = "q" + std::to_string(getpid()) + "_";
  for (char c : name.substr(0, 24)) {
    schema += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return schema;  // at most 40 characters
}

// The console's `queue` line of an empty shared queue.
const char* const EMPTY_QUEUE =
    "messages 0 queued 0 deferred 0 sent 0 bounced 0 held 0 unreadable 0 oldest_age 0 "
    "relay on claimed 0 holders {}";

std::string md5_of(const BasicSMTPMsg& m) { return nubixd::MailRecord::md5_hex(m.msg_); }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of `mail list` that shows the message with this MD5 ("" if none).
std::string list_line(NubixdProcess* d, const std::string& md5) {
  std::istringstream in(d->ask("mail list 1000"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" md5 " + md5 + " ") != std::string::npos) return line;
  }
  return "";
}

// What the next hops took, added up by MD5.
std::map<std::string, int> taken_by(const std::vector<NextHop*>& hops) {
  std::map<std::string, int> all;
  for (NextHop* h : hops) {
    for (auto& kv : h->taken()) all[kv.first] += kv.second;
  }
  return all;
}

size_t missing_from(const std::set<std::string>& acked, const std::map<std::string, int>& taken) {
  size_t n = 0;
  for (const std::string& md5 : acked) n += taken.count(md5) == 0 ? 1 : 0;
  return n;
}

// Holds an exclusive lock on every table of a schema, from a session of
// its own, until it is destroyed (or the server dies). Whatever an
// instance writes meanwhile waits for its commit: a kill or a server crash
// in that time is sure to meet messages whose data was taken and whose
// transaction has not committed.
class SchemaLock {
 public:
  SchemaLock(const PostgreSQLServer* pg, const std::string& schema) {
    if (pg_.connect({{"uri", pg->uri()}}) != 0) {
      why_ = pg_.error_message();
      return;
    }
    const std::string lock =
        "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE "
        "schemaname = '" + schema + "' ORDER BY tablename LOOP EXECUTE format('LOCK TABLE "
        "%I.%I IN ACCESS EXCLUSIVE MODE', '" + schema + "', t.tablename); END LOOP; "
        "IF NOT FOUND THEN RAISE EXCEPTION 'no table to lock'; END IF; END$$";
    // The daemons take the tables in both orders (a new message: its
    // entry, then the queue; an outcome: the queue, then the entry), so
    // locking them one by one can close a cycle with a daemon's
    // transaction. An attempt gives up well before the server's deadlock
    // check would, lets the daemon go on, and tries again.
    for (int attempt = 0; attempt < 150 && !held_; ++attempt) {
      held_ = pg_.exec_query("BEGIN") == 0 &&
              pg_.exec_query("SET LOCAL lock_timeout = '200ms'") == 0 &&
              pg_.exec_query(lock.c_str()) == 0;
      if (!held_) {
        why_ = pg_.error_message();
        pg_.exec_query("ROLLBACK");
        usleep(static_cast<useconds_t>(10000 + attempt % 7 * 7000));
      }
    }
  }
  ~SchemaLock() { pg_.close(); }  // the transaction ends with the session

  bool held() const { return held_; }
  const std::string& why() const { return why_; }

 private:
  PostgreSQLImplementation pg_;
  bool held_ = false;
  std::string why_;
};

class NubixdSharedQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PostgreSQLServer::shared();  // sets PGPASSFILE before any thread runs
    ASSERT_TRUE(pg_->ok()) << pg_->error();
  }

  PostgreSQLServer* pg_ = nullptr;
  TempDir dir_;
};

// Three instances started together take mail and relay from one queue; one
// of them is SIGKILLed under load. Every acknowledged message reaches a
// next hop; a message goes out twice only when the dead instance had sent
// it before it could record that, so a second copy always has a first one
// at the dead instance's next hop, and there are at most as many as its
// sessions could claim. The survivors take over its claims once they run
// out and empty the queue.
TEST_F(NubixdSharedQueueTest, ThreeInstancesShareTheLoadAndOneIsKilled) {
  const std::string schema = fresh_schema();
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::unique_ptr<NextHop>> hops;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<NubixdProcess>> d;
  for (const std::string& name : names) {
    u_int16_t hop_port = free_port();
    hops.emplace_back(new NextHop);
    ASSERT_TRUE(hops.back()->start(hop_port));
    dirs.emplace_back(new TempDir);
    d.emplace_back(
        new NubixdProcess(dirs.back()->path(), shared_settings(pg_, schema, name, 5, hop_port)));
  }
  // Started at once: the first ones meet on an empty schema.
  {
    bool started[3] = {false, false, false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 3; ++i) starters.emplace_back([&, i] { started[i] = d[i]->start(); });
    for (std::thread& t : starters) t.join();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started[i]) << names[i] << ":\n" << d[i]->log();
  }

  std::set<std::string> acked;
  {
    std::vector<std::unique_ptr<Load>> loads;
    for (int i = 0; i < 3; ++i) loads.emplace_back(new Load(d[i].get(), 2, 0, 0, names[i]));
    ASSERT_TRUE(eventually([&] { return loads[1]->acked().size() >= 100; }, 30000));
    {
      // b dies while its clients' messages wait for their commit. The
      // lease outlasts the lock and the wait for it: the living ones'
      // claims do not run out while they wait to renew them.
      SchemaLock lock(pg_, schema);
      ASSERT_TRUE(lock.held()) << lock.why();
      usleep(500000);
      int status = d[1]->kill(SIGKILL);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    usleep(500000);
    for (auto& l : loads) {
      l->stop();
      std::set<std::string> a = l->acked();
      acked.insert(a.begin(), a.end());
    }
  }
  const std::vector<NextHop*> all = {hops[0].get(), hops[1].get(), hops[2].get()};
  EXPECT_TRUE(eventually([&] { return missing_from(acked, taken_by(all)) == 0; }, 60000))
      << missing_from(acked, taken_by(all)) << " of " << acked.size()
      << " acknowledged never reached a next hop";
  // Whatever is left (a message stored but whose 250 the kill cut) goes
  // out too, and the claims of the dead one run out.
  for (int i : {0, 2}) {
    EXPECT_TRUE(eventually([&] { return d[i]->ask("queue") == EMPTY_QUEUE; }, 30000))
        << names[i] << ": " << d[i]->ask("queue") << "\n" << d[i]->ask("mail list");
  }

  std::map<std::string, int> taken = taken_by(all);
  std::map<std::string, int> by_dead = hops[1]->taken();
  size_t twice = 0, more = 0, not_by_dead = 0;
  std::string example;
  for (auto& kv : taken) {
    if (kv.second < 2) continue;
    ++twice;
    more += kv.second > 2 ? 1 : 0;
    if (by_dead[kv.first] != 1) {
      ++not_by_dead;
      example = kv.first;
    }
  }
  EXPECT_EQ(0u, more) << "messages relayed more than twice";
  EXPECT_EQ(0u, not_by_dead) << "messages relayed twice, not once through the dead one, e.g. "
                             << example;
  EXPECT_LE(twice, static_cast<size_t>(RELAY_CONNECTIONS * BATCH));
  // All three relayed: each instance's sessions claim from the one queue.
  for (int i = 0; i < 3; ++i) EXPECT_GT(hops[i]->total(), 0u) << names[i];
  for (int i : {0, 2}) EXPECT_TRUE(d[i]->stop()) << d[i]->log();
  printf("%zu messages acknowledged, %zu relayed twice, %zu/%zu/%zu by a/b/c\n", acked.size(),
         twice, hops[0]->total(), hops[1]->total(), hops[2]->total());
}

// A claim is the queue's, not the instance's: another instance lists it with
// its holder, leaves it alone while the holder lives and renews it (past the
// lease time), and relays the message once the holder is dead and the lease
// has run out.
TEST_F(NubixdSharedQueueTest, ClaimIsShownAndTakenOverWhenItsHolderDies) {
  const std::string schema = fresh_schema();
  const int lease_s = 2;
  int silent_port = 0;
  int silent = listen_local(&silent_port);  // the kernel completes connects; nobody answers
  ASSERT_GE(silent, 0);
  TempDir dir_a, dir_b;
  // One session: a claim that a second session of its own took once the
  // first one's ran out would pass for a renewed one.
  NubixdProcess a(dir_a.path(), shared_settings(pg_, schema, "a", lease_s, silent_port, 1));
  ASSERT_TRUE(a.start()) << a.log();
  const BasicSMTPMsg m = message("claimed");
  const std::string md5 = md5_of(m);
  int code = 0;
  ASSERT_EQ(SMTPClient::SENT, a.send(m, &code)) << code;
  ASSERT_TRUE(eventually([&] { return has(list_line(&a, md5), " claimed by a "); }))
      << a.ask("mail list");

  u_int16_t hop_port = free_port();
  NextHop hop;
  ASSERT_TRUE(hop.start(hop_port));
  NubixdProcess b(dir_b.path(), shared_settings(pg_, schema, "b", lease_s, hop_port));
  ASSERT_TRUE(b.start()) << b.log();
  std::string line = list_line(&b, md5);
  EXPECT_TRUE(has(line, " bytes queued claimed by a md5 " + md5 + " from ")) << line;
  EXPECT_TRUE(has(line, "a@hop.test:queued subject claimed")) << line;
  std::string q = b.ask("queue");
  EXPECT_EQ(0u, q.find("messages 1 queued 1 ")) << q;
  const std::string holders = " claimed 1 holders {a 1}";
  EXPECT_TRUE(q.size() > holders.size() && q.compare(q.size() - holders.size(), holders.size(),
                                                     holders) == 0)
      << q;

  // Past the lease time the living holder still has it.
  usleep(lease_s * 1500000);
  EXPECT_EQ(0u, hop.total());
  EXPECT_TRUE(has(list_line(&b, md5), " claimed by a ")) << b.ask("mail list");

  int status = a.kill(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(eventually([&] { return hop.taken().count(md5) == 1; }, 30000))
      << b.ask("mail list") << "\n" << b.log();
  EXPECT_TRUE(eventually([&] { return b.ask("queue") == EMPTY_QUEUE; })) << b.ask("queue");
  EXPECT_EQ(1, hop.taken()[md5]);
  EXPECT_TRUE(b.stop()) << b.log();
  ::close(silent);
}

// The server dies while clients send and comes back: meanwhile a message
// gets 451, never a 250 that the lost transaction then takes back, and the
// console does not show the queue it cannot read as empty; the instance
// lives on, connects again by itself and serves, and every message that
// got 250, before the loss or after the return, is relayed.
TEST_F(NubixdSharedQueueTest, ServerLossGives451AndServiceResumesWithItsReturn) {
  // A server of its own, whose password file is the one in use until the
  // end of the test (both servers' entries would match 127.0.0.1).
  const std::string shared_passfile = getenv("PGPASSFILE");
  PostgreSQLServer pg;
  struct Restore {
    const std::string& path;
    ~Restore() { setenv("PGPASSFILE", path.c_str(), 1); }
  } restore{shared_passfile};
  ASSERT_TRUE(pg.ok()) << pg.error();
  u_int16_t hop_port = free_port();
  NextHop hop;
  ASSERT_TRUE(hop.start(hop_port));
  const std::string schema = fresh_schema();
  NubixdProcess d(dir_.path(), shared_settings(&pg, schema, "solo", 3, hop_port));
  ASSERT_TRUE(d.start()) << d.log();

  std::set<std::string> acked;
  {
    Load load(&d, 2);
    ASSERT_TRUE(eventually([&] { return load.acked().size() >= 50; }, 30000));
    // From here the next hop defers: the queue is not empty while the
    // server is away.
    hop.refuse_with(451);
    ASSERT_TRUE(eventually([&] { return atoi(d.ask("mail count").c_str()) > 0; }));
    {
      // The server dies while a message waits for its commit: it must not
      // have been answered 250.
      SchemaLock lock(&pg, schema);
      ASSERT_TRUE(lock.held()) << lock.why();
      BasicSMTPMsg waiting = message("waiting for its commit");
      int code = 0;
      std::thread sender([&] {
        if (d.send(waiting, &code) == SMTPClient::SENT) acked.insert(md5_of(waiting));
      });
      usleep(1000000);
      EXPECT_TRUE(pg.crash());
      sender.join();
      EXPECT_EQ(451, code);
    }
    // While the server is away, a message is refused for now.
    for (int i = 0; i < 3; ++i) {
      int code = 0;
      BasicSMTPMsg m = message("while down " + std::to_string(i));
      EXPECT_NE(SMTPClient::SENT, d.send(m, &code)) << i;
      EXPECT_EQ(451, code) << i;
      usleep(300000);
    }
    // The console does not pass the unknown for an empty queue.
    ChildResult count = d.ctl({"mail", "count"});
    EXPECT_TRUE(count.exit_code != 0 || count.out != "0\n")
        << "mail count while the server is away";
    ChildResult list = d.ctl({"mail", "list"});
    EXPECT_TRUE(list.exit_code != 0 || !list.out.empty()) << "mail list while the server is away";
    EXPECT_NE(0, d.ctl({"queue"}).exit_code);
    ASSERT_TRUE(pg.restart()) << pg.error();
    hop.refuse_with(0);
    // Served again, without a restart of the instance.
    BasicSMTPMsg after = message("after the return");
    EXPECT_TRUE(eventually([&] { return d.send(after) == SMTPClient::SENT; }, 30000))
        << d.log();
    acked.insert(md5_of(after));
    usleep(300000);
    load.stop();
    std::set<std::string> a = load.acked();
    acked.insert(a.begin(), a.end());
  }
  EXPECT_TRUE(eventually([&] { return missing_from(acked, hop.taken()) == 0; }, 30000))
      << missing_from(acked, hop.taken()) << " of " << acked.size()
      << " acknowledged never reached the next hop";
  EXPECT_TRUE(eventually([&] { return d.ask("queue") == EMPTY_QUEUE; })) << d.ask("queue");
  EXPECT_TRUE(d.stop()) << d.log();
  printf("%zu messages acknowledged, %zu taken by the next hop\n", acked.size(), hop.total());
}

// A start that cannot work on the shared queue stops with the reason on
// stderr, before it serves; a password in the settings is never repeated.
TEST_F(NubixdSharedQueueTest, StartupRefusalsGiveTheReason) {
  const std::string pw = pg_->password();
  const std::string closed = std::to_string(free_port());  // nothing listens there
  const std::string good = "store_conninfo=" + pg_->uri() + "\n";
  struct {
    std::string settings;
    std::string reason;
  } cases[] = {
      {"", "store_conninfo"},
      {"store_conninfo=postgresql://nubix:" + pw + "@127.0.0.1:" + std::to_string(pg_->port()) +
           "/nubix\n",
       "password"},
      {"store_conninfo=postgresql://nubix@127.0.0.1:" + closed + "/nubix\n",
       "Connection refused"},
      {good + "lease_time=1\n", "lease_time"},
      {good + "lease_time=3601\n", "lease_time"},
      {good + "instance_name=a/b\n", "instance_name"},
      {good + "instance_name=" + std::string(65, 'n') + "\n", "instance_name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir run;
    ASSERT_TRUE(write_file(run.file("nubixd.conf"),
                           "dir=" + run.file("state") + "\nlisten_port=0\n"
                           "store_type=postgresql\nstore_schema=" + fresh_schema() + "\n" +
                           c.settings));
    ChildResult r =
        run_child({NUBIXD_PATH, "-c", run.file("nubixd.conf"), "-o", run.file("nubixd.log")},
                  20000);
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "nubixd: ")) << r.err;
    EXPECT_TRUE(has(r.err, c.reason)) << r.err;
    std::string log;
    read_file(run.file("nubixd.log"), &log);
    EXPECT_FALSE(has(r.err + r.out + log, pw)) << "the password was repeated";
  }
}

}  // namespace
}  // namespace test
}  // namespace nubix
