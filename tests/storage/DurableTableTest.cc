// The table operations, run against every store (one parametrised suite),
// and the bad-input cases of the stores: bad table names, a missing or
// unusable store directory, damaged values and pages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nubix/storage/DurableStore.h"
#include "nubix/storage/FileSystemStore.h"
#include "nubix/storage/KeyValueTable.h"
#include "nubix/storage/TypeCollection.h"
#include "nubix/util/HexString.h"
#include "tests/support/LogWatch.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::LogWatch;
using test::open_store;
using test::OtherValue;
using test::store_config;
using test::TempDir;
using test::TestKey;
using test::TestValue;

// Tests the durable table layer: one parametrised suite runs the same put, get, del, size,
// iterator, table-name and transaction checks against each store chosen at build time, and further
// suites probe the bad-input paths of the file-based stores. Each fixture opens a store in a fresh
// temporary directory, opens or creates table "t", and owns the table and the store through smart
// pointers. A table is always released before its store, because a table used after its store
// closed only returns errors. Many checks watch the log through LogWatch, so each expected error
// has both its result code and its message checked.
typedef std::unique_ptr<StaticTypedDurableTable> TablePtr;

// Returns the entry names of a directory, without "." and "..", sorted so that two listings can be
// compared with ==. A directory that can't be opened gives an empty list rather than a failure.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The parameter is the store name given to store_config, so each TEST_P below runs once per store
// in NUBIX_TEST_STORES.
class DurableTableTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dbdir_ = dir_.file("db");
    // The true argument asks store_config for a fresh store; reopen passes false to open the one
    // already on disk.
    store_ = open_store(store_config(GetParam(), dbdir_, true));
    ASSERT_TRUE(store_ != nullptr);
    table_ = open_table("t", DS_CREATE);
    ASSERT_TRUE(table_ != nullptr);
  }

  TablePtr open_table(const std::string& name, int flags) {
    StaticTypedDurableTable* t = nullptr;
    // Any result other than DS_OK, including DS_NOTFOUND and DS_EXISTS, becomes nullptr; on
    // success the caller takes ownership of the table.
    if (store_->get_table(&t, name, flags, nullptr) != DS_OK) return nullptr;
    return TablePtr(t);
  }

  // Reopens the store (a durable store keeps what was put).
  void reopen() {
    // The table goes before the store: a table that outlives its store gives DS_ERR, as the
    // Berkeley DB test below shows.
    table_.reset();
    store_.reset();
    store_ = open_store(store_config(GetParam(), dbdir_, false));
    ASSERT_TRUE(store_ != nullptr);
    // Flags 0 opens "t" without creating it, so a store that lost the table makes the assertion
    // fail.
    table_ = open_table("t", 0);
    ASSERT_TRUE(table_ != nullptr);
  }

  // The in-memory store keeps nothing across a reopen, so tests skip their reopen checks for it.
  bool durable() const { return std::string(GetParam()) != "memorydb"; }

  TempDir dir_;
  std::string dbdir_;
  std::unique_ptr<DurableStore> store_;
  TablePtr table_;
};

// Each case puts into a fresh key, so cases can't see one another's values.
TEST_P(DurableTableTest, PutFlagsDecideBetweenCreateReplaceAndRefuse) {
  struct Case {
    bool existing;
    int flags;
    int result;
    // The table reads as follows: 0 and DS_EXCL alone replace only an existing entry; DS_CREATE
    // creates or replaces; DS_CREATE|DS_EXCL creates only, so on an existing key it gives
    // DS_EXISTS and the old value stays.
    bool new_value_stored;  // else the old value (or nothing) remains
  } cases[] = {
      {false, 0, DS_NOTFOUND, false},
      {true, 0, DS_OK, true},
      {false, DS_CREATE, DS_OK, true},
      {true, DS_CREATE, DS_OK, true},
      {false, DS_CREATE | DS_EXCL, DS_OK, true},
      {true, DS_CREATE | DS_EXCL, DS_EXISTS, false},
      {false, DS_EXCL, DS_NOTFOUND, false},
      {true, DS_EXCL, DS_OK, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    // For example, case 5 uses "key5", puts "old" first, then gets DS_EXISTS and must read back
    // old_v.
    TestKey key("key" + std::to_string(i++));
    TestValue old_v(1, "old"), new_v(2, "new");
    if (c.existing) {
      ASSERT_EQ(DS_OK, table_->put(key, &old_v, DS_CREATE));
    }
    EXPECT_EQ(c.result, table_->put(key, &new_v, c.flags));
    // The sentinel value shows that a get that finds nothing leaves the output object unchanged.
    TestValue got(99, "untouched");
    int r = table_->get(key, &got);
    if (c.new_value_stored) {
      EXPECT_EQ(DS_OK, r);
      EXPECT_EQ(new_v, got);
    } else if (c.existing) {
      EXPECT_EQ(DS_OK, r);
      EXPECT_EQ(old_v, got);
    } else {
      EXPECT_EQ(DS_NOTFOUND, r);
      EXPECT_EQ(TestValue(99, "untouched"), got);
    }
  }
}

TEST_P(DurableTableTest, DelAndSizeFollowTheEntries) {
  TestValue v(7, "seven");
  EXPECT_EQ(0u, table_->size());
  EXPECT_EQ(DS_NOTFOUND, table_->del(TestKey("a")));
  ASSERT_EQ(DS_OK, table_->put(TestKey("a"), &v, DS_CREATE));
  ASSERT_EQ(DS_OK, table_->put(TestKey("b"), &v, DS_CREATE));
  // A second DS_CREATE put on "a" replaces it, so the count stays at two.
  ASSERT_EQ(DS_OK, table_->put(TestKey("a"), &v, DS_CREATE));
  EXPECT_EQ(2u, table_->size());
  EXPECT_EQ(DS_OK, table_->del(TestKey("a")));
  EXPECT_EQ(DS_NOTFOUND, table_->del(TestKey("a")));
  TestValue got;
  EXPECT_EQ(DS_NOTFOUND, table_->get(TestKey("a"), &got));
  EXPECT_EQ(1u, table_->size());
}

TEST_P(DurableTableTest, IteratorVisitsEveryKeyOnceInFlattenedKeyOrderWithItsValue) {
  // The keys include the empty string, embedded NULs, a control byte and a long key, so the
  // ordering is checked on awkward bytes as well as plain text.
  std::vector<std::string> keys = {"", "a", "b", "ab", "zz", "\x01", std::string("\0\0", 2), "hello",
                                   "hello world", std::string(100, 'x')};
  // The fixed seed makes the insertion order scrambled but the same on every run.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
  for (const std::string& k : keys) {
    TestValue v(static_cast<u_int32_t>(k.size()), "value of " + k);
    ASSERT_EQ(DS_OK, table_->put(TestKey(k), &v, DS_CREATE));
  }
  std::vector<std::string> want;
  // The expected order is that of the flattened key bytes, not of the raw strings.
  for (const std::string& k : keys) want.push_back(TestKey(k).flat());
  std::sort(want.begin(), want.end());

  // The second pass reopens the store and walks again, to show the order and the values survive on
  // disk.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!durable()) break;
      reopen();
    }
    std::unique_ptr<DurableIterator> it(table_->itr());
    ASSERT_TRUE(it != nullptr);
    TestValue none;
    // Until next() has been called there is no current entry, so reading a value is an error.
    EXPECT_EQ(DS_ERR, it->get_value(&none)) << "before the first next()";
    std::vector<std::string> seen;
    int r;
    while ((r = it->next()) == DS_OK) {
      TestKey k;
      ASSERT_EQ(DS_OK, it->get_key(&k));
      seen.push_back(k.flat());
      TestValue v;
      ASSERT_EQ(DS_OK, it->get_value(&v));
      // Each value was built from its key's length and text, so a value paired with the wrong key
      // fails here.
      EXPECT_EQ(TestValue(static_cast<u_int32_t>(k.k.size()), "value of " + k.k), v);
    }
    EXPECT_EQ(DS_NOTFOUND, r);
    // After the end, a further next() keeps giving DS_NOTFOUND rather than restarting.
    EXPECT_EQ(DS_NOTFOUND, it->next());
    EXPECT_EQ(want, seen);
    EXPECT_EQ(keys.size(), table_->size());
  }
}

TEST_P(DurableTableTest, EntriesDeletedWhileIteratingAreNotLost) {
  TestValue v(1, "v");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(DS_OK, table_->put(TestKey(std::to_string(100 + i)), &v, DS_CREATE));
  std::unique_ptr<DurableIterator> it(table_->itr());
  int seen = 0;
  while (it->next() == DS_OK) {
    TestKey k;
    ASSERT_EQ(DS_OK, it->get_key(&k));
    ++seen;
    // Deleting the current entry must not end or derail the walk.
    EXPECT_EQ(DS_OK, table_->del(k));
    TestValue gone;
    // The current entry is gone, so its value now reads as not found rather than as stale data.
    EXPECT_EQ(DS_NOTFOUND, it->get_value(&gone));
  }
  // All 20 keys must still be visited although each one was removed as it was reached.
  EXPECT_EQ(20, seen);
  EXPECT_EQ(0u, table_->size());
}

TEST_P(DurableTableTest, GetTableFlagsAndDelTable) {
  EXPECT_TRUE(open_table("u", 0) == nullptr);
  // A non-null marker, so the check that follows can show that a DS_NOTFOUND leaves the
  // out-pointer untouched.
  StaticTypedDurableTable* t = reinterpret_cast<StaticTypedDurableTable*>(0x1);
  EXPECT_EQ(DS_NOTFOUND, store_->get_table(&t, "u", 0, nullptr));
  EXPECT_EQ(reinterpret_cast<StaticTypedDurableTable*>(0x1), t);
  // "t" was created in SetUp, so DS_EXCL refuses it.
  EXPECT_EQ(DS_EXISTS, store_->get_table(&t, "t", DS_CREATE | DS_EXCL, nullptr));
  TablePtr u = open_table("u", DS_CREATE | DS_EXCL);
  ASSERT_TRUE(u != nullptr);
  // The name must agree through both the wrapper and its impl().
  EXPECT_STREQ("u", u->impl()->name());
  EXPECT_EQ("u", u->name());
  TestValue v(3, "x");
  ASSERT_EQ(DS_OK, u->put(TestKey("k"), &v, DS_CREATE));
  // Closing the table keeps its entries; reopening with flags 0 finds it again.
  u.reset();
  EXPECT_TRUE(open_table("u", 0) != nullptr);

  EXPECT_EQ(DS_OK, store_->del_table("u"));
  EXPECT_EQ(DS_NOTFOUND, store_->del_table("u"));
  EXPECT_TRUE(open_table("u", 0) == nullptr);
  // A table recreated after del_table must start empty.
  u = open_table("u", DS_CREATE);
  ASSERT_TRUE(u != nullptr);
  EXPECT_EQ(0u, u->size()) << "a deleted table's entries came back";
}

TEST_P(DurableTableTest, TableNamesAreExactlyTheCallersTables) {
  TablePtr b = open_table("beta", DS_CREATE);
  TablePtr a = open_table("alpha.x", DS_CREATE);
  TestValue v(1, "v");
  ASSERT_EQ(DS_OK, a->put(TestKey("k"), &v, DS_CREATE));
  // The stale entry checks that get_table_names replaces the vector's contents rather than
  // appending.
  StringVector names = {"stale"};
  ASSERT_EQ(DS_OK, store_->get_table_names(&names));
  // Names come back sorted, and a dotted name stays a single table name.
  EXPECT_EQ((StringVector{"alpha.x", "beta", "t"}), names);
  // The table is closed before del_table removes it.
  a.reset();
  ASSERT_EQ(DS_OK, store_->del_table("alpha.x"));
  ASSERT_EQ(DS_OK, store_->get_table_names(&names));
  EXPECT_EQ((StringVector{"beta", "t"}), names);
}

TEST_P(DurableTableTest, BadTableNamesAreRefusedAndReachNothingOutside) {
  // The last name holds an embedded NUL; a string of 5 bytes keeps it from cutting the name short.
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "../outside", "/abs",
                                        std::string("nul\0x", 5)};
  // The listing is of the parent of the store directory, so a name that escaped the store and made
  // a file there would show up.
  const std::vector<std::string> before = list_names(dir_.path());
  for (const std::string& name : bad) {
    SCOPED_TRACE("name '" + name + "'");
    LogWatch lw;
    StaticTypedDurableTable* t = nullptr;
    EXPECT_EQ(DS_ERR, store_->get_table(&t, name, DS_CREATE, nullptr));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(DS_ERR, store_->del_table(name));
    // Each bad name logs exactly twice: once from get_table and once from del_table.
    EXPECT_EQ(2, lw.count("invalid table name"));
  }
  EXPECT_EQ(before, list_names(dir_.path()));
  // Flags 0 checks that "t" survived all the refused names untouched.
  TablePtr t = open_table("t", 0);
  EXPECT_TRUE(t != nullptr) << "a refused name removed a table";
}

TEST_P(DurableTableTest, MultiTypeValuesComeBackAsTheirTypes) {
  // The type registry is reached through a single instance(); codes 9101 and 9102 map to the two
  // test value types.
  TypeCollection* types = TypeCollection::instance();
  types->add<TestValue>(9101, "TestValue");
  types->add<OtherValue>(9102, "OtherValue");
  // A type code already taken gives DS_EXISTS, whatever type and name come with it.
  EXPECT_EQ(DS_EXISTS, types->add<OtherValue>(9101, "again"));
  TestValue a(5, "five");
  OtherValue b;
  b.x = 0x1122334455667788ull;
  ASSERT_EQ(DS_OK, table_->put(TestKey("a"), &a, DS_CREATE, 9101));
  ASSERT_EQ(DS_OK, table_->put(TestKey("b"), &b, DS_CREATE, 9102));
  // Code 9199 was never registered; the put still succeeds and the failure shows only on reading.
  ASSERT_EQ(DS_OK, table_->put(TestKey("c"), &b, DS_CREATE, 9199));

  SerializableObject* got = nullptr;
  // With the allocator the table builds an object of the stored type; the caller owns it, hence
  // the unique_ptr.
  ASSERT_EQ(DS_OK, table_->impl()->get(TestKey("a"), &got, TypeCollection::allocate));
  std::unique_ptr<SerializableObject> owner(got);
  TestValue* ta = dynamic_cast<TestValue*>(got);
  ASSERT_TRUE(ta != nullptr);
  EXPECT_EQ(a, *ta);
  ASSERT_EQ(DS_OK, table_->impl()->get(TestKey("b"), &got, TypeCollection::allocate));
  // The reset frees the first object before taking the second.
  owner.reset(got);
  OtherValue* tb = dynamic_cast<OtherValue*>(got);
  ASSERT_TRUE(tb != nullptr);
  EXPECT_EQ(b.x, tb->x);

  got = nullptr;
  LogWatch lw;
  EXPECT_EQ(DS_BADTYPE, table_->impl()->get(TestKey("c"), &got, TypeCollection::allocate));
  // On DS_BADTYPE no object is handed back, so nothing leaks.
  EXPECT_EQ(nullptr, got);
  EXPECT_TRUE(lw.contains("unknown type code 9199"));
  EXPECT_EQ(DS_NOTFOUND, table_->impl()->get(TestKey("d"), &got, TypeCollection::allocate));
}

TEST_P(DurableTableTest, ValueOfAnotherShapeIsAnErrorNotData) {
  OtherValue o;
  o.x = 42;
  // Type code 0 stores OtherValue's 8 bytes untyped, so the later get decodes them as a TestValue.
  ASSERT_EQ(DS_OK, table_->impl()->put(TestKey("k"), 0, &o, DS_CREATE));
  TestValue got(1, "untouched");
  LogWatch lw;
  // 8 bytes read as a 4-byte number and a 4-byte length of 42 bytes.
  EXPECT_EQ(DS_ERR, table_->get(TestKey("k"), &got));
  EXPECT_TRUE(lw.contains("damaged value"));
}

TEST_P(DurableTableTest, UnusableKeysAreRefused) {
  TestValue v(1, "v");
  // The 2000-byte key is refused with DS_BUFSIZE by put, get and del alike.
  TestKey big(std::string(2000, 'k'));
  LogWatch lw;
  EXPECT_EQ(DS_BUFSIZE, table_->put(big, &v, DS_CREATE));
  EXPECT_EQ(DS_BUFSIZE, table_->get(big, &v));
  EXPECT_EQ(DS_BUFSIZE, table_->del(big));
  EXPECT_TRUE(lw.contains("longer than"));
  // A key object without fields has no bytes to name an entry by.
  SerializableObject no_fields;
  EXPECT_EQ(DS_ERR, table_->put(no_fields, &v, DS_CREATE));
  EXPECT_EQ(DS_ERR, table_->get(no_fields, &v));
  EXPECT_TRUE(lw.contains("key flattens to no bytes"));
  // Neither refused key left an entry behind.
  EXPECT_EQ(0u, table_->size());
}

TEST_P(DurableTableTest, TransactionsEndAndWhatWasPutStays) {
  void* txid = nullptr;
  ASSERT_EQ(DS_OK, store_->begin_transaction(&txid));
  TestValue v(11, "in tx");
  ASSERT_EQ(DS_OK, table_->put(TestKey("k1"), &v, DS_CREATE));
  ASSERT_EQ(DS_OK, store_->end_transaction());
  ASSERT_EQ(DS_OK, store_->begin_transaction(&txid));
  ASSERT_EQ(DS_OK, table_->put(TestKey("k2"), &v, DS_CREATE));
  // The second transaction is made durable before it ends; both forms must keep what was put.
  store_->make_transaction_durable();
  ASSERT_EQ(DS_OK, store_->end_transaction());
  // Reopening, on stores that keep data, shows both puts were committed, not just held in memory.
  if (durable()) reopen();
  TestValue got;
  EXPECT_EQ(DS_OK, table_->get(TestKey("k1"), &got));
  EXPECT_EQ(v, got);
  EXPECT_EQ(DS_OK, table_->get(TestKey("k2"), &got));
  // get_info has to report something for every store.
  EXPECT_FALSE(store_->get_info().empty());
}

// The PostgreSQL build of this file (PostgreSQLTableTest) runs the suite on
// a server of its own.
#ifdef NUBIX_TEST_POSTGRESQL
#define NUBIX_TEST_STORES "postgresql"
#else
// The non-PostgreSQL build runs the suite on the three local stores.
#define NUBIX_TEST_STORES "memorydb", "filesysdb", "berkeleydb"
#endif
INSTANTIATE_TEST_SUITE_P(Stores, DurableTableTest, ::testing::Values(NUBIX_TEST_STORES),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // The store name becomes the test-name suffix, so a failure shows which
                           // store it came from.
                           return std::string(p.param);
                         });

// A missing, unusable or wrong store directory: an error result and a log
// line, never a stopped process.
class DurableStoreDirTest : public ::testing::TestWithParam<const char*> {};

// Each case names a directory that can't hold a store, paired with the log text it must produce.
TEST_P(DurableStoreDirTest, UnusableDirectoryIsAnError) {
  TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("plain"), "x"));
  struct Case {
    std::string dbdir;
    bool init;
    const char* log;
  } cases[] = {
      {dir.file("missing"), false, "does not exist"},
      {dir.file("missing/deeper"), true, "can't create datastore directory"},
      {dir.file("plain"), false, "is not a directory"},
      {dir.file("plain/sub"), true, "error trying to stat database directory"},
      {"", true, "no database directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbdir);
    LogWatch lw;
    DurableStore store("/test/durable");
    // Every case must fail with DS_ERR rather than stop the process.
    EXPECT_EQ(DS_ERR, store.create_store(store_config(GetParam(), c.dbdir, c.init), nullptr));
    EXPECT_TRUE(lw.contains(c.log)) << lw.since();
    // Besides the specific message, each store logs a general failure naming itself.
    EXPECT_TRUE(lw.contains(std::string("can't initialize ") + GetParam() + " "));
  }
}

TEST_P(DurableStoreDirTest, TidyRemovesTheOldStore) {
  TempDir dir;
  std::string dbdir = dir.file("db");
  {
    // The first store, with table "t", is closed at the end of the block before the tidy open
    // starts.
    auto store = open_store(store_config(GetParam(), dbdir, true));
    ASSERT_TRUE(store != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store->get_table(&t, "t", DS_CREATE, nullptr));
    delete t;
  }
  StorageConfig c = store_config(GetParam(), dbdir, true);
  // tidy_ with tidy_wait_ of 0 removes the old store at once when opening.
  c.tidy_ = true;
  c.tidy_wait_ = 0;
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  StringVector names;
  ASSERT_EQ(DS_OK, store->get_table_names(&names));
  // The "t" created above is gone, so tidy left no table behind.
  EXPECT_TRUE(names.empty());
}

INSTANTIATE_TEST_SUITE_P(FileStores, DurableStoreDirTest, ::testing::Values("filesysdb", "berkeleydb"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// The file-system store's own layout: hex file names, damaged files.
class FileSystemStoreTest : public ::testing::Test {
 protected:
  // The file-system store is opened directly, so the tests can reach its files and its descriptor
  // cache.
  void SetUp() override {
    dbdir_ = dir_.file("db");
    store_ = open_store(store_config("filesysdb", dbdir_, true));
    ASSERT_TRUE(store_ != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store_->get_table(&t, "t", DS_CREATE, nullptr));
    table_.reset(t);
  }
  std::string value_path(const TestKey& k) const {
    std::string flat = k.flat();
    // A value lives at <dbdir>/t/<hex of flattened key>; the tests read and damage that file
    // directly.
    return dbdir_ + "/t/" + hex2str(reinterpret_cast<const u_char*>(flat.data()), flat.size());
  }

  TempDir dir_;
  std::string dbdir_;
  std::unique_ptr<DurableStore> store_;
  TablePtr table_;
};

TEST_F(FileSystemStoreTest, KeyIsTheHexFileNameAndNoKeyNamesAPath) {
  TestValue v(1, "v");
  // The key spells a path out of the store, but becomes a hex file name.
  TestKey k("../../etc/x");
  ASSERT_EQ(DS_OK, table_->put(k, &v, DS_CREATE));
  // The substr drops dbdir_ and "/t/", three characters, leaving just the one hex file name.
  EXPECT_EQ(std::vector<std::string>{value_path(k).substr(dbdir_.size() + 3)}, list_names(dbdir_ + "/t"));
  std::string bytes;
  ASSERT_TRUE(test::read_file(value_path(k), &bytes));
  ExpandableBuffer want;
  KeyValueTable::encode_value(TypeCollection::UNTYPED, &v, &want);
  EXPECT_EQ(std::string(want.raw_buf(), want.len()), bytes);
  // For TestValue(1, "v"): the type field, a 4-byte number, a 4-byte length and 1 byte of text,
  // then the checksum.
  EXPECT_EQ(StoredValueFormat::TYPE_SIZE + 4 + 4 + 1 + StoredValueFormat::CRC_SIZE, bytes.size());
}

// Every single-byte change to the value file must be caught.
TEST_F(FileSystemStoreTest, DamagedValueFileIsAnErrorEveryByte) {
  TestValue v(0xabcdef, "some text");
  TestKey k("k");
  ASSERT_EQ(DS_OK, table_->put(k, &v, DS_CREATE));
  std::string good;
  ASSERT_TRUE(test::read_file(value_path(k), &good));
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Flipping bit 0x20 changes each byte, whether it sits in the type, the length, the text or
    // the checksum.
    bad[i] ^= 0x20;
    ASSERT_TRUE(test::write_file(value_path(k), bad));
    // A put or del drops a cached descriptor; an outside change needs this.
    static_cast<FileSystemStore*>(store_->impl())->forget(value_path(k));
    TestValue got(1, "untouched");
    LogWatch lw;
    EXPECT_EQ(DS_ERR, table_->get(k, &got)) << "byte " << i;
    EXPECT_TRUE(lw.contains("damaged value")) << "byte " << i;
  }
  // Every truncated file, from empty to one byte short, must also be an error.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_TRUE(test::write_file(value_path(k), good.substr(0, cut)));
    static_cast<FileSystemStore*>(store_->impl())->forget(value_path(k));
    TestValue got;
    EXPECT_EQ(DS_ERR, table_->get(k, &got)) << "cut at " << cut;
  }
}

TEST_F(FileSystemStoreTest, DescriptorCacheIsBoundedAndFollowsReplacement) {
  // The false init reopens the existing store, this time with room for only three cached
  // descriptors.
  StorageConfig c = store_config("filesysdb", dbdir_, false);
  c.fs_fd_cache_size_ = 3;
  table_.reset();
  store_.reset();
  store_ = open_store(c);
  ASSERT_TRUE(store_ != nullptr);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store_->get_table(&t, "t", DS_CREATE, nullptr));
  table_.reset(t);
  FileSystemStore* fs = static_cast<FileSystemStore*>(store_->impl());
  // Ten values against a cache of three make the cache evict while the values are read back.
  for (u_int32_t i = 0; i < 10; ++i) {
    TestValue v(i, "v");
    ASSERT_EQ(DS_OK, table_->put(TestKey(std::to_string(i)), &v, DS_CREATE));
  }
  for (int round = 0; round < 2; ++round) {
    for (u_int32_t i = 0; i < 10; ++i) {
      TestValue got;
      ASSERT_EQ(DS_OK, table_->get(TestKey(std::to_string(i)), &got));
      EXPECT_EQ(i, got.n);
      // The count must stay at three or fewer after every get, not just at the end.
      EXPECT_LE(fs->cached_fds(), 3u);
    }
  }
  // A value read through a cached descriptor, then replaced: the new one.
  TestValue got, v2(77, "new");
  ASSERT_EQ(DS_OK, table_->get(TestKey("9"), &got));
  // Flags 0 replace the entry whose descriptor was just cached; the next get must see the new
  // value, not the old file.
  ASSERT_EQ(DS_OK, table_->put(TestKey("9"), &v2, 0));
  ASSERT_EQ(DS_OK, table_->get(TestKey("9"), &got));
  EXPECT_EQ(v2, got);
}

TEST_F(FileSystemStoreTest, LeftoverTempFilesAreIgnoredAndCleared) {
  TestValue v(1, "v");
  ASSERT_EQ(DS_OK, table_->put(TestKey("a"), &v, DS_CREATE));
  // A ".tmp" file named like a key, and a file whose name is not hex, stand for what an unfinished
  // write could leave.
  ASSERT_TRUE(test::write_file(value_path(TestKey("b")) + ".tmp", "half a value"));
  ASSERT_TRUE(test::write_file(dbdir_ + "/t/not-a-key", "x"));
  // Only "a" counts; neither extra file is taken for an entry.
  EXPECT_EQ(1u, table_->size());
  table_.reset();
  StaticTypedDurableTable* t = nullptr;
  // Opening the table again is what removes the leftover temporary file.
  ASSERT_EQ(DS_OK, store_->get_table(&t, "t", 0, nullptr));
  table_.reset(t);
  // The temporary file must no longer exist.
  EXPECT_EQ(0, access((value_path(TestKey("b")) + ".tmp").c_str(), F_OK) == 0 ? 1 : 0);
  TestValue got;
  // The half-written "b" never becomes an entry.
  EXPECT_EQ(DS_NOTFOUND, table_->get(TestKey("b"), &got));
}

TEST_F(FileSystemStoreTest, TableThatIsNotADirectoryIsAnError) {
  // A regular file stands where the directory of table "flat" would be.
  ASSERT_TRUE(test::write_file(dbdir_ + "/flat", "x"));
  LogWatch lw;
  StaticTypedDurableTable* t = nullptr;
  EXPECT_EQ(DS_ERR, store_->get_table(&t, "flat", DS_CREATE, nullptr));
  EXPECT_EQ(DS_ERR, store_->del_table("flat"));
  EXPECT_TRUE(lw.contains("is not a directory"));
  StringVector names;
  ASSERT_EQ(DS_OK, store_->get_table_names(&names));
  // The file is not listed as a table.
  EXPECT_EQ(StringVector{"t"}, names);
}

TEST_F(FileSystemStoreTest, DelTableDoesNotFollowSymbolicLinks) {
  TempDir outside;
  ASSERT_TRUE(test::write_file(outside.file("keep"), "precious"));
  // A link inside the table directory points at a directory outside the store.
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dbdir_ + "/t/link").c_str()));
  table_.reset();
  EXPECT_EQ(DS_OK, store_->del_table("t"));
  std::string s;
  // Deleting the table removed the link, not the files it pointed at.
  EXPECT_TRUE(test::read_file(outside.file("keep"), &s));
  EXPECT_EQ("precious", s);
}

// Berkeley DB specifics: the shared file, configuration checks, damage.
TEST(BerkeleyDBStoreTest, SharedFileHoldsEveryTable) {
  TempDir dir;
  StorageConfig c = store_config("berkeleydb", dir.file("db"), true);
  // With a shared file every table lives in one file, called "all.db" here.
  c.db_sharefile_ = true;
  c.dbname_ = "all";
  {
    auto store = open_store(c);
    ASSERT_TRUE(store != nullptr);
    for (const char* name : {"one", "two", "three"}) {
      StaticTypedDurableTable* t = nullptr;
      ASSERT_EQ(DS_OK, store->get_table(&t, name, DS_CREATE, nullptr));
      TestValue v(1, name);
      EXPECT_EQ(DS_OK, t->put(TestKey("k"), &v, DS_CREATE));
      delete t;
    }
    EXPECT_EQ(DS_OK, store->del_table("two"));
    // A second delete of the same table gives DS_NOTFOUND.
    EXPECT_EQ(DS_NOTFOUND, store->del_table("two"));
  }
  std::vector<std::string> files = list_names(dir.file("db"));
  EXPECT_TRUE(std::find(files.begin(), files.end(), "all.db") != files.end());
  // No per-table file was made.
  EXPECT_TRUE(std::find(files.begin(), files.end(), "one.db") == files.end());
  // The store is reopened from disk rather than made anew, so the names below come from the shared
  // file.
  c.init_ = false;
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  StringVector names;
  ASSERT_EQ(DS_OK, store->get_table_names(&names));
  // The deleted "two" stays gone and the others keep their values.
  EXPECT_EQ((StringVector{"one", "three"}), names);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&t, "three", 0, nullptr));
  std::unique_ptr<StaticTypedDurableTable> owner(t);
  TestValue got;
  EXPECT_EQ(DS_OK, t->get(TestKey("k"), &got));
  EXPECT_EQ("three", got.s);
}

TEST(BerkeleyDBStoreTest, ImpossibleConfigurationsAreRefused) {
  TempDir dir;
  struct Case {
    bool mpool, log, txn;
    const char* line;
  } cases[] = {
      {false, true, true, "need the memory pool"},
      {true, false, true, "transactions need the log"},
  };
  for (const Case& k : cases) {
    StorageConfig c = store_config("berkeleydb", dir.file("db"), true);
    c.db_mpool_ = k.mpool;
    c.db_log_ = k.log;
    c.db_txn_ = k.txn;
    LogWatch lw;
    DurableStore store("/test/durable");
    EXPECT_EQ(DS_ERR, store.create_store(c, nullptr));
    EXPECT_TRUE(lw.contains(k.line));
  }
  // Without transactions the store works, untransacted.
  StorageConfig c = store_config("berkeleydb", dir.file("plain"), true);
  c.db_txn_ = false;
  c.db_log_ = false;
  auto store = open_store(c);
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&t, "t", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> owner(t);
  TestValue v(1, "x"), got;
  // With transactions off, begin and end still return DS_OK and the put lands directly.
  ASSERT_EQ(DS_OK, store->begin_transaction(nullptr));
  EXPECT_EQ(DS_OK, t->put(TestKey("k"), &v, DS_CREATE));
  EXPECT_EQ(DS_OK, store->end_transaction());
  EXPECT_EQ(DS_OK, t->get(TestKey("k"), &got));
}

TEST(BerkeleyDBStoreTest, TableOutlivingItsStoreGivesErrors) {
  TempDir dir;
  auto store = open_store(store_config("berkeleydb", dir.file("db"), true));
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&t, "t", DS_CREATE, nullptr));
  std::unique_ptr<StaticTypedDurableTable> owner(t);
  // The store closes while the table is still held.
  store.reset();
  TestValue v(1, "x");
  LogWatch lw;
  // Put and get give DS_ERR and log, rather than using a closed store.
  EXPECT_EQ(DS_ERR, t->put(TestKey("k"), &v, DS_CREATE));
  EXPECT_EQ(DS_ERR, t->get(TestKey("k"), &v));
  EXPECT_TRUE(lw.contains("after its store closed"));
}

TEST(BerkeleyDBStoreTest, DamagedPageIsAnErrorNotACrash) {
  TempDir dir;
  const std::string dbdir = dir.file("db");
  // 400 values of 200 bytes make a file that the size check below finds larger than 32768 bytes.
  const int N = 400;
  {
    auto store = open_store(store_config("berkeleydb", dbdir, true));
    ASSERT_TRUE(store != nullptr);
    StaticTypedDurableTable* t = nullptr;
    ASSERT_EQ(DS_OK, store->get_table(&t, "t", DS_CREATE, nullptr));
    // The table is closed at the end of the block, before its store.
    std::unique_ptr<StaticTypedDurableTable> owner(t);
    for (int i = 0; i < N; ++i) {
      TestValue v(i, std::string(200, 'a' + i % 26));
      ASSERT_EQ(DS_OK, t->put(TestKey(std::to_string(i)), &v, DS_CREATE));
    }
  }
  std::string bytes;
  ASSERT_TRUE(test::read_file(dbdir + "/t.db", &bytes));
  // A file this large leaves its middle away from its opening bytes, which is where the damage
  // goes.
  ASSERT_GT(bytes.size(), 8192u * 4);
  // Scribble over the middle of the file: pages of the btree, not its
  // metadata page.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 512; ++i) bytes[i] ^= 0x5a;
  ASSERT_TRUE(test::write_file(dbdir + "/t.db", bytes));

  LogWatch lw;
#ifdef __SANITIZE_ADDRESS__
  // Berkeley DB does not free all of an environment that a checksum
  // failure put into panic mode; that memory is its own, not ours.
  __lsan_disable();
#endif
  auto store = open_store(store_config("berkeleydb", dbdir, false));
  // Damage may show at store open, at table open, or only in some gets; each counts as an error,
  // and good reads must still hold the right value.
  int errors = 0, good = 0;
  if (store == nullptr) {
    ++errors;  // recovery met the damage: init refused the store
  } else {
    StaticTypedDurableTable* t = nullptr;
    int r = store->get_table(&t, "t", 0, nullptr);
    if (r != DS_OK) {
      EXPECT_EQ(DS_ERR, r);
      ++errors;
    } else {
      std::unique_ptr<StaticTypedDurableTable> owner(t);
      for (int i = 0; i < N; ++i) {
        TestValue got;
        int g = t->get(TestKey(std::to_string(i)), &got);
        if (g == DS_OK) {
          EXPECT_EQ(static_cast<u_int32_t>(i), got.n);
          EXPECT_EQ(std::string(200, 'a' + i % 26), got.s);
          ++good;
        } else {
          EXPECT_EQ(DS_ERR, g) << i;
          ++errors;
        }
      }
    }
  }
  // The store is closed while leak checking is still off, so the memory freed at close is not
  // counted.
  store.reset();
#ifdef __SANITIZE_ADDRESS__
  __lsan_enable();
#endif
  // At least one error must show, and Berkeley DB must have logged it.
  EXPECT_GT(errors, 0) << "the damage went unnoticed";
  EXPECT_TRUE(lw.contains("Berkeley DB")) << lw.since();
  // The counts are printed, since how many keys survive depends on where the damage fell.
  printf("damaged page: %d keys read back good, %d errors\n", good, errors);
}

}  // namespace
}  // namespace nubix
