// The text form: the exact line of every field form, the header and
// comments, round trips, what the reader accepts, and malformed text.
#include "nubix/serialize/TextSerialize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/SerializeFixtures.h"

namespace nubix {
namespace {

using test::AllFields;
using test::Fields;

// Every marshaled text starts with this header line; a comment, if given, follows it.
const std::string kHeader = TextFormat::HEADER;

// comment is copied as it is, so it must carry its own "#" and newline.
std::string marshal(SerializableObject* obj, const char* comment = nullptr) {
  ExpandableBuffer eb;
  TextMarshal m(Serialize::CONTEXT_LOCAL, &eb, 0, comment);
  EXPECT_EQ(0, m.action(obj));
  // The text stays a C string.
  EXPECT_EQ('\0', eb.raw_buf()[eb.len()]);
  return std::string(eb.raw_buf(), eb.len());
}

// Reads from an exact-size heap copy, so that AddressSanitizer sees any
// read past the text.
int unmarshal(const std::string& text, SerializableObject* obj) {
  std::unique_ptr<u_char[]> copy(new u_char[text.size() + 1]);
  memcpy(copy.get(), text.data(), text.size());
  // The length is passed in, so the reader must stop at it and cannot count on a terminator.
  TextUnmarshal u(Serialize::CONTEXT_LOCAL, copy.get(), text.size(), 0);
  int r = u.action(obj);
  // The return value and error() must agree: nonzero exactly when an error is flagged.
  EXPECT_EQ(r != 0, u.error());
  return r;
}

// Signed fields print as the unsigned value of the same width, e.g. an i16 of -2 gives 65536 - 2 =
// 65534 and an i64 of -1 gives 2^64 - 1.
TEST(TextSerializeTest, ExactLineOfEachFieldForm) {
  u_int64_t u64 = 18446744073709551615ull;
  u_int32_t u32 = 5;
  u_int16_t u16 = 65535;
  u_int8_t u8 = 255;
  int64_t i64 = -1;
  int32_t i32 = -1;
  int16_t i16 = -2;
  int8_t i8 = -1;
  bool t = true, f = false;
  u_char bytes[3] = {'a', 'b', 'c'};
  std::string s("x\0y", 3), empty;
  u_char ab[] = "ab;cd";
  BufferCarrier<unsigned char> counted(ab, 2, false), term(ab, 5, false), none;
  in_addr_t addr = htonl(0x01020304);
  u_int32_t seven = 7;
  Fields one([&](SerializeAction* a) { a->process("n", &seven); });
  Fields deep([&](SerializeAction* a) { a->process("s", &s); });
  Fields outer([&](SerializeAction* a) { a->process("in", &deep); });
  Fields nothing([](SerializeAction*) {});
  // Each case is a single field, processed inside an object of its own, and the exact text
  // expected after the header.
  struct Case {
    const char* name;
    std::function<void(SerializeAction*)> field;
    std::string text;
  } cases[] = {
      {"u64", [&](SerializeAction* a) { a->process("v", &u64); }, "v: 18446744073709551615\n"},
      {"u32", [&](SerializeAction* a) { a->process("a", &u32); }, "a: 5\n"},
      {"u16", [&](SerializeAction* a) { a->process("v", &u16); }, "v: 65535\n"},
      {"u8", [&](SerializeAction* a) { a->process("v", &u8); }, "v: 255\n"},
      {"i64", [&](SerializeAction* a) { a->process("v", &i64); }, "v: 18446744073709551615\n"},
      {"i32", [&](SerializeAction* a) { a->process("v", &i32); }, "v: 4294967295\n"},
      {"i16", [&](SerializeAction* a) { a->process("v", &i16); }, "v: 65534\n"},
      {"i8", [&](SerializeAction* a) { a->process("v", &i8); }, "v: 255\n"},
      {"true", [&](SerializeAction* a) { a->process("b", &t); }, "b: true\n"},
      {"false", [&](SerializeAction* a) { a->process("b", &f); }, "b: false\n"},
      {"bytes", [&](SerializeAction* a) { a->process("f", bytes, 3); },
       "f: TextCode\n\tYWJj\n\t\f\n"},
      {"string to NUL", [&](SerializeAction* a) { a->process("s", &s); },
       "s: TextCode\n\teA==\n\t\f\n"},
      {"empty string", [&](SerializeAction* a) { a->process("s", &empty); },
       "s: TextCode\n\t\f\n"},
      {"counted", [&](SerializeAction* a) { a->process("c", &counted); },
       "c: TextCode\n\tYWI=\n\t\f\n"},
      {"empty counted", [&](SerializeAction* a) { a->process("c", &none); },
       "c: TextCode\n\t\f\n"},
      {"terminated", [&](SerializeAction* a) { a->process("t", &term, ';'); },
       "t: TextCode\n\tYWI=\n\t\f\n"},
      {"address", [&](SerializeAction* a) { a->process("ip", InAddrPtr(&addr)); },
       "ip: " + std::to_string(addr) + "\n"},
      {"nested", [&](SerializeAction* a) { a->process("o", &one); },
       "o: SerializableObject\nn: 7\n"},
      {"nested twice", [&](SerializeAction* a) { a->process("o", &outer); },
       "o: SerializableObject\nin: SerializableObject\ns: TextCode\n\t\t\teA==\n\t\t\t\f\n"},
      {"empty nested", [&](SerializeAction* a) { a->process("o", &nothing); },
       "o: SerializableObject\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is marshaled alone, so its text follows the header directly.
    Fields obj(c.field);
    EXPECT_EQ(kHeader + c.text, marshal(&obj));
  }
}

TEST(TextSerializeTest, HeaderAndComment) {
  u_int32_t a = 5;
  bool b = true;
  Fields obj([&](SerializeAction* act) {
    act->process("a", &a);
    act->process("b", &b);
  });
  // Without a comment, only the header line comes before the fields.
  EXPECT_EQ("# -- text marshal start --\na: 5\nb: true\n", marshal(&obj));
  // The comment goes in right after the header, exactly as given.
  EXPECT_EQ(kHeader + "# saved by test\na: 5\nb: true\n", marshal(&obj, "# saved by test\n"));
  // The comment is read over as any "#" line.
  a = 0;
  b = false;
  EXPECT_EQ(0, unmarshal(marshal(&obj, "# one\n# two\n"), &obj));
}

TEST(TextSerializeTest, RoundTripOfEveryFieldForm) {
  AllFields in;
  in.fill();
  const std::string text = marshal(&in, "# all fields\n");
  AllFields out;
  ASSERT_EQ(0, unmarshal(text, &out));
  // All fields read from the text match what was marshaled, comment included in the input.
  test::expect_same(in, out);
  // Carriers come back in blocks of their own; a terminated one ends with
  // its terminator, counted in its length.
  EXPECT_TRUE(out.counted.pass_ownership());
  ASSERT_TRUE(out.term.pass_ownership());
  // Five bytes: the text before the terminator plus the ';' itself.
  EXPECT_EQ("semi;", test::carrier_bytes(out.term));
  // The text of what was read is the same text.
  EXPECT_EQ(text, marshal(&out, "# all fields\n"));
}

TEST(TextSerializeTest, WhatTheReaderAccepts) {
  struct Case {
    const char* text;
    u_int32_t a;
    u_int8_t c;
  } cases[] = {
      {"a: 0x10\nc: 1\n", 16, 1},
      {"a: 010\nc: 1\n", 8, 1},
      {"a: 0\nc: 0X1f\n", 0, 31},
      {"a: 5\nc: 300\n", 5, 44},                       // cut to 8 bits
      {"a: 4294967297\nc: 1\n", 1, 1},                 // cut to 32 bits
      {"a:  +7\nc: 1\n", 7, 1},                        // spaces and a sign
      {"# x\n#\n  a: 5\n# y: 6\nc: 2\n", 5, 2},       // comments, indented name
      {"abc: 5\nc: 2\n", 5, 2},                        // a longer name matches
      {"a: 5\ncount: 2\n", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is a sentinel, so a field the reader skipped would show.
    u_int32_t a = 99;
    u_int8_t cc = 99;
    Fields obj([&](SerializeAction* act) {
      act->process("a", &a);
      act->process("c", &cc);
    });
    // A line matches when it starts with the field's name, which is why "abc" is taken for a and
    // "count" for c; fields are read in the order they are processed.
    ASSERT_EQ(0, unmarshal(c.text, &obj));
    EXPECT_EQ(c.a, a);
    EXPECT_EQ(c.c, cc);
  }
  // Bools compare four characters.
  bool b = false;
  Fields one([&](SerializeAction* act) { act->process("b", &b); });
  ASSERT_EQ(0, unmarshal("b: true\n", &one));
  EXPECT_TRUE(b);
  // "fals" is read as false, while the malformed cases below refuse "yes!" and "tru".
  ASSERT_EQ(0, unmarshal("b: fals\n", &one));
  EXPECT_FALSE(b);
}

// Fields ab (u_int32_t), b (bool) and f (3 bytes); each case says how many
// were read before the failure, and the later ones must keep their values.
TEST(TextSerializeTest, MalformedTextFailsAndKeepsLaterFields) {
  // A good b line and a good three-byte f block, appended after the bad line so that later fields
  // would be readable if the reader went on.
  const std::string good_b = "b: true\n";
  const std::string good_f = "f: TextCode\n\tYWJj\n\t\f\n";
  struct Case {
    const char* what;
    std::string text;
    // How many of ab, b and f were stored before the failure.
    int read;
  } cases[] = {
      {"empty input", "", 0},
      {"missing line end", "ab: 5", 0},
      {"comment only", "# nothing\n", 0},
      {"wrong name", "xy: 5\n" + good_b + good_f, 0},
      {"shorter name", "a: 5\n" + good_b + good_f, 0},
      {"colon on the next line", "ab\n: 5\n" + good_b + good_f, 0},
      {"trailing space", "ab: 16 \n" + good_b + good_f, 0},
      {"trailing junk", "ab: 16x\n" + good_b + good_f, 0},
      {"no digits", "ab: \n" + good_b + good_f, 0},
      {"no value", "ab:\n" + good_b + good_f, 0},
      {"number on a later line", "ab: \n\n5\n" + good_b + good_f, 0},
      {"sign only", "ab: -\n" + good_b + good_f, 0},
      {"hex prefix only", "ab: 0x\n" + good_b + good_f, 0},
      {"bad octal", "ab: 08\n" + good_b + good_f, 0},
      {"beyond 64 bits", "ab: 18446744073709551616\n" + good_b + good_f, 0},
      {"bad bool", "ab: 5\nb: yes!\n" + good_f, 1},
      {"short bool", "ab: 5\nb: tru\n" + good_f, 1},
      {"bool at end of input", "ab: 5\nb: true", 1},
      {"missing block", "ab: 5\n" + good_b + "f: TextCode\n", 2},
      {"missing form feed", "ab: 5\n" + good_b + "f: TextCode\n\tYWJj\n", 2},
      {"form feed at end", "ab: 5\n" + good_b + "f: TextCode\n\tYWJj\n\t\f", 2},
      {"form feed without newline", "ab: 5\n" + good_b + "f: TextCode\n\tYWJj\n\t\fx", 2},
      {"block that does not decode", "ab: 5\n" + good_b + "f: TextCode\n\tY*Jj\n\t\f\n", 2},
      {"block of the wrong length", "ab: 5\n" + good_b + "f: TextCode\n\tYWI=\n\t\f\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The start values differ from the good ones (5, true, "abc"), so each assertion can tell
    // whether its field was written.
    u_int32_t ab = 1;
    bool b = false;
    u_char f[3] = {'o', 'l', 'd'};
    Fields obj([&](SerializeAction* act) {
      act->process("ab", &ab);
      act->process("b", &b);
      act->process("f", f, 3);
    });
    EXPECT_NE(0, unmarshal(c.text, &obj));
    // ab is 5 only if it was read; otherwise it stays at 1.
    EXPECT_EQ(c.read >= 1 ? 5u : 1u, ab);
    EXPECT_EQ(c.read >= 2, b);
    // Every case fails at f or before it, and a bad block writes nothing into f.
    EXPECT_EQ(0, memcmp(f, "old", 3));
  }
}

TEST(TextSerializeTest, MalformedCarrierAndStringBlocksFail) {
  BufferCarrier<unsigned char> c;
  std::string s = "keep";
  Fields counted([&](SerializeAction* a) { a->process("c", &c); });
  Fields term([&](SerializeAction* a) { a->process("c", &c, ';'); });
  Fields str([&](SerializeAction* a) { a->process("c", &s); });
  // A fill character inside a group is refused the same way for counted, terminated and string
  // fields.
  const char* bad = "c: TextCode\n\tYW=j\n\t\f\n";
  EXPECT_NE(0, unmarshal(bad, &counted));
  EXPECT_NE(0, unmarshal(bad, &term));
  EXPECT_NE(0, unmarshal(bad, &str));
  // The bytes before a terminator cannot hold it: "a;" in the block.
  EXPECT_NE(0, unmarshal("c: TextCode\n\tYTs=\n\t\f\n", &term));
  // None of the failed reads touched the carrier or the string.
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ("keep", s);
  // An empty block gives an empty carrier.
  ASSERT_EQ(0, unmarshal("c: TextCode\n\t\f\n", &counted));
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(0u, c.len());
}

TEST(TextSerializeDeathTest, PointerFormIsNotImplementedForReading) {
  const u_char text[] = "x";
  TextUnmarshal u(Serialize::CONTEXT_LOCAL, text, 1, 0);
  u_char* p = nullptr;
  u_int32_t len = 0;
  // Reading into a pointer and length aborts with this message instead of returning an error.
  EXPECT_DEATH(u.process("p", &p, &len, 0), "process NOT IMPLEMENTED");
}

}  // namespace
}  // namespace nubix
