// SQL serialization: the exact statement texts, the statements run on a real
// SQLite database and read back with SQLExtract for every field type,
// hostile values, and SQLExtract's handling of odd result texts.
#include "nubix/serialize/SQLSerialize.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nubix/serialize/SQLiteImplementation.h"
#include "tests/support/LogWatch.h"
#include "tests/support/Fields.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::Fields;

// A one-field object nested inside Every and Wrapped, so its port column gets a prefix.
struct Addr : public SerializableObject {
  u_int16_t port = 0;
  void serialize(SerializeAction* a) override { a->process("port", &port); }
};

// Puts Addr one level deeper, which gives column names with two prefixes such as
// outer__addr__port.
struct Wrapped : public SerializableObject {
  Addr addr;
  void serialize(SerializeAction* a) override { a->process("addr", &addr); }
};

// A record with a field of every type, a nested object whose field has the
// same name as an outer one, and an object nested two deep.
struct Every : public SerializableObject {
  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int16_t u16 = 0;
  u_int8_t u8 = 0;
  int64_t s64 = 0;
  int32_t s32 = 0;
  int16_t s16 = 0;
  int8_t s8 = 0;
  bool flag = false;
  std::string name;
  u_char fixed[4] = {0, 0, 0, 0};
  // The counted and terminated carriers are filled by fill with ownership off. Buffers read back
  // by SQLExtract come back owned.
  BufferCarrier<unsigned char> counted;
  BufferCarrier<unsigned char> term;
  Addr addr;
  u_int16_t port = 0;
  Wrapped outer;

  Every() = default;
  // Copies are disallowed because the destructor frees any owned carrier buffers.
  Every(const Every&) = delete;
  ~Every() override {
    // The destructor frees a buffer only when the carrier owns it, so fill's static arrays are
    // never freed.
    if (counted.pass_ownership()) free(counted.buf());
    if (term.pass_ownership()) free(term.buf());
  }

  void serialize(SerializeAction* a) override {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("s64", &s64);
    a->process("s32", &s32);
    a->process("s16", &s16);
    a->process("s8", &s8);
    a->process("flag", &flag);
    a->process("name", &name);
    a->process("fixed", fixed, sizeof(fixed));
    a->process("counted", &counted);
    // A byte string ended by ';'. Read back, it keeps the bytes up to and including the first ';'.
    a->process("term", &term, static_cast<u_char>(';'));
    a->process("addr", &addr);
    // This field shares its name with addr's field, so the columns stay apart only through the
    // addr__ prefix.
    a->process("port", &port);
    a->process("outer", &outer);
  }
};

// Builds the string from the carrier's length rather than from a terminator, so embedded zero
// bytes still compare.
std::string bytes_of(const BufferCarrier<unsigned char>& c) {
  return std::string(reinterpret_cast<const char*>(c.buf()), c.len());
}

// term is left out here because it comes back with a different length; the round-trip test checks
// it separately.
void expect_same(const Every& want, const Every& got) {
  EXPECT_EQ(want.u64, got.u64);
  EXPECT_EQ(want.u32, got.u32);
  EXPECT_EQ(want.u16, got.u16);
  EXPECT_EQ(want.u8, got.u8);
  EXPECT_EQ(want.s64, got.s64);
  EXPECT_EQ(want.s32, got.s32);
  EXPECT_EQ(want.s16, got.s16);
  EXPECT_EQ(want.s8, got.s8);
  EXPECT_EQ(want.flag, got.flag);
  EXPECT_EQ(want.name, got.name);
  EXPECT_EQ(0, memcmp(want.fixed, got.fixed, sizeof(want.fixed)));
  EXPECT_EQ(bytes_of(want.counted), bytes_of(got.counted));
  EXPECT_EQ(want.addr.port, got.addr.port);
  EXPECT_EQ(want.port, got.port);
  EXPECT_EQ(want.outer.addr.port, got.outer.addr.port);
}

// With seed 0, most integers are set to one extreme; with seed 1, they are set to the other. For
// example, u64 is 0 then the maximum, and s64 is the maximum then the minimum. u16 is 65535 or
// 65534, which also makes it a distinct row key.
void fill(Every* e, int seed) {
  // The arrays are static so they outlive every Every that points at them without owning them.
  static u_char blob[] = {0x00, 0x01, 0x27, 0x5c, 0xff, 0x00};
  static u_char term[] = {'a', 'b', ';', 'z'};
  e->u64 = seed ? std::numeric_limits<u_int64_t>::max() : 0;
  e->u32 = seed ? 4294967295u : 0;
  e->u16 = static_cast<u_int16_t>(65535 - seed);
  e->u8 = static_cast<u_int8_t>(255 - seed);
  e->s64 = seed ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  e->s32 = seed ? std::numeric_limits<int32_t>::min() : -1;
  e->s16 = static_cast<int16_t>(-32768 + seed);
  e->s8 = static_cast<int8_t>(-128 + seed);
  e->flag = seed % 2 == 1;
  e->name = "name " + std::to_string(seed);
  e->fixed[0] = 0;
  e->fixed[1] = static_cast<u_char>(seed);
  e->fixed[2] = '\'';
  e->fixed[3] = 0xff;
  e->counted.set_buf(blob, sizeof(blob), false);
  e->term.set_buf(term, sizeof(term), false);
  e->addr.port = static_cast<u_int16_t>(1000 + seed);
  e->port = static_cast<u_int16_t>(2000 + seed);
  e->outer.addr.port = static_cast<u_int16_t>(3000 + seed);
}

//----------------------------------------------------------------------------
TEST(SQLSerializeTest, StatementTexts) {
  // The database is never opened here; building statement text needs only the implementation
  // object.
  SQLiteImplementation impl;
  u_int16_t port = 80;
  u_int8_t n = 5;
  u_int32_t seven = 7;
  bool yes = true;
  int32_t neg = -5;
  int8_t s8 = -128;
  int64_t s64 = std::numeric_limits<int64_t>::min();
  u_int64_t u64 = std::numeric_limits<u_int64_t>::max();
  std::string quote = "it's";
  u_char bytes[2] = {0x0a, 0xff};
  Addr addr;
  addr.port = 80;
  Wrapped outer;
  outer.addr.port = 8;

  Fields empty([](SerializeAction*) {});
  Fields one_port([&](SerializeAction* a) { a->process("port", &port); });
  Fields u32_bool([&](SerializeAction* a) {
    a->process("count", &seven);
    a->process("live", &yes);
  });
  Fields one_u8([&](SerializeAction* a) { a->process("n", &n); });
  Fields nested([&](SerializeAction* a) {
    a->process("addr", &addr);
    a->process("n", &n);
  });
  Fields deep([&](SerializeAction* a) { a->process("outer", &outer); });
  Fields mixed([&](SerializeAction* a) {
    a->process("neg", &neg);
    a->process("s8", &s8);
    a->process("s64", &s64);
    a->process("u64", &u64);
    a->process("q", &quote);
    a->process("b", bytes, sizeof(bytes));
  });

  // Each expected text must match exactly, including double spaces and trailing blanks. UPDATE
  // ends without a WHERE, so a caller can append one. Nested names are joined with "__". u_int64_t
  // is quoted as text because it can exceed int64. bool becomes 'TRUE', and fixed bytes become
  // quoted hex. A quote inside text is doubled.
  enum kind_t { INSERT, UPDATE, TABLE };
  struct Case {
    const char* what;
    kind_t kind;
    SerializableObject* obj;
    const char* want;
  };
  const Case cases[] = {
      {"empty insert", INSERT, &empty, "INSERT INTO t  VALUES("},
      {"empty table", TABLE, &empty, "CREATE TABLE  t  ("},
      {"empty update", UPDATE, &empty, "UPDATE t SET "},
      {"one u_int16_t", TABLE, &one_port, "CREATE TABLE  t  (port INTEGER)"},
      {"u_int32_t and bool", INSERT, &u32_bool, "INSERT INTO t  VALUES(7,'TRUE')"},
      {"u_int32_t and bool", TABLE, &u32_bool, "CREATE TABLE  t  (count BIGINT,live TEXT)"},
      {"u_int32_t and bool", UPDATE, &u32_bool, "UPDATE t SET count = 7, live = 'TRUE'  "},
      {"update blanks", UPDATE, &one_u8, "UPDATE t SET n = 5  "},
      {"nested prefix", TABLE, &nested, "CREATE TABLE  t  (addr__port INTEGER,n SMALLINT)"},
      {"nested prefix", UPDATE, &nested, "UPDATE t SET addr__port = 80, n = 5  "},
      {"nested prefix", INSERT, &nested, "INSERT INTO t  VALUES(80,5)"},
      {"two deep", TABLE, &deep, "CREATE TABLE  t  (outer__addr__port INTEGER)"},
      {"two deep", UPDATE, &deep, "UPDATE t SET outer__addr__port = 8  "},
      {"signed, 64-bit, text, bytes", INSERT, &mixed,
       "INSERT INTO t  VALUES(-5,-128,-9223372036854775808,'18446744073709551615',"
       "'it''s','0aff')"},
      {"signed, 64-bit, text, bytes", UPDATE, &mixed,
       "UPDATE t SET neg = -5, s8 = -128, s64 = -9223372036854775808, "
       "u64 = '18446744073709551615', q = 'it''s', b = '0aff'  "},
      {"signed, 64-bit, text, bytes", TABLE, &mixed,
       "CREATE TABLE  t  (neg BIGINT,s8 SMALLINT,s64 BIGINT,u64 TEXT,q TEXT,b BLOB)"},
  };
  // Each case builds a fresh statement builder, so no text carries over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    if (c.kind == INSERT) {
      SQLInsert q("t", &impl);
      EXPECT_EQ(0, q.action(c.obj));
      got = q.query();
    } else if (c.kind == UPDATE) {
      SQLUpdate q("t", &impl);
      EXPECT_EQ(0, q.action(c.obj));
      got = q.query();
    } else {
      SQLTableFormat q("t", &impl);
      EXPECT_EQ(0, q.action(c.obj));
      got = q.query();
    }
    EXPECT_EQ(c.want, got);
  }
}

TEST(SQLSerializeTest, PointerToPointerFormsAreNotImplemented) {
  SQLiteImplementation impl;
  u_char* bp = nullptr;
  size_t len = 0;
  SQLTableFormat plain("t", &impl);
  // Calling process outside action() just appends the column and its trailing comma.
  plain.process("b", &bp, &len, Serialize::ALLOC_MEM);
  EXPECT_STREQ("b BLOB,", plain.query());  // no begin_action outside action()
  // ALLOC_MEM is the only pointer-to-pointer form that works, and only for table format. Every
  // other form or action aborts, and the death message must contain this text.
  EXPECT_DEATH(
      {
        SQLTableFormat f("t", &impl);
        f.process("b", &bp, &len, Serialize::NULL_TERMINATED);
      },
      "process NOT IMPLEMENTED at serialize/SQLSerialize.cc");
  EXPECT_DEATH(
      {
        SQLInsert f("t", &impl);
        f.process("b", &bp, &len, 0);
      },
      "process NOT IMPLEMENTED at serialize/SQLSerialize.cc");
  EXPECT_DEATH(
      {
        SQLExtract f(&impl);
        f.process("b", &bp, &len, 0);
      },
      "process NOT IMPLEMENTED at serialize/SQLSerialize.cc");
}

//----------------------------------------------------------------------------
// A database file in a temporary directory with the table of Every.
class SQLiteTableTest : public testing::Test {
 protected:
  // The table is created from Every's own SQLTableFormat, so its columns follow the order that
  // insert and extract use.
  void SetUp() override {
    ASSERT_EQ(0, db_.open(dir_.file("test.db").c_str()));
    // A real file, without waiting for the disk after every statement.
    ASSERT_EQ(0, db_.exec_query("PRAGMA synchronous = OFF"));
    Every e;
    SQLTableFormat create("t", &db_);
    ASSERT_EQ(0, create.action(&e));
    ASSERT_EQ(0, db_.exec_query(create.query())) << db_.error_message();
  }

  // A failed ASSERT inside this helper returns only from the helper; the calling test continues.
  void insert(const Every& e) {
    SQLInsert ins("t", &db_);
    ASSERT_EQ(0, ins.action(&e));
    ASSERT_EQ(0, db_.exec_query(ins.query())) << db_.error_message() << " in " << ins.query();
  }

  // Reads the row whose u16 is key back into *e.
  void select(u_int16_t key, Every* e) {
    // u16 serves as the row key, so every inserted row needs a distinct u16.
    std::string q = "SELECT * FROM t WHERE u16 = " + std::to_string(key);
    ASSERT_EQ(0, db_.exec_query(q.c_str())) << db_.error_message();
    // Exactly one row must match; duplicate keys fail here, before extraction.
    ASSERT_EQ(1, db_.num_tuples());
    // SQLExtract reads the result of the last exec_query on db_.
    SQLExtract ex(&db_);
    EXPECT_EQ(0, ex.action(e));
  }

  // Returns -1 if the count query fails; otherwise it converts the count text with atoi.
  int count_rows() {
    if (db_.exec_query("SELECT count(*) FROM t") != 0) return -1;
    return atoi(db_.result_field(0, 0));
  }

  // db_ is declared after dir_, so db_ is destroyed first.
  test::TempDir dir_;
  SQLiteImplementation db_;
};

TEST_F(SQLiteTableTest, EveryFieldTypeRoundTrips) {
  // The two seeds give each integer field both of its extremes.
  for (int seed : {0, 1}) {
    SCOPED_TRACE(seed);
    Every want;
    fill(&want, seed);
    insert(want);
    Every got;
    select(want.u16, &got);
    expect_same(want, got);
    // The terminated carrier keeps the bytes before its terminator, and
    // comes back with the terminator counted.
    EXPECT_EQ(std::string("ab;", 3), bytes_of(got.term));
    // The counted buffer read back is owned by the carrier, so Every's destructor frees it.
    EXPECT_TRUE(got.counted.pass_ownership());
  }
  // Each seed inserts one row with its own u16, so there are two rows in all.
  EXPECT_EQ(2, count_rows());
}

TEST_F(SQLiteTableTest, UpdateNamesNestedColumnsLikeTheTable) {
  Every e;
  fill(&e, 1);
  insert(e);
  // The nested addr.port and the outer port must land in their own columns.
  e.addr.port = 11;
  e.port = 22;
  e.outer.addr.port = 33;
  e.s32 = -7;
  e.name = "changed";
  SQLUpdate up("t", &db_);
  ASSERT_EQ(0, up.action(&e));
  // The appended WHERE limits the update to this row; without it, the UPDATE would touch every
  // row.
  up.querybuf()->appendf("WHERE u16 = %u", e.u16);
  ASSERT_EQ(0, db_.exec_query(up.query())) << db_.error_message() << " in " << up.query();

  Every got;
  select(e.u16, &got);
  // expect_same compares all three ports, so a column mix-up between addr__port, port and
  // outer__addr__port fails here.
  expect_same(e, got);
  EXPECT_EQ(1, count_rows());
}

TEST_F(SQLiteTableTest, HostileValuesAreStoredUnchanged) {
  const std::string values[] = {
      "'",
      "''",
      "\\",
      "\\'",
      std::string("a\0b", 3),
      std::string("\0", 1),
      "'); DROP TABLE t; --",
      "x' OR '1'='1",
      "\"double\" \n\r\t",
      "caf\xc3\xa9 \xe2\x82\xac",
      "\xff\xfe not utf-8",
      "",
  };
  // Keys start at 1 and go up once per value, replacing fill's u16, so each value gets its own
  // row.
  u_int16_t key = 1;
  for (const std::string& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    Every e;
    fill(&e, 0);
    e.u16 = key++;
    e.name = v;
    // The same bytes also as a byte string.
    e.counted.set_buf(reinterpret_cast<u_char*>(const_cast<char*>(v.data())), v.size(), false);
    insert(e);
    Every got;
    select(e.u16, &got);
    EXPECT_EQ(v, got.name);
    EXPECT_EQ(v, bytes_of(got.counted));

    // The same value through an update.
    e.name = v + v;
    SQLUpdate up("t", &db_);
    ASSERT_EQ(0, up.action(&e));
    up.querybuf()->appendf("WHERE u16 = %u", e.u16);
    ASSERT_EQ(0, db_.exec_query(up.query())) << db_.error_message();
    Every got2;
    select(e.u16, &got2);
    EXPECT_EQ(v + v, got2.name);
  }
  // key has gone up once per value, so key - 1 is the number of rows inserted.
  EXPECT_EQ(static_cast<int>(key) - 1, count_rows());
}

TEST_F(SQLiteTableTest, OneStatementAtATime) {
  // exec_query rejects text holding a second statement; the DROP never runs.
  EXPECT_EQ(-1, db_.exec_query("SELECT 1; DROP TABLE t"));
  EXPECT_STREQ("more than one statement", db_.error_message());
  // A trailing comment after the semicolon does not count as a second statement.
  EXPECT_EQ(0, db_.exec_query("SELECT 1; -- a comment\n"));
  EXPECT_EQ(-1, db_.exec_query("SELEC 1"));
  EXPECT_NE(std::string::npos, std::string(db_.error_message()).find("syntax error"));
  // A failed query leaves no result rows.
  EXPECT_EQ(0, db_.num_tuples());
  // The table still exists and is empty, so the count is 0 rather than -1.
  EXPECT_EQ(0, count_rows());
}

// Statements whose literals become parameters of a cached statement give
// what SQLite gives for their own text; statements that cannot take
// parameters run as they are.
TEST_F(SQLiteTableTest, CachedStatementsGiveTheResultsOfTheirText) {
  // Column c has no declared type, so each value keeps the storage type it was inserted with. This
  // lets typeof(c) show the difference.
  ASSERT_EQ(0, db_.exec_query("CREATE TABLE v (a INTEGER, b TEXT, c)"));
  const char* setup[] = {
      "INSERT INTO v VALUES(1, 'one', 1.5)",
      "INSERT INTO v VALUES(2, 'two', -9223372036854775808)",
      "INSERT INTO v VALUES(3, 'it''s', 9223372036854775808)",
      "INSERT INTO v VALUES(-4, 'x'||char(0)||'y', 0x10)",
      "INSERT INTO v VALUES(5, '5', X'00ff')",
      "INSERT INTO v VALUES(6, NULL, 1e3)",
  };
  for (const char* q : setup) ASSERT_EQ(0, db_.exec_query(q)) << q;
  const char* queries[] = {
      "SELECT a, b, c, typeof(c) FROM v WHERE a = 1",
      "SELECT a, b, c, typeof(c) FROM v WHERE a = 2",
      "SELECT a, b FROM v WHERE a = -4",
      "SELECT a, b FROM v WHERE b = 'it''s'",
      "SELECT a FROM v WHERE a = '5'",
      "SELECT a FROM v WHERE b = 5",
      "SELECT a FROM v WHERE a IN (1, 3, 5)",
      "SELECT a, 7, 'lit' FROM v WHERE a < 3",
      "SELECT a FROM v ORDER BY 1 DESC",
      "SELECT b, count(*) FROM v GROUP BY 1",
      "SELECT CAST(a AS VARCHAR(20)) FROM v WHERE a >= 5",
      "SELECT substr(b, 1, 2) FROM v WHERE a = 3",
      "SELECT a FROM v WHERE a = 9223372036854775807",
      "SELECT a FROM v LIMIT 2",
      "SELECT hex(c) FROM v WHERE c = X'00ff'",
      "UPDATE v SET b = 'new' WHERE a = 6",
      "SELECT a, b FROM v WHERE a = 6",
      "DELETE FROM v WHERE a = -4",
      "SELECT count(*) FROM v",
  };
  // The reference: SQLite's own answer for the text as it is.
  sqlite3* raw;
  // An in-memory reference database gets the same table and rows through the plain SQLite API.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &raw));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "CREATE TABLE v (a INTEGER, b TEXT, c)", 0, 0, 0));
  for (const char* q : setup) ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, q, 0, 0, 0));
  // The first round fills the statement cache, and the second must give identical results.
  for (int round = 0; round < 2; ++round) {  // the second round runs from the cache
    for (const char* q : queries) {
      SCOPED_TRACE(q);
      std::vector<std::string> want;
      sqlite3_stmt* st;
      ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, q, -1, &st, nullptr));
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          // A NULL column is written as "NULL" on both sides so that rows can be compared.
          const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // The length from sqlite3_column_bytes keeps the embedded zero in the 'x'||char(0)||'y'
          // value.
          want.push_back(t == nullptr ? "NULL"
                                      : std::string(t, sqlite3_column_bytes(st, c)));
        }
      }
      sqlite3_finalize(st);
      ASSERT_EQ(0, db_.exec_query(q)) << db_.error_message();
      std::vector<std::string> got;
      for (int r = 0; r < db_.num_tuples(); ++r) {
        for (int c = 0; c < db_.num_fields(); ++c) {
          const char* t = db_.result_field(r, c);
          // result_length plays the same part as sqlite3_column_bytes above, so embedded zeros
          // survive on this side too.
          got.push_back(t == nullptr ? "NULL" : std::string(t, db_.result_length(r, c)));
        }
      }
      EXPECT_EQ(want, got);
    }
  }
  sqlite3_close(raw);

  // A cached statement follows a change of the table's columns.
  ASSERT_EQ(0, db_.exec_query("SELECT * FROM v WHERE a = 1"));
  EXPECT_EQ(3, db_.num_fields());
  ASSERT_EQ(0, db_.exec_query("DROP TABLE v"));
  ASSERT_EQ(0, db_.exec_query("CREATE TABLE v (a INTEGER, z TEXT)"));
  ASSERT_EQ(0, db_.exec_query("INSERT INTO v VALUES(1, 'zz')"));
  ASSERT_EQ(0, db_.exec_query("SELECT * FROM v WHERE a = 1"));
  ASSERT_EQ(2, db_.num_fields());
  EXPECT_STREQ("zz", db_.result_field(0, 1));
}

TEST_F(SQLiteTableTest, ConstraintErrorsThroughTheCache) {
  ASSERT_EQ(0, db_.exec_query("CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_EQ(0, db_.exec_query("INSERT INTO u VALUES(1, 'a')"));
  // A duplicate primary key must fail with a UNIQUE error. The next insert then checks that the
  // cached statement still works after that failure.
  EXPECT_EQ(-1, db_.exec_query("INSERT INTO u VALUES(1, 'b')"));
  EXPECT_NE(std::string::npos, std::string(db_.error_message()).find("UNIQUE"));
  // The statement is usable again afterwards.
  ASSERT_EQ(0, db_.exec_query("INSERT INTO u VALUES(2, 'b')"));
  ASSERT_EQ(0, db_.exec_query("SELECT count(*) FROM u"));
  EXPECT_STREQ("2", db_.result_field(0, 0));
}

//----------------------------------------------------------------------------
// SQLExtract over result texts that SQLInsert would not write.
class SQLExtractTest : public testing::Test {
 protected:
  // Each test selects literals, so no table is needed.
  void SetUp() override { ASSERT_EQ(0, db_.open(":memory:")); }
  SQLiteImplementation db_;
};

TEST_F(SQLExtractTest, NumbersBooleansAndMissingColumns) {
  // Columns are matched to fields by position. Seven columns feed nine fields, so beyond and
  // missing have no column.
  ASSERT_EQ(0, db_.exec_query("SELECT '4294967295', '-42', 'f', 't', 'y', NULL, 'z'"));
  u_int32_t big = 0;
  int32_t neg = 0;
  bool f = true, t = false, bad = true, null_col = true, missing = true;
  std::string absent = "kept";
  u_int32_t beyond = 99;
  Fields obj([&](SerializeAction* a) {
    a->process("big", &big);
    a->process("neg", &neg);
    a->process("f", &f);
    a->process("t", &t);
    a->process("bad", &bad);
    a->process("null_col", &null_col);
    a->process("z", &absent);
    a->process("beyond", &beyond);
    a->process("missing", &missing);
  });
  test::LogWatch log;
  SQLExtract ex(&db_);
  // Extraction reports an error because of 'y' but still fills the fields after it, as the later
  // checks show.
  EXPECT_NE(0, ex.action(&obj));
  EXPECT_EQ(4294967295u, big);
  EXPECT_EQ(-42, neg);
  EXPECT_FALSE(f);
  EXPECT_TRUE(t);
  EXPECT_TRUE(bad);       // unchanged after the error
  EXPECT_TRUE(null_col);  // NULL: unchanged, no error of its own
  // Column seven fills the field named "z" by its position, not its name.
  EXPECT_EQ("z", absent);
  EXPECT_EQ(99u, beyond);
  EXPECT_TRUE(missing);
  EXPECT_TRUE(log.contains("unexpected value 'y' for boolean column"));
}

TEST_F(SQLExtractTest, FixedBytesTakeOnlyWhatWasDecoded) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // the 4 bytes of the field afterwards
  };
  // Each hex pair decodes to one byte. Only as many bytes as were decoded are copied, never more
  // than 4. Odd-length or non-hex text copies nothing.
  const Case cases[] = {
      {"'61626364'", true, "abcd"},
      {"'6162'", false, "abXX"},       // shorter: 2 bytes copied, error
      {"'6162636465'", false, "abcd"}, // longer: 4 bytes copied, error
      {"'616'", false, "XXXX"},        // odd length: nothing copied
      {"'zz626364'", false, "XXXX"},   // not hex
      {"''", false, "XXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(0, db_.exec_query((std::string("SELECT ") + c.text).c_str()));
    // The field is reset to 'X' on each case, so the result shows exactly which bytes were
    // written.
    u_char field[4] = {'X', 'X', 'X', 'X'};
    Fields obj([&](SerializeAction* a) { a->process("f", field, sizeof(field)); });
    SQLExtract ex(&db_);
    EXPECT_EQ(c.ok, ex.action(&obj) == 0);
    EXPECT_EQ(std::string(c.want), std::string(reinterpret_cast<char*>(field), 4));
  }
}

TEST_F(SQLExtractTest, DebugLines) {
  const std::string q = "SELECT '-3', 'T', '" + std::string(40, 's') + "', '0aff'";
  ASSERT_EQ(0, db_.exec_query(q.c_str()));
  int16_t i = 0;
  bool b = false;
  std::string s;
  u_char bytes[2];
  Fields obj([&](SerializeAction* a) {
    a->process("i", &i);
    a->process("b", &b);
    a->process("s", &s);
    a->process("bytes", bytes, sizeof(bytes));
  });
  test::LogWatch log;
  SQLExtract ex(&db_);
  // Setting a log path turns on one debug line per extracted field.
  ex.set_log("/test/sqlextract");
  EXPECT_EQ(0, ex.action(&obj));
  EXPECT_TRUE(log.contains("<=int16(-3)"));
  EXPECT_TRUE(log.contains("<=bool(T)"));
  // A string debug line shows the full length, 40, but only the first 32 characters.
  EXPECT_TRUE(log.contains("<=string(40: '" + std::string(32, 's') + "')"));
  EXPECT_TRUE(log.contains("<=bufc(2: '0aff')"));
}

}  // namespace
}  // namespace nubix
