// The string-pair actions: the value text and type name of every field
// form, round trips, lookups by name, and bad lists.
#include "nubix/serialize/StringPairSerialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/LogWatch.h"
#include "tests/support/SerializeFixtures.h"

namespace nubix {
namespace {

using test::AllFields;
using test::Fields;
// Rep is an ordered list of name and value strings, and the tests compare whole lists, order
// included.
typedef StringPairSerialize::rep_t Rep;

Rep marshal(SerializableObject* obj) {
  Rep rep;
  StringPairSerialize::Marshal m(&rep);
  EXPECT_EQ(0, m.action(obj));
  return rep;
}

// unmarshal() checks that a nonzero result always comes with error() set, and that a zero result
// never does. log turns on the debug lines checked further down.
int unmarshal(Rep rep, SerializableObject* obj, const char* log = nullptr) {
  StringPairSerialize::Unmarshal u(&rep);
  if (log != nullptr) u.set_log(log);
  int r = u.action(obj);
  EXPECT_EQ(r != 0, u.error());
  return r;
}

TEST(StringPairSerializeTest, ValueAndTypeOfEachFieldForm) {
  u_int64_t u64 = 18446744073709551615ull;
  u_int32_t u32 = 4294967295u;
  u_int16_t u16 = 65535;
  u_int8_t u8 = 200;
  int64_t i64 = -5;
  int32_t i32 = -2147483647 - 1;
  int16_t i16 = -3;
  int8_t i8 = -128;
  bool t = true, f = false;
  u_char bytes[2] = {0x0a, 0xff};
  std::string s = "some text";
  u_char cb[] = {0x00, 0x10, 0xfe};
  u_char tb[] = "ab;cd";
  BufferCarrier<unsigned char> counted(cb, 3, false), term(tb, 0, false);
  // Signed values print in decimal with their sign, except the 64-bit one: -5 prints as its
  // unsigned pattern 2^64-5. Byte forms print as lowercase hex, two digits per byte, and the
  // terminated carrier stops before ';', so "ab" becomes 6162.
  struct Case {
    const char* name;
    std::function<void(SerializeAction*)> field;
    const char* value;
    const char* type;
  } cases[] = {
      {"u64", [&](SerializeAction* a) { a->process("v", &u64); }, "18446744073709551615",
       "integer"},
      {"u32", [&](SerializeAction* a) { a->process("v", &u32); }, "4294967295", "integer"},
      {"u16", [&](SerializeAction* a) { a->process("v", &u16); }, "65535", "integer"},
      {"u8", [&](SerializeAction* a) { a->process("v", &u8); }, "200", "integer"},
      {"i64", [&](SerializeAction* a) { a->process("v", &i64); }, "18446744073709551611",
       "integer"},
      {"i32", [&](SerializeAction* a) { a->process("v", &i32); }, "-2147483648", "integer"},
      {"i16", [&](SerializeAction* a) { a->process("v", &i16); }, "-3", "integer"},
      {"i8", [&](SerializeAction* a) { a->process("v", &i8); }, "-128", "integer"},
      {"true", [&](SerializeAction* a) { a->process("v", &t); }, "TRUE", "boolean"},
      {"false", [&](SerializeAction* a) { a->process("v", &f); }, "FALSE", "boolean"},
      {"bytes", [&](SerializeAction* a) { a->process("v", bytes, 2); }, "0aff", "string"},
      {"string", [&](SerializeAction* a) { a->process("v", &s); }, "some text", "string"},
      {"counted", [&](SerializeAction* a) { a->process("v", &counted); }, "0010fe", "string"},
      {"terminated", [&](SerializeAction* a) { a->process("v", &term, ';'); }, "6162",
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields obj(c.field);
    // Marshal writes the value text under the field's name.
    EXPECT_EQ((Rep{{"v", c.value}}), marshal(&obj));
    Rep info;
    // Info writes the type name under the same field name where Marshal would put the value.
    StringPairSerialize::Info i(&info);
    ASSERT_EQ(0, i.action(&obj));
    EXPECT_EQ((Rep{{"v", c.type}}), info);
  }
  // The terminated carrier keeps the length of the bytes before it.
  EXPECT_EQ(2u, term.len());
}

TEST(StringPairSerializeTest, PairsInFieldOrder) {
  u_int8_t a = 200;
  int16_t b = -3;
  bool c = true;
  Fields obj([&](SerializeAction* act) {
    act->process("a", &a);
    act->process("b", &b);
    act->process("c", &c);
  });
  EXPECT_EQ((Rep{{"a", "200"}, {"b", "-3"}, {"c", "TRUE"}}), marshal(&obj));
  Rep info;
  StringPairSerialize::Info i(&info);
  ASSERT_EQ(0, i.action(&obj));
  EXPECT_EQ((Rep{{"a", "integer"}, {"b", "integer"}, {"c", "boolean"}}), info);
}

TEST(StringPairSerializeTest, RoundTripInAnyOrder) {
  AllFields in;
  in.fill();
  Rep rep = marshal(&in);
  // Fields are looked up by name, so reversing the pairs and adding an unknown one still reads
  // back the same values.
  std::reverse(rep.begin(), rep.end());
  rep.emplace_back("unknown", "ignored");
  AllFields out;
  ASSERT_EQ(0, unmarshal(rep, &out));
  test::expect_same(in, out);
  // Owned blocks; the terminated one has its terminator after the bytes,
  // outside its length.
  ASSERT_TRUE(out.term.pass_ownership());
  // The terminated value read back is 4 bytes long, and the reader stores the ';' terminator just
  // after them in the block it owns.
  EXPECT_EQ(4u, out.term.len());
  EXPECT_EQ(';', out.term.buf()[4]);
  EXPECT_TRUE(out.counted.pass_ownership());
  // What was read writes the same pairs.
  EXPECT_EQ(marshal(&in), marshal(&out));
}

TEST(StringPairSerializeTest, ReadingValues) {
  u_int32_t n = 0;
  Fields num([&](SerializeAction* a) { a->process("n", &n); });
  // When a name repeats, the first pair with that name is used.
  ASSERT_EQ(0, unmarshal({{"n", "1"}, {"n", "2"}}, &num));
  EXPECT_EQ(1u, n);  // the first pair of a name
  // Digits are read up to the first non-digit, and text with no digits reads as 0, all without an
  // error.
  ASSERT_EQ(0, unmarshal({{"n", "12abc"}}, &num));
  EXPECT_EQ(12u, n);
  ASSERT_EQ(0, unmarshal({{"n", "abc"}}, &num));
  EXPECT_EQ(0u, n);  // no digits read as 0

  u_int16_t u16 = 0;
  u_int8_t u8 = 0;
  Fields small([&](SerializeAction* a) {
    a->process("w", &u16);
    a->process("b", &u8);
  });
  // Values are not range-checked: 70000 keeps its low 16 bits, 4464, and -1 becomes 255 in 8 bits.
  ASSERT_EQ(0, unmarshal({{"w", "70000"}, {"b", "-1"}}, &small));
  EXPECT_EQ(70000 & 0xffff, u16);
  EXPECT_EQ(255, u8);

  u_char two[2] = {0, 0}, four[4] = {1, 2, 3, 4};
  Fields b2([&](SerializeAction* a) { a->process("b", two, 2); });
  Fields b4([&](SerializeAction* a) { a->process("b", four, 4); });
  ASSERT_EQ(0, unmarshal({{"b", "0aff"}}, &b2));
  EXPECT_EQ(0x0a, two[0]);
  EXPECT_EQ(0xff, two[1]);
  // Here the hex fills only the first two of four bytes, and the last two keep 3 and 4.
  ASSERT_EQ(0, unmarshal({{"b", "0aff"}}, &b4));
  const u_char want[4] = {0x0a, 0xff, 3, 4};
  EXPECT_EQ(0, memcmp(want, four, 4));
  // Text that is not hex is not checked; characters below "0" count with
  // their low 4 bits.
  ASSERT_EQ(0, unmarshal({{"b", "/0zz"}}, &b2));
  // '/' gives f and '0' gives 0, which makes 0xf0, while "zz" reads as 0x33.
  EXPECT_EQ(0xf0, two[0]);
  EXPECT_EQ(0x33, two[1]);

  BufferCarrier<unsigned char> c;
  Fields counted([&](SerializeAction* a) { a->process("c", &c); });
  ASSERT_EQ(0, unmarshal({{"c", "616263"}}, &counted));
  EXPECT_EQ("abc", test::carrier_bytes(c));
  free(c.buf());
  // An empty hex text reads as a zero-length counted value.
  ASSERT_EQ(0, unmarshal({{"c", ""}}, &counted));
  EXPECT_EQ(0u, c.len());
  free(c.buf());
}

TEST(StringPairSerializeTest, Booleans) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  } cases[] = {
      {"", true, false},      {"0", true, false},     {"F", true, false},
      {"false", true, false}, {"1", true, true},      {"T", true, true},
      {"true", true, true},   {"\x01", true, true},   {"2", false, true},
      {"yes", false, true},   {" 1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool b = !c.value;
    if (!c.ok) b = true;  // a refused text leaves the field as it was
    Fields obj([&](SerializeAction* a) { a->process("b", &b); });
    test::LogWatch log;
    EXPECT_EQ(c.ok, unmarshal({{"b", c.text}}, &obj) == 0);
    EXPECT_EQ(c.value, b);
    if (!c.ok) {
      EXPECT_TRUE(log.contains("unexpected value '" + c.text + "' for boolean column"));
    }
  }
}

// A configuration table may lack a field: the action fails and says so,
// the fields before keep their new values and the rest their old ones.
TEST(StringPairSerializeTest, MissingFieldFailsAndKeepsLaterFields) {
  u_int32_t a = 1, c = 3;
  std::string b = "old";
  Fields obj([&](SerializeAction* act) {
    act->process("a", &a);
    act->process("b", &b);
    act->process("c", &c);
  });
  test::LogWatch log;
  // Reading stops at the first missing name. a gets 10, b is missing, and c is never read even
  // though its pair is present.
  EXPECT_NE(0, unmarshal({{"a", "10"}, {"c", "30"}}, &obj));
  EXPECT_EQ(10u, a);
  EXPECT_EQ("old", b);
  EXPECT_EQ(3u, c);
  EXPECT_TRUE(log.contains("no value for field 'b'"));
  // A list shorter than the object, down to an empty one.
  EXPECT_NE(0, unmarshal({{"a", "11"}}, &obj));
  EXPECT_EQ(11u, a);
  // With an empty list the first field is already missing, so a keeps the 11 set before.
  EXPECT_NE(0, unmarshal({}, &obj));
  EXPECT_EQ(11u, a);
}

TEST(StringPairSerializeTest, DebugLinesWhenALogPathIsSet) {
  u_int32_t n = 0;
  int8_t s = 0;
  bool b = false;
  u_char bytes[2] = {0, 0};
  Fields obj([&](SerializeAction* a) {
    a->process("n", &n);
    a->process("s", &s);
    a->process("b", &b);
    a->process("x", bytes, 2);
  });
  test::LogWatch log;
  // When a log path is set, each field read logs its form and the text it received. For the byte
  // buffer the line gives the length 2 and the hex text.
  ASSERT_EQ(0, unmarshal({{"n", "42"}, {"s", "-7"}, {"b", "T"}, {"x", "beef"}}, &obj,
                         "/test/pairs"));
  for (const char* line : {"<=int32(42)", "<=int8(-7)", "<=bool(T)", "<=bufc(2: 'beef')"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST(StringPairSerializeDeathTest, ConstructorChecksItsArguments) {
  // A null rep is refused by an assertion in the constructor.
  EXPECT_DEATH(StringPairSerialize::Marshal m(nullptr), "ASSERTION FAILED \\(rep != 0\\)");
}

}  // namespace
}  // namespace nubix
