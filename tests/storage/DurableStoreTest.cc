// The durable store front end (marker file, transaction cadence, the
// forwarding operations) and the implementation base (directory helpers,
// key flattening, defaults).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nubix/storage/DurableStore.h"
#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/MemoryStore.h"
#include "tests/support/LogWatch.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;
using test::open_store;
using test::store_config;
using test::TempDir;
using test::TestKey;

// access with F_OK is true for any existing entry, file or directory alike.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---- clean-shutdown marker -------------------------------------------------

class CleanShutdownTest : public ::testing::Test {
 protected:
  // leave_clean_file_ is the option that makes the store remove the marker on start and write it
  // on destruction; without it, the marker tests below see nothing.
  StorageConfig config(bool init) {
    StorageConfig c = store_config("filesysdb", dbdir_, init);
    c.leave_clean_file_ = true;
    return c;
  }
  std::string marker() const { return dbdir_ + "/.ds_clean"; }

  TempDir dir_;
  // dbdir_ is built from dir_ in its initializer, which relies on dir_ being declared first, since
  // members initialize in declaration order.
  std::string dbdir_ = dir_.file("db");
};

// The sequence: a first start with init counts as clean; while the store is open there is no
// marker; destruction writes it with mode 0400; a reopen reports clean and removes it. A process
// killed with the store open never writes it, so the next open reports not clean.
TEST_F(CleanShutdownTest, MarkerTellsAnOrderlyEndFromACrash) {
  bool clean = false;
  LogWatch lw;
  auto store = open_store(config(true), &clean);
  ASSERT_TRUE(store != nullptr);
  EXPECT_TRUE(clean) << "a first start with init set counts as clean";
  EXPECT_TRUE(lw.contains("datastore " + dbdir_ + " was cleanly shut down"));
  EXPECT_FALSE(exists(marker()));
  store.reset();
  struct stat st;
  ASSERT_EQ(0, stat(marker().c_str(), &st));
  EXPECT_EQ(0400u, st.st_mode & 0777);

  clean = false;
  store = open_store(config(false), &clean);
  ASSERT_TRUE(store != nullptr);
  EXPECT_TRUE(clean);
  EXPECT_FALSE(exists(marker())) << "create_store leaves no marker while running";

  // A run that never destroys its store: a child killed while open.
  store.reset();
  // SIGKILL ends the child before its store's destructor can run, which is the only way the marker
  // would be written.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = open_store(config(false));
    kill(getpid(), SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  lw.mark();
  clean = true;
  store = open_store(config(false), &clean);
  ASSERT_TRUE(store != nullptr);
  EXPECT_FALSE(clean);
  EXPECT_TRUE(lw.contains("datastore " + dbdir_ + " was not cleanly shut down"));
}

// An existing marker with contents and mode 0444 must be replaced at shutdown by an empty file
// with mode 0400, not left as it was.
TEST_F(CleanShutdownTest, OldReadOnlyMarkerIsReplacedWithMode0400) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  ASSERT_TRUE(test::write_file(marker(), "old contents"));
  ASSERT_EQ(0, chmod(marker().c_str(), 0444));
  store.reset();
  struct stat st;
  ASSERT_EQ(0, stat(marker().c_str(), &st));
  EXPECT_EQ(0400u, st.st_mode & 0777);
  EXPECT_EQ(0, st.st_size);
}

// With the option off, the clean flag keeps whatever value the caller set, false or true, and
// shutdown writes no marker.
TEST_F(CleanShutdownTest, WithoutLeaveCleanFileNothingIsReportedOrWritten) {
  StorageConfig c = config(true);
  c.leave_clean_file_ = false;
  for (bool before : {false, true}) {
    bool clean = before;
    auto store = open_store(c, &clean);
    ASSERT_TRUE(store != nullptr);
    EXPECT_EQ(before, clean);
    store.reset();
    EXPECT_FALSE(exists(marker()));
  }
}

// Removing the directory under an open store makes marker creation fail with ENOENT. The failure
// shows up only as a log line at destruction; reset itself carries on.
TEST_F(CleanShutdownTest, MarkerThatCannotBeWrittenIsLogged) {
  auto store = open_store(config(true));
  ASSERT_TRUE(store != nullptr);
  ASSERT_EQ(0, test::remove_tree(dbdir_));
  LogWatch lw;
  store.reset();
  EXPECT_TRUE(lw.contains("error creating shutdown file '" + marker() + "': No such file or directory"));
}

// Each store type, started fresh, must write its marker without a logged error and read it back as
// clean on reopen. The tree is removed afterwards so the next type again finds no directory, as
// the first assertion checks.
TEST_F(CleanShutdownTest, FreshStoreOfEveryTypeLeavesItsMarker) {
  for (const char* type : {"memorydb", "filesysdb", "berkeleydb"}) {
    SCOPED_TRACE(type);
    ASSERT_FALSE(exists(dbdir_));
    StorageConfig c = store_config(type, dbdir_, true);
    c.leave_clean_file_ = true;
    LogWatch lw;
    auto store = open_store(c);
    ASSERT_TRUE(store != nullptr);
    store.reset();
    EXPECT_FALSE(lw.contains("error creating shutdown file")) << lw.since();
    struct stat st;
    ASSERT_EQ(0, stat(marker().c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 0777);

    bool clean = false;
    c.init_ = false;
    store = open_store(c, &clean);
    ASSERT_TRUE(store != nullptr);
    EXPECT_TRUE(clean);
    store.reset();
    ASSERT_EQ(0, test::remove_tree(dbdir_));
  }
}

// ---- transactions through a recording implementation -----------------------

// A memory store that records the durability asked for at each end and
// returns scripted results.
class RecordingStore : public MemoryStore {
 public:
  // With both results zero, begin defers to MemoryStore and end succeeds.
  RecordingStore() : MemoryStore("/test/durable"), begin_calls(0), begin_result(0), end_result(0) {}
  // Counts every call. A nonzero begin_result is returned after writing a junk value into *txid,
  // so the front end is tested on not passing that value back to its caller.
  int begin_transaction(void** txid) override {
    ++begin_calls;
    if (begin_result != 0) {
      *txid = reinterpret_cast<void*>(0xbad);  // must not survive a failure
      return begin_result;
    }
    return MemoryStore::begin_transaction(txid);
  }
  // Never calls MemoryStore's end; it only records which transaction was ended and with what
  // durability, then returns the scripted end_result.
  int end_transaction(void* txid, bool be_durable) override {
    ended.push_back(txid);
    durable.push_back(be_durable);
    return end_result;
  }
  int begin_calls;
  int begin_result;
  int end_result;
  std::vector<void*> ended;
  std::vector<bool> durable;
};

class TransactionTest : public ::testing::Test {
 protected:
  // rec_ stays a raw pointer so tests can inspect what the front end asked of it after
  // create_store. A failed ASSERT only returns from this helper.
  void open(int max_nondurable) {
    StorageConfig c = store_config("memorydb", "", false);
    c.max_nondurable_transactions_ = max_nondurable;
    rec_ = new RecordingStore();
    ASSERT_EQ(DS_OK, store_.create_store(c, rec_, nullptr));
  }
  // Runs n empty transactions, each a begin followed by an end.
  void run(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(DS_OK, store_.begin_transaction(nullptr));
      ASSERT_EQ(DS_OK, store_.end_transaction());
    }
  }

  DurableStore store_{"/test/durable"};
  RecordingStore* rec_ = nullptr;
};

// With max_nondurable N, ends run in cycles of N nondurable then one durable. For N = 2, ends 3
// and 6 are durable; for N = 0, every end is. Each durable end logs both lines counted below.
TEST_F(TransactionTest, EveryNPlusOnethEndIsDurable) {
  struct Case {
    int max_nondurable;
    std::vector<bool> durable;
  } cases[] = {
      {0, {true, true, true}},
      {2, {false, false, true, false, false, true, false}},
      {1, {false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_nondurable);
    DurableStore store("/test/durable");
    StorageConfig conf = store_config("memorydb", "", false);
    conf.max_nondurable_transactions_ = c.max_nondurable;
    RecordingStore* rec = new RecordingStore();
    ASSERT_EQ(DS_OK, store.create_store(conf, rec, nullptr));
    LogWatch lw;
    for (size_t i = 0; i < c.durable.size(); ++i) {
      ASSERT_EQ(DS_OK, store.begin_transaction(nullptr));
      ASSERT_EQ(DS_OK, store.end_transaction());
    }
    EXPECT_EQ(c.durable, rec->durable);
    int durable_ends = 0;
    for (bool d : c.durable) durable_ends += d ? 1 : 0;
    EXPECT_EQ(durable_ends, lw.count("DurableStore::EndTranaction: Committing this time."));
    EXPECT_EQ(durable_ends, lw.count("DurableStore::end_transaction -- resetting durable count."));
  }
}

// With N = 2: one nondurable end, then make_transaction_durable makes the next end durable and
// restarts the count, so two nondurable ends follow before the next durable one: false, true,
// false, false, true.
TEST_F(TransactionTest, MakeTransactionDurableActsAtOnceAndRestartsTheCount) {
  open(2);
  run(1);
  store_.make_transaction_durable();
  run(4);
  EXPECT_EQ((std::vector<bool>{false, true, false, false, true}), rec_->durable);
}

// A begin while a transaction is open does not reach the implementation again. It logs and hands
// back the same id, and the single end closes it.
TEST_F(TransactionTest, SecondBeginJoinsTheOpenTransaction) {
  open(0);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(0, store_.is_transaction_open());
  ASSERT_EQ(DS_OK, store_.begin_transaction(&a));
  LogWatch lw;
  ASSERT_EQ(DS_OK, store_.begin_transaction(&b));
  EXPECT_TRUE(lw.contains("DurableStore::begin_transaction called with Tx already open."));
  EXPECT_EQ(1, rec_->begin_calls);
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, store_.get_open_transaction());
  EXPECT_EQ(1, store_.is_transaction_open());
  ASSERT_EQ(DS_OK, store_.end_transaction());
  EXPECT_EQ(std::vector<void*>{a}, rec_->ended);
  EXPECT_EQ(0, store_.is_transaction_open());
  EXPECT_EQ(nullptr, store_.get_open_transaction());
}

// For each failing result, the front end returns it unchanged, leaves the caller's txid as it was
// (the junk value never reaches it) and records no open transaction. DS_ERR logs its own line and
// the other results a shared one.
TEST_F(TransactionTest, FailedBeginOpensNothingWhateverTheNegativeResult) {
  open(0);
  for (int result : {static_cast<int>(DS_BUSY), static_cast<int>(DS_ERR), static_cast<int>(DS_EXISTS)}) {
    SCOPED_TRACE(result);
    rec_->begin_result = result;
    void* txid = reinterpret_cast<void*>(0x1234);
    LogWatch lw;
    EXPECT_EQ(result, store_.begin_transaction(&txid));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), txid);
    EXPECT_EQ(0, store_.is_transaction_open());
    EXPECT_EQ(nullptr, store_.get_open_transaction());
    EXPECT_TRUE(lw.contains(result == DS_ERR ? "error in begin_transaction; releasing lock and DS_ERR"
                                             : "in begin_transaction; no transaction open"));
  }
  // The next begin calls the implementation again and succeeds.
  rec_->begin_result = 0;
  // The next successful begin must reach the implementation again, so a failed begin leaves
  // nothing that blocks later ones.
  int calls = rec_->begin_calls;
  void* txid = nullptr;
  EXPECT_EQ(DS_OK, store_.begin_transaction(&txid));
  EXPECT_EQ(calls + 1, rec_->begin_calls);
  EXPECT_NE(nullptr, txid);
}

// An implementation error at end comes back as DS_BUSY, yet the transaction is closed all the
// same.
TEST_F(TransactionTest, FailedEndIsBusyAndStillEndsTheTransaction) {
  open(0);
  rec_->end_result = DS_ERR;
  ASSERT_EQ(DS_OK, store_.begin_transaction(nullptr));
  EXPECT_EQ(DS_BUSY, store_.end_transaction());
  EXPECT_EQ(0, store_.is_transaction_open());
}

// Without DS_CREATE, a missing table gives DS_NOTFOUND and t stays null. With DS_CREATE, the table
// is made with no cache because none was passed, and it then appears in the names and in the info
// string.
TEST_F(TransactionTest, FrontEndForwardsToTheImplementation) {
  open(0);
  EXPECT_EQ(rec_, store_.impl());
  StaticTypedDurableTable* t = nullptr;
  EXPECT_EQ(DS_NOTFOUND, store_.get_table(&t, "x", 0, nullptr));
  EXPECT_EQ(nullptr, t);
  ASSERT_EQ(DS_OK, store_.get_table(&t, "x", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> owner(t);
  EXPECT_EQ(nullptr, t->cache());
  StringVector names;
  EXPECT_EQ(DS_OK, store_.get_table_names(&names));
  EXPECT_EQ(StringVector{"x"}, names);
  EXPECT_FALSE(store_.aux_tables_available());
  EXPECT_EQ(0, store_.create_finalize(store_config("memorydb", "", false)));
  EXPECT_EQ("memorydb: 1 tables in memory", store_.get_info());
}

// ---- failures ----------------------------------------------------------------

TEST(DurableStoreDeathTest, UnknownStorageTypeExitsWithStatusOne) {
  // An unknown storage type ends the process with status 1 from inside create_store, so the check
  // runs in a death-test child.
  EXPECT_EXIT(
      {
        // The child's log goes to its standard error, where the line is
        // looked for.
        dup2(2, 1);
        Log::init("-", LOG_DEBUG, "", "");
        DurableStore store("/test/durable");
        store.create_store(store_config("nosuchdb", "/tmp", false), nullptr);
      },
      ::testing::ExitedWithCode(1),
      "crit: configured storage type 'nosuchdb' not implemented, exiting...");
}

// Calls that need an implementation assert before create_store; a second create_store asserts that
// none exists yet; a non-null cache passed to get_table is rejected by its own assertion.
TEST(DurableStoreDeathTest, CallerContractBreachesStop) {
  DurableStore store("/test/durable");
  EXPECT_DEATH(store.begin_transaction(nullptr), "ASSERTION FAILED \\(impl_ != nullptr\\)");
  EXPECT_DEATH(store.get_info(), "ASSERTION FAILED \\(impl_ != nullptr\\)");
  ASSERT_EQ(DS_OK, store.create_store(store_config("memorydb", "", false), nullptr));
  EXPECT_DEATH(store.create_store(store_config("memorydb", "", false), nullptr),
               "ASSERTION FAILED \\(impl_ == nullptr\\)");
  StaticTypedDurableTable* t = nullptr;
  auto* cache = reinterpret_cast<DurableObjectCache<SerializableObject>*>(0x8);
  EXPECT_DEATH(store.get_table(&t, "x", DS_CREATE, cache), "ASSERTION FAILED \\(cache == 0\\)");
}

// With init off and no directory, initialisation fails with DS_ERR and logs the code. The
// implementation object stays attached, so impl() is not null afterwards.
TEST(DurableStoreInitTest, FailedInitIsLoggedAndKeepsTheImplementation) {
  TempDir dir;
  DurableStore store("/test/durable");
  LogWatch lw;
  EXPECT_EQ(DS_ERR, store.create_store(store_config("filesysdb", dir.file("none"), false), nullptr));
  EXPECT_TRUE(lw.contains("can't initialize filesysdb -1000"));
  EXPECT_NE(nullptr, store.impl());
}

// ---- implementation base ---------------------------------------------------

class BaseStore : public DurableStoreImpl {
 public:
  // A minimal concrete implementation whose required members do nothing. The using declarations
  // make the protected directory helpers callable from the tests.
  BaseStore() : DurableStoreImpl("BaseStore", "/test/base") {}
  int init(const StorageConfig&) override { return 0; }
  int get_table(DurableTableImpl**, const std::string&, int, PrototypeVector&) override { return 0; }
  int del_table(const std::string&) override { return 0; }
  int get_table_names(StringVector*) override { return 0; }
  std::string get_info() override { return ""; }
  using DurableStoreImpl::check_db_dir;
  using DurableStoreImpl::create_db_dir;
  using DurableStoreImpl::prune_db_dir;
};

class BaseTable : public DurableTableImpl {
 public:
  // A do-nothing table that exposes the protected flatten and keeps the base class's other get
  // overloads visible.
  BaseTable() : DurableTableImpl("base", false) {}
  int get(const SerializableObject&, SerializableObject*) override { return 0; }
  using DurableTableImpl::get;
  int put(const SerializableObject&, TypeCollection::TypeCode_t, const SerializableObject*, int) override {
    return 0;
  }
  int del(const SerializableObject&) override { return 0; }
  size_t size() override { return 0; }
  DurableIterator* itr() override { return nullptr; }
  using DurableTableImpl::flatten;
};

TEST(DurableStoreImplTest, CheckDbDir) {
  TempDir dir;
  BaseStore s;
  ASSERT_TRUE(test::write_file(dir.file("file"), "x"));
  struct Case {
    std::string path;
    int result;
    bool exists;
  } cases[] = {
      {dir.path(), 0, true},
      {dir.file("file"), 0, true},  // whether it is a directory is not examined
      {dir.file("missing"), 0, false},
      {dir.file("file/below"), DS_ERR, false},
  };
  for (const Case& c : cases) {
    // e starts at the opposite of the expected value, so each case proves check_db_dir wrote it.
    bool e = !c.exists;
    LogWatch lw;
    EXPECT_EQ(c.result, s.check_db_dir(c.path.c_str(), &e)) << c.path;
    EXPECT_EQ(c.exists, e) << c.path;
    if (c.result != 0) {
      EXPECT_TRUE(lw.contains("error trying to stat database directory " + c.path + ": Not a directory"));
    }
  }
}

// create_db_dir makes the directory with mode 0700 and logs its absolute path. A relative name is
// resolved against the working directory, and an existing path is DS_ERR with EEXIST logged.
TEST(DurableStoreImplTest, CreateDbDirNamesTheFullPath) {
  TempDir dir;
  BaseStore s;
  LogWatch lw;
  std::string abs = dir.file("abs");
  EXPECT_EQ(0, s.create_db_dir(abs.c_str()));
  EXPECT_TRUE(lw.contains("creating new database directory " + abs));
  struct stat st;
  ASSERT_EQ(0, stat(abs.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  lw.mark();
  EXPECT_EQ(0, s.create_db_dir("rel"));
  EXPECT_TRUE(lw.contains("creating new database directory " + dir.path() + "/rel"));
  // The working directory is restored so later tests resolve paths as before.
  ASSERT_EQ(0, chdir(cwd));

  lw.mark();
  EXPECT_EQ(DS_ERR, s.create_db_dir(abs.c_str()));
  EXPECT_TRUE(lw.contains("can't create datastore directory " + abs + ": File exists"));
}

// With a wait of w seconds, prune logs a countdown line w times, from w down to 1, before removing
// the directory. The symlink inside is removed without following it, so the file outside stays
// readable. A name with a space and a semicolon is removed as a literal path.
TEST(DurableStoreImplTest, PruneCountsDownThenRemovesWithoutFollowingLinks) {
  TempDir dir, outside;
  BaseStore s;
  ASSERT_TRUE(test::write_file(outside.file("keep"), "precious"));
  for (int wait : {0, 2}) {
    std::string db = dir.file("db" + std::to_string(wait));
    ASSERT_EQ(0, mkdir(db.c_str(), 0700));
    ASSERT_EQ(0, mkdir((db + "/sub").c_str(), 0700));
    ASSERT_TRUE(test::write_file(db + "/sub/f", "x"));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (db + "/link").c_str()));
    LogWatch lw;
    s.prune_db_dir(db.c_str(), wait);
    EXPECT_FALSE(exists(db));
    EXPECT_EQ(wait, lw.count("PRUNING CONTENTS OF " + db + " IN "));
    if (wait == 2) {
      std::string log = lw.since();
      size_t two = log.find("PRUNING CONTENTS OF " + db + " IN 2 SECONDS");
      size_t one = log.find("PRUNING CONTENTS OF " + db + " IN 1 SECONDS");
      size_t rm = log.find("tidy option removing directory '" + db + "'");
      EXPECT_TRUE(two < one && one < rm && rm != std::string::npos);
    }
  }
  // A name that a shell would read otherwise is taken literally.
  std::string odd = dir.file("a b;touch x");
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  s.prune_db_dir(odd.c_str(), 0);
  EXPECT_FALSE(exists(odd));
  std::string kept;
  EXPECT_TRUE(test::read_file(outside.file("keep"), &kept));
}

// flatten writes a 4-byte length in big-endian order and then the key bytes: 4 + 6 = 10 bytes.
// With room for only 9, it returns 0 and leaves the first byte untouched.
TEST(DurableStoreImplTest, FlattenNeedsRoomForTheWholeKey) {
  BaseTable t;
  TestKey k("abcdef");  // 4-byte length and 6 bytes
  u_char buf[16];
  memset(buf, 0xee, sizeof(buf));
  EXPECT_EQ(0u, t.flatten(k, buf, 9));
  EXPECT_EQ(0xee, buf[0]);
  EXPECT_EQ(10u, t.flatten(k, buf, 10));
  EXPECT_EQ(std::string("\0\0\0\6abcdef", 10), std::string(reinterpret_cast<char*>(buf), 10));
}

// The base defaults return 0 and leave txid as given. get_underlying returns null and aux tables
// are off; the three transaction hooks log that they are not implemented.
TEST(DurableStoreImplTest, DefaultsLeaveTheTransactionIdAndLog) {
  BaseStore s;
  LogWatch lw;
  void* txid = reinterpret_cast<void*>(0x77);
  EXPECT_EQ(0, s.begin_transaction(&txid));
  EXPECT_EQ(reinterpret_cast<void*>(0x77), txid);
  EXPECT_EQ(0, s.end_transaction(txid, true));
  EXPECT_EQ(nullptr, s.get_underlying());
  EXPECT_FALSE(s.aux_tables_available());
  EXPECT_EQ(0, s.create_finalize(store_config("memorydb", "", false)));
  EXPECT_TRUE(lw.contains("DurableStoreImpl::begin_transaction not implemented."));
  EXPECT_TRUE(lw.contains("DurableStoreImpl::end_transaction not implemented."));
  EXPECT_TRUE(lw.contains("DurableStoreImpl::get_underlying not implemented."));
}

// The three-argument get with an allocator panics on a base table, and the message names the
// source file.
TEST(DurableStoreImplDeathTest, GenericMultiTypeGetPanics) {
  BaseTable t;
  SerializableObject* obj = nullptr;
  EXPECT_DEATH(t.get(TestKey("k"), &obj, TypeCollection::allocate),
               "PANIC at storage/DurableStoreImpl.cc:[0-9]+: Generic DurableTableImpl get method "
               "called for multi-type tables");
}

}  // namespace
}  // namespace nubix
