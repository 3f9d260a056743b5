// The one-line string form under each option, and the debug dump.
#include "nubix/serialize/StringSerialize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nubix/serialize/DebugSerialize.h"
#include "tests/support/SerializeFixtures.h"

namespace nubix {
namespace {

using test::Fields;

// line() runs one StringSerialize with the given options and returns buf() as a std::string.
std::string line(SerializableObject* obj, int options) {
  StringSerialize s(Serialize::CONTEXT_LOCAL, options);
  EXPECT_EQ(0, s.action(obj));
  return std::string(s.buf().data(), s.buf().length());
}

TEST(StringSerializeTest, OptionsAndSeparators) {
  u_int32_t a = 5;
  bool b = true;
  Fields obj([&](SerializeAction* act) {
    act->process("a", &a);
    act->process("b", &b);
  });
  // The options are bit flags joined with |. DOT swaps the space separator for '.', SCHEMA drops
  // the values, and SCHEMA alone leaves nothing to print, because names and types are only written
  // when their own flags are set.
  const int NAME = StringSerialize::INCLUDE_NAME, TYPE = StringSerialize::INCLUDE_TYPE,
            SCHEMA = StringSerialize::SCHEMA_ONLY, DOT = StringSerialize::DOT_SEPARATED;
  struct Case {
    int options;
    const char* text;
  } cases[] = {
      {0, "5 true"},
      {NAME, "a 5 b true"},
      {TYPE, "u_int32_t 5 bool true"},
      {NAME | TYPE, "a u_int32_t 5 b bool true"},
      {NAME | TYPE | SCHEMA, "a u_int32_t b bool"},
      {NAME | TYPE | SCHEMA | DOT, "a.u_int32_t.b.bool"},
      {DOT, "5.true"},
      {SCHEMA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(c.text, line(&obj, c.options));
  }
}

TEST(StringSerializeTest, EachFieldForm) {
  test::AllFields all;
  all.fill();
  // The address word is a u_int32_t in host order as stored.
  const std::string addr = std::to_string(all.addr);
  // Values appear in field order. Signed fields print as unsigned, so the fifth value,
  // 18446744073709551614, is 2^64-2. Byte fields and strings are copied raw, control bytes and
  // newlines included, with no escaping.
  EXPECT_EQ("18364758544493064720 3735928559 48879 171 18446744073709551614 4294967293 65532 "
            "251 true " + std::string("\x01\n\xff\x00\x7f", 5) + " " +
                std::string("\0\xff\n\f:\x80z", 7) + " semi a name: with\nline " + addr +
                " 77 inner",
            line(&all, 0));
  // Signed fields report unsigned type names. Fixed buffers are char_buf, while counted and
  // terminated ones are char_buf_var.
  EXPECT_EQ("u64 u_int64_t u32 u_int32_t u16 u_int16_t u8 u_int8_t i64 u_int64_t i32 u_int32_t "
            "i16 u_int16_t i8 u_int8_t flag bool fixed char_buf counted char_buf_var "
            "term char_buf_var name string addr u_int32_t x u_int32_t tag string",
            line(&all, StringSerialize::INCLUDE_NAME | StringSerialize::INCLUDE_TYPE |
                           StringSerialize::SCHEMA_ONLY));
}

TEST(StringSerializeTest, EmptyObjectAndEmptyValues) {
  Fields none([](SerializeAction*) {});
  EXPECT_EQ("", line(&none, 0));
  u_char b[] = ";rest";
  // The length is 5 with ';' as the terminator, but the buffer starts with ';', so the terminated
  // form has no bytes to print.
  BufferCarrier<unsigned char> term(b, 5, false);
  std::string empty;
  u_int8_t v = 1;
  Fields obj([&](SerializeAction* a) {
    a->process("t", &term, ';');
    a->process("s", &empty);
    a->process("v", &v);
  });
  // Each empty value still has its separator.
  EXPECT_EQ("  1", line(&obj, 0));
}

//----------------------------------------------------------------------------
TEST(DebugSerializeTest, LineOfEachFieldForm) {
  u_int32_t n = 7;
  std::string s("hi\0there", 8);
  u_int64_t big = 18446744073709551615ull;
  int16_t neg = -1;
  bool f = false;
  u_char bytes[4] = {1, 2, 3, 4};
  u_char tb[] = "abc;d";
  BufferCarrier<unsigned char> counted(tb, 5, false), term(tb, 5, false);
  u_int8_t inner = 9;
  Fields nested([&](SerializeAction* a) { a->process("i", &inner); });
  Fields obj([&](SerializeAction* a) {
    a->process("n", &n);
    a->process("s", &s);
    a->process("big", &big);
    a->process("neg", &neg);
    a->process("f", &f);
    a->process("bytes", bytes, 4);
    a->process("counted", &counted);
    a->process("term", &term, ';');
    a->process("o", &nested);
    a->process("after", &n);
  });
  char out[1024];
  DebugSerialize d(Serialize::CONTEXT_LOCAL, out, sizeof(out));
  ASSERT_EQ(0, d.action(&obj));
  char expect[1024];
  // Reading the expected dump: the string stops at its embedded NUL, -1 in 16 bits prints 65535,
  // and byte forms print an address and a length. The terminated carrier's length is 3, the bytes
  // before ';', and the nested object's line is followed by its own fields, then by the parent's
  // remaining ones.
  snprintf(expect, sizeof(expect),
           "n: 7\ns: hi\nbig: 18446744073709551615\nneg: 65535\nf: false\n"
           "bytes: binary addr=%p length=4\ncounted: binary addr=%p length=5\n"
           "term: binary addr=%p length=3\no: object addr=%p\ni: 9\nafter: 7\n",
           static_cast<void*>(bytes), static_cast<void*>(tb), static_cast<void*>(tb),
           static_cast<void*>(&nested));
  EXPECT_STREQ(expect, out);
  EXPECT_EQ(strlen(expect), d.length());
}

TEST(DebugSerializeTest, CutOffSilently) {
  u_int32_t n = 7;
  std::string s = "a long enough value";
  Fields obj([&](SerializeAction* a) {
    a->process("n", &n);
    a->process("s", &s);
  });
  // The 16 bytes hold 15 characters plus a NUL. The rest is dropped without an error, and
  // desired_length() still counts the full text.
  char out[16];
  memset(out, 'X', sizeof(out));
  DebugSerialize d(Serialize::CONTEXT_LOCAL, out, sizeof(out));
  EXPECT_EQ(0, d.action(&obj));
  EXPECT_STREQ("n: 7\ns: a long ", out);
  EXPECT_EQ(15u, d.length());
  EXPECT_EQ(strlen("n: 7\ns: a long enough value\n"), d.desired_length());
}

}  // namespace
}  // namespace nubix
