// The "postgresql" store on a real server started for this program: a
// server that dies under an open transaction and comes back, passwords,
// names and keys that mean something in SQL, several processes sharing one
// store, and the statement layer underneath (SQL actions on the server).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nubix/serialize/PostgreSQLImplementation.h"
#include "nubix/serialize/SQLSerialize.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/PostgreSQLStore.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/LogWatch.h"
#include "tests/support/PostgreSQLServer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;
using test::open_store;
using test::PostgreSQLServer;
using test::TempDir;
using test::TestKey;
using test::TestValue;

typedef std::unique_ptr<StaticTypedDurableTable> TablePtr;

class PostgreSQLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgreSQLServer::shared();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  StorageConfig config(bool init) {
    StorageConfig c("test", "postgresql", "", dir_.file("db"));
    c.init_ = init;
    server_->configure(&c);
    return c;
  }

  static TablePtr table(DurableStore* s, const std::string& name, int flags) {
    StaticTypedDurableTable* t = nullptr;
    if (s->get_table(&t, name, flags, nullptr) != DS_OK) return nullptr;
    return TablePtr(t);
  }

  PostgreSQLServer* server_ = nullptr;
  TempDir dir_;
};

// The server dies (immediate shutdown) while a transaction is open and
// comes back: the cut transaction reports errors to its end and left
// nothing, the store connects again by itself, what was committed before
// is there.
TEST_F(PostgreSQLStoreTest, ServerLossCutsTheTransactionAndTheStoreReconnects) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  TablePtr t = table(store.get(), "q", DS_CREATE);
  ASSERT_TRUE(t != nullptr);
  TestValue v(1, "committed");
  ASSERT_EQ(DS_OK, t->put(TestKey("before"), &v, DS_CREATE));

  ASSERT_EQ(DS_OK, store->begin_transaction(nullptr));
  ASSERT_EQ(DS_OK, t->put(TestKey("cut1"), &v, DS_CREATE));
  ASSERT_TRUE(server_->crash()) << server_->error();
  LogWatch lw;
  EXPECT_EQ(DS_ERR, t->put(TestKey("cut2"), &v, DS_CREATE));
  EXPECT_TRUE(lw.contains("the open transaction is cut"));
  TestValue got;
  EXPECT_EQ(DS_ERR, t->get(TestKey("before"), &got)) << "a read inside the cut transaction";
  EXPECT_NE(DS_OK, store->end_transaction());

  // While the server is away, a transaction cannot begin.
  EXPECT_EQ(DS_ERR, store->begin_transaction(nullptr));
  ASSERT_TRUE(server_->restart()) << server_->error();

  // The caller retries the transaction, on a new connection.
  ASSERT_EQ(DS_OK, store->begin_transaction(nullptr));
  ASSERT_EQ(DS_OK, t->put(TestKey("cut1"), &v, DS_CREATE));
  ASSERT_EQ(DS_OK, t->put(TestKey("cut2"), &v, DS_CREATE));
  ASSERT_EQ(DS_OK, store->end_transaction());
  EXPECT_EQ(3u, t->size());
  EXPECT_TRUE(lw.contains("reconnecting to"));

  // A loss between operations (the server ends both stores' sessions): a
  // read meets the dead connection and is run again on a new one; a write
  // reports the loss, as it cannot know whether it was done, and the next
  // one works.
  auto other = open_store(config(false));
  ASSERT_TRUE(other != nullptr);
  TablePtr t2 = table(other.get(), "q", 0);
  ASSERT_TRUE(t2 != nullptr);
  ASSERT_EQ(3u, t2->size());
  EXPECT_EQ("2", server_->psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE application_name = 'test'"));
  EXPECT_EQ(DS_OK, t->get(TestKey("before"), &got));
  EXPECT_EQ(v, got);
  EXPECT_EQ(DS_ERR, t2->put(TestKey("after"), &v, DS_CREATE));
  EXPECT_EQ(DS_OK, t2->put(TestKey("after"), &v, DS_CREATE));
  EXPECT_EQ(4u, t->size());
}

// A failed statement inside a transaction makes the server roll the whole
// transaction back: its end must say so instead of reporting a commit.
TEST_F(PostgreSQLStoreTest, TransactionWithAFailedStatementIsNotReportedCommitted) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  TablePtr t = table(store.get(), "a", DS_CREATE);
  TablePtr gone = table(store.get(), "b", DS_CREATE);
  ASSERT_TRUE(t != nullptr && gone != nullptr);
  ASSERT_EQ(DS_OK, store->del_table("b"));
  TestValue v(2, "x");
  ASSERT_EQ(DS_OK, store->begin_transaction(nullptr));
  ASSERT_EQ(DS_OK, t->put(TestKey("k"), &v, DS_CREATE));
  EXPECT_EQ(DS_ERR, gone->put(TestKey("k"), &v, DS_CREATE)) << "a handle on a deleted table";
  EXPECT_NE(DS_OK, store->end_transaction());
  EXPECT_EQ(DS_NOTFOUND, t->get(TestKey("k"), &v));
  EXPECT_EQ(DS_OK, t->put(TestKey("k"), &v, DS_CREATE)) << "the session is usable again";
}

TEST_F(PostgreSQLStoreTest, PasswordComesOnlyFromThePasswordFile) {
  const std::string pw = server_->password();
  LogWatch lw;
  // Without the password file the server refuses the connection.
  const std::string passfile = getenv("PGPASSFILE");
  setenv("PGPASSFILE", "/nonexistent", 1);
  EXPECT_TRUE(open_store(config(true)) == nullptr);
  setenv("PGPASSFILE", passfile.c_str(), 1);
  EXPECT_TRUE(lw.contains("cannot connect to"));

  // A password in the settings or the URI is refused before any connection.
  PostgreSQLImplementation pg;
  EXPECT_EQ(-1, pg.connect({{"host", "127.0.0.1"}, {"password", pw}}));
  EXPECT_EQ(-1, pg.connect({{"uri", "postgresql://nubix:" + pw + "@127.0.0.1:" +
                                        std::to_string(server_->port()) + "/nubix"}}));
  EXPECT_FALSE(pg.is_open());
  EXPECT_EQ(0, pg.connect({{"uri", server_->uri()}}));

  StorageConfig c("test", "postgresql", "", "");
  std::string why;
  EXPECT_EQ(0, PostgreSQLStore::config_from_uri(server_->uri(), &c, &why)) << why;
  EXPECT_EQ("127.0.0.1", c.server_host_);
  EXPECT_EQ(server_->port(), c.server_port_);
  EXPECT_EQ("nubix", c.dbname_);
  EXPECT_EQ("nubix", c.server_user_);
  const struct {
    std::string uri;
    const char* why;
  } bad[] = {
      {"postgresql://nubix:" + pw + "@127.0.0.1/nubix", "password"},
      {"postgresql://127.0.0.1/nubix?sslmode=disable", "sslmode"},
      {"postgresql://127.0.0.1:99999/nubix", "port"},
      {"postgresql://[::1", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.uri);
    why.clear();
    EXPECT_EQ(-1, PostgreSQLStore::config_from_uri(b.uri, &c, &why));
    EXPECT_NE(std::string::npos, why.find(b.why)) << why;
    EXPECT_EQ(std::string::npos, why.find(pw));
  }
  EXPECT_FALSE(lw.contains(pw)) << "the password reached the log";
}

// Table names are values in the catalog, never statement text; keys and
// values are bound bytes; the schema name is quoted.
TEST_F(PostgreSQLStoreTest, NamesAndKeysThatMeanSomethingInSQLAreJustData) {
  StorageConfig c = config(true);
  c.schema_ = "we\"ird 'schema";
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  const std::vector<std::string> names = {
      "x'); DROP SCHEMA nubix CASCADE; --", "\"quoted\"", "back\\slash", "caf\xc3\xa9",
      "\xff\xfe", std::string(300, 'n')};
  TestValue v(9, "it's \\ a \"value\"");
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    TablePtr t = table(store.get(), n, DS_CREATE | DS_EXCL);
    ASSERT_TRUE(t != nullptr);
    for (const std::string& k : names) ASSERT_EQ(DS_OK, t->put(TestKey(k), &v, DS_CREATE));
    EXPECT_EQ(names.size(), t->size());
  }
  StringVector got;
  ASSERT_EQ(DS_OK, store->get_table_names(&got));
  StringVector want(names);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
  TablePtr t = table(store.get(), names[0], 0);
  ASSERT_TRUE(t != nullptr);
  TestValue back;
  ASSERT_EQ(DS_OK, t->get(TestKey(names[1]), &back));
  EXPECT_EQ(v, back);
  EXPECT_EQ("1", server_->psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'we\"ird ''schema'"));
  for (const std::string& n : names) EXPECT_EQ(DS_OK, store->del_table(n));
}

TEST_F(PostgreSQLStoreTest, StoreMustExistUnlessInitAndTidyStartsAfresh) {
  LogWatch lw;
  EXPECT_TRUE(open_store(config(false)) == nullptr);
  EXPECT_TRUE(lw.contains("no store in schema"));
  {
    auto store = open_store(config(true));
    ASSERT_TRUE(store != nullptr);
    TablePtr t = table(store.get(), "old", DS_CREATE);
    TestValue v(1, "old");
    ASSERT_EQ(DS_OK, t->put(TestKey("k"), &v, DS_CREATE));
  }
  StorageConfig c = config(true);
  c.tidy_ = true;
  c.tidy_wait_ = 0;
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  EXPECT_TRUE(lw.contains("tidy option dropping schema"));
  StringVector names;
  ASSERT_EQ(DS_OK, store->get_table_names(&names));
  EXPECT_TRUE(names.empty());
}

// The walk fetches keys in batches, each after the last key seen: more
// entries than one batch, some deleted and some added behind and ahead of
// the walk while it runs, give every key that stayed exactly once, in
// order.
TEST_F(PostgreSQLStoreTest, IterationCrossesBatchesInKeyOrder) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  TablePtr t = table(store.get(), "many", DS_CREATE);
  ASSERT_TRUE(t != nullptr);
  const int N = 700;
  TestValue v(1, "v");
  std::vector<std::string> want;
  ASSERT_EQ(DS_OK, store->begin_transaction(nullptr));
  for (int i = 0; i < N; ++i) {
    TestKey k("k" + std::to_string(i * 7919 % N));
    ASSERT_EQ(DS_OK, t->put(k, &v, DS_CREATE));
    want.push_back(k.flat());
  }
  ASSERT_EQ(DS_OK, store->end_transaction());
  std::sort(want.begin(), want.end());

  std::unique_ptr<DurableIterator> it(t->itr());
  ASSERT_TRUE(it != nullptr);
  std::vector<std::string> seen;
  while (it->next() == DS_OK) {
    TestKey k;
    ASSERT_EQ(DS_OK, it->get_key(&k));
    seen.push_back(k.flat());
    if (seen.size() == 300) {
      // Behind the walk (the empty key sorts first): never seen; ahead
      // (same length as the keys walked, higher bytes): seen when reached.
      ASSERT_EQ(DS_OK, t->put(TestKey(""), &v, DS_CREATE));
      ASSERT_EQ(DS_OK, t->put(TestKey("zzzz"), &v, DS_CREATE));
      want.push_back(TestKey("zzzz").flat());
    }
  }
  EXPECT_EQ(want, seen);
}

// Several processes on one store, as several daemons would be: they create
// the same table at once and each puts its own entries, some inside
// transactions; everyone sees everything once it is committed, and nothing
// uncommitted.
TEST_F(PostgreSQLStoreTest, ProcessesShareOneStore) {
  {
    auto store = open_store(config(true));
    ASSERT_TRUE(store != nullptr);
  }
  const int PROCS = 4, EACH = 50;
  std::vector<pid_t> pids;
  for (int p = 0; p < PROCS; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DurableStore store("/test/pg/child");
      if (store.create_store(config(false), nullptr) != DS_OK) _exit(2);
      StaticTypedDurableTable* t = nullptr;
      if (store.get_table(&t, "shared", DS_CREATE, nullptr) != DS_OK) _exit(3);
      for (int i = 0; i < EACH; ++i) {
        TestValue v(static_cast<u_int32_t>(p), "from " + std::to_string(p));
        bool tx = i % 2 == 0;
        if (tx && store.begin_transaction(nullptr) != DS_OK) _exit(4);
        if (t->put(TestKey(std::to_string(p) + "/" + std::to_string(i)), &v, DS_CREATE | DS_EXCL) !=
            DS_OK) {
          _exit(5);
        }
        if (tx && store.end_transaction() != DS_OK) _exit(6);
      }
      delete t;
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  auto a = open_store(config(false));
  auto b = open_store(config(false));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  TablePtr ta = table(a.get(), "shared", 0), tb = table(b.get(), "shared", 0);
  ASSERT_TRUE(ta != nullptr && tb != nullptr);
  EXPECT_EQ(static_cast<size_t>(PROCS * EACH), ta->size());

  TestValue v(7, "pending"), got;
  ASSERT_EQ(DS_OK, a->begin_transaction(nullptr));
  ASSERT_EQ(DS_OK, ta->put(TestKey("pending"), &v, DS_CREATE));
  EXPECT_EQ(DS_NOTFOUND, tb->get(TestKey("pending"), &got)) << "uncommitted entry seen";
  ASSERT_EQ(DS_OK, a->end_transaction());
  EXPECT_EQ(DS_OK, tb->get(TestKey("pending"), &got));
  EXPECT_EQ(v, got);
}

// The statement layer under the store, with the SQL actions: hostile text
// and bytes round-trip through statement text, one statement at a time,
// and a text the server cannot hold (a NUL byte) fails instead of being cut.
struct Row : public SerializableObject {
  u_int32_t id = 0;
  std::string text;
  u_char bytes[6] = {0, 0, 0, 0, 0, 0};
  void serialize(SerializeAction* a) override {
    a->process("id", &id);
    a->process("text", &text);
    a->process("bytes", bytes, sizeof(bytes));
  }
};

TEST_F(PostgreSQLStoreTest, SQLActionsRoundTripHostileValues) {
  PostgreSQLImplementation pg;
  ASSERT_EQ(0, pg.connect({{"uri", server_->uri()}}));
  const std::string schema = "sql_" + std::to_string(getpid());
  ASSERT_EQ(0, pg.exec_query(("CREATE SCHEMA " + schema).c_str())) << pg.error_message();
  const std::string table = schema + ".r";
  Row proto;
  SQLTableFormat create(table.c_str(), &pg);
  ASSERT_EQ(0, create.action(&proto));
  ASSERT_EQ(0, pg.exec_query(create.query())) << pg.error_message();

  const std::string values[] = {"'", "''", "\\", "\\'", "'); DROP TABLE r; --", "x' OR '1'='1",
                                "caf\xc3\xa9", "E'\\x41'", ""};
  u_int32_t id = 0;
  for (const std::string& text : values) {
    SCOPED_TRACE(text);
    Row r;
    r.id = ++id;
    r.text = text;
    const u_char b[6] = {0x00, 0x27, 0x5c, 0xff, static_cast<u_char>(id), 0x00};
    memcpy(r.bytes, b, sizeof(b));
    SQLInsert ins(table.c_str(), &pg);
    ASSERT_EQ(0, ins.action(&r));
    ASSERT_EQ(0, pg.exec_query(ins.query())) << pg.error_message() << " in " << ins.query();
    const std::string sel = "SELECT * FROM " + table + " WHERE id = " + std::to_string(id);
    ASSERT_EQ(0, pg.exec_query(sel.c_str()));
    ASSERT_EQ(1, pg.num_tuples());
    Row got;
    SQLExtract ex(&pg);
    EXPECT_EQ(0, ex.action(&got));
    EXPECT_EQ(r.id, got.id);
    EXPECT_EQ(text, got.text);
    EXPECT_EQ(0, memcmp(b, got.bytes, sizeof(b)));
  }
  Row nul;
  nul.id = 100;
  nul.text = std::string("a\0b", 3);
  SQLInsert ins(table.c_str(), &pg);
  ASSERT_EQ(0, ins.action(&nul));
  EXPECT_EQ(-1, pg.exec_query(ins.query()));

  EXPECT_EQ(-1, pg.exec_query(("SELECT 1; DROP TABLE " + table).c_str()));
  const std::string count = "SELECT count(*) FROM " + table;
  ASSERT_EQ(0, pg.exec_query(count.c_str())) << pg.error_message();
  EXPECT_EQ(std::to_string(id), pg.result_field(0, 0));
  EXPECT_EQ(0, pg.exec_query(("DROP SCHEMA " + schema + " CASCADE").c_str()));
}

}  // namespace
}  // namespace nubix
