// The key form: the exact key of every field form, borders, round trips,
// keys sorting in field order, and malformed keys.
#include "nubix/serialize/KeySerialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/SerializeFixtures.h"

namespace nubix {
namespace {

using test::AllFields;
using test::Fields;

// Marshals obj into a fresh growable buffer, with a null border meaning no border, and returns the
// key text. A nonzero action result is reported as a test failure, but the text is still returned
// so the caller's comparison shows what was produced.
std::string key(SerializableObject* obj, const char* border = nullptr) {
  ExpandableBuffer eb;
  KeyMarshal m(&eb, border);
  EXPECT_EQ(0, m.action(obj));
  // A NUL follows the key, not counted.
  EXPECT_EQ('\0', eb.raw_buf()[eb.len()]);
  // The length comes from eb.len(), so the NUL checked above stays out of the returned key.
  return std::string(eb.raw_buf(), eb.len());
}

// Reads from an exact-size heap copy, so that AddressSanitizer sees any
// read past the key.
int unkey(const std::string& k, SerializableObject* obj, const char* border = nullptr) {
  // One byte more than the key keeps the allocation non-empty for an empty key. KeyUnmarshal is
  // told only k.size() bytes, so that last byte is never part of the input.
  std::unique_ptr<char[]> copy(new char[k.size() + 1]);
  memcpy(copy.get(), k.data(), k.size());
  KeyUnmarshal u(copy.get(), static_cast<u_int32_t>(k.size()), border);
  int r = u.action(obj);
  // The result and the error flag must agree: nonzero exactly when error() is set.
  EXPECT_EQ(r != 0, u.error());
  return r;
}

// Builds the left padding of 64-bit keys, whose width is 16: spaces(15) + "5" is the key of 5.
std::string spaces(size_t n) { return std::string(n, ' '); }

TEST(KeySerializeTest, ExactKeyOfEachFieldForm) {
  u_int32_t u32 = 255;
  u_int16_t u16 = 1;
  // big is 0x100000001, nine hex digits, so its key is seven spaces plus those digits. max64 needs
  // all sixteen digits and gets no padding.
  u_int64_t big = (1ull << 32) + 1, five = 5, zero = 0, max64 = ~0ull;
  u_int8_t u8 = 0xab;
  int32_t i32 = -1;
  int8_t i8 = -2;
  bool t = true, f = false;
  u_char bytes[3] = {'x', 'y', 'z'};
  std::string abc = "abc", empty;
  // ab holds 'a','b',NUL,'c','d',NUL. counted takes its first two bytes, while term, with length 0
  // and terminator '\0', keys the bytes before the first NUL. Both cases produce "00000002ab", and
  // the terminator never reaches the key.
  u_char ab[] = "ab\0cd";
  BufferCarrier<unsigned char> counted(ab, 2, false), term(ab, 0, false), none;
  u_int8_t one = 1, two = 2;
  // In the "nested" case with border "-", each inner field writes its own border and the nested
  // object then adds one more. So "01-02-" plus "-" comes before the bool's "1-".
  Fields pair([&](SerializeAction* a) {
    a->process("one", &one);
    a->process("two", &two);
  });
  struct Case {
    const char* name;
    std::function<void(SerializeAction*)> fields;
    const char* border;
    // The expected key: fixed-width hex per integer width (8, 4 or 2 digits; 16 space-padded for
    // u_int64_t), 1 or 0 for bool, raw bytes for a fixed array, and an 8-digit hex length before
    // string and carrier contents. Each field is followed by the border when one is given.
    std::string key;
  } cases[] = {
      {"u32 u16", [&](SerializeAction* a) { a->process("a", &u32); a->process("b", &u16); },
       nullptr, "000000ff0001"},
      {"u32 u16 border", [&](SerializeAction* a) { a->process("a", &u32); a->process("b", &u16); },
       "/", "000000ff/0001/"},
      {"u64 wide", [&](SerializeAction* a) { a->process("v", &big); }, nullptr,
       spaces(7) + "100000001"},
      {"u64 5", [&](SerializeAction* a) { a->process("v", &five); }, nullptr, spaces(15) + "5"},
      {"u64 0", [&](SerializeAction* a) { a->process("v", &zero); }, nullptr, spaces(15) + "0"},
      {"u64 max", [&](SerializeAction* a) { a->process("v", &max64); }, nullptr,
       "ffffffffffffffff"},
      {"u8", [&](SerializeAction* a) { a->process("v", &u8); }, nullptr, "ab"},
      {"i32", [&](SerializeAction* a) { a->process("v", &i32); }, nullptr, "ffffffff"},
      {"i8", [&](SerializeAction* a) { a->process("v", &i8); }, nullptr, "fe"},
      {"bools", [&](SerializeAction* a) { a->process("t", &t); a->process("f", &f); }, "|",
       "1|0|"},
      {"bytes", [&](SerializeAction* a) { a->process("v", bytes, 3); }, nullptr, "xyz"},
      {"string", [&](SerializeAction* a) { a->process("v", &abc); }, nullptr, "00000003abc"},
      {"string border", [&](SerializeAction* a) { a->process("v", &abc); }, "::",
       "00000003abc::"},
      {"empty string", [&](SerializeAction* a) { a->process("v", &empty); }, nullptr,
       "00000000"},
      {"counted", [&](SerializeAction* a) { a->process("v", &counted); }, nullptr, "00000002ab"},
      {"empty counted", [&](SerializeAction* a) { a->process("v", &none); }, nullptr, "00000000"},
      {"terminated", [&](SerializeAction* a) { a->process("v", &term, '\0'); }, nullptr,
       "00000002ab"},
      {"nested", [&](SerializeAction* a) { a->process("o", &pair); a->process("b", &t); }, "-",
       "01-02--1-"},
  };
  // Each case's lambda is wrapped in a Fields object and keyed alone; SCOPED_TRACE names the case
  // in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields obj(c.fields);
    EXPECT_EQ(c.key, key(&obj, c.border));
  }
  // The terminated carrier's length became the bytes before the terminator.
  EXPECT_EQ(2u, term.len());
}

TEST(KeySerializeTest, AppendsAfterWhatTheBufferHolds) {
  u_int16_t v = 0x1234;
  Fields obj([&](SerializeAction* a) { a->process("v", &v); });
  ExpandableBuffer eb;
  memcpy(eb.tail_buf(4), "pre/", 4);
  eb.incr_len(4);
  KeyMarshal m(&eb, nullptr);
  ASSERT_EQ(0, m.action(&obj));
  // The u_int16_t 0x1234 adds its four hex digits after the four bytes already there, so nothing
  // was cleared.
  EXPECT_EQ("pre/1234", std::string(eb.raw_buf(), eb.len()));
}

TEST(KeySerializeTest, RoundTripOfEveryFieldForm) {
  // Three borders: none, one character and several characters; the last checks that a multi-byte
  // border is skipped whole.
  for (const char* border : {static_cast<const char*>(nullptr), "/", "<->"}) {
    SCOPED_TRACE(border != nullptr ? border : "no border");
    AllFields in;
    in.fill();
    const std::string k = key(&in, border);
    AllFields out;
    ASSERT_EQ(0, unkey(k, &out, border));
    test::expect_same(in, out);
    // Carriers come back owned; a terminated one ends with its terminator.
    EXPECT_TRUE(out.counted.pass_ownership());
    EXPECT_EQ("semi;", test::carrier_bytes(out.term));
    // Keying the decoded object again must give the same text, which shows that decoding kept
    // everything the key holds.
    EXPECT_EQ(k, key(&out, border));
  }
}

TEST(KeySerializeTest, ReadsTheDocumentedCases) {
  u_int64_t v = 1;
  bool b = false;
  std::string s;
  Fields wide([&](SerializeAction* a) { a->process("v", &v); });
  ASSERT_EQ(0, unkey(spaces(7) + "100000001", &wide));
  EXPECT_EQ((1ull << 32) + 1, v);
  ASSERT_EQ(0, unkey(spaces(15) + "0", &wide));
  EXPECT_EQ(0u, v);
  Fields flag([&](SerializeAction* a) { a->process("b", &b); });
  // Only '1' decodes as true. The next case shows that another character such as 'x' decodes as
  // false rather than failing.
  ASSERT_EQ(0, unkey("1", &flag));
  EXPECT_TRUE(b);
  ASSERT_EQ(0, unkey("x", &flag));
  EXPECT_FALSE(b);
  Fields str([&](SerializeAction* a) { a->process("s", &s); });
  // The trailing border is consumed after the string's three bytes.
  ASSERT_EQ(0, unkey("00000003abc/", &str, "/"));
  EXPECT_EQ("abc", s);
  // Uppercase digits are digits too.
  u_int32_t u = 0;
  Fields u32([&](SerializeAction* a) { a->process("u", &u); });
  ASSERT_EQ(0, unkey("0000ABcd", &u32));
  EXPECT_EQ(0xabcdu, u);
}

// Keys of one type order as their fields do, field after field: numbers
// numerically, strings by length and then bytes.
TEST(KeySerializeTest, KeysSortInFieldOrder) {
  // Four fields of different forms. order() lists them as the key does, with the string's length
  // before its bytes, because a string key begins with its 8-digit length.
  struct Rec : public SerializableObject {
    u_int64_t a = 0;
    u_int16_t b = 0;
    std::string c;
    bool d = false;
    void serialize(SerializeAction* act) override {
      act->process("a", &a);
      act->process("b", &b);
      act->process("c", &c);
      act->process("d", &d);
    }
    std::tuple<u_int64_t, u_int16_t, size_t, std::string, bool> order() const {
      return std::make_tuple(a, b, c.size(), c, d);
    }
  };
  // The values sit on hex digit-count boundaries (15/16, 255/256, 2^32), so a shorter number's
  // leading spaces must sort below a longer number. In ASCII a space sorts below every digit and
  // letter.
  const u_int64_t as[] = {0, 1, 9, 15, 16, 255, 256, 1ull << 32, (1ull << 63) + 5, ~0ull};
  const u_int16_t bs[] = {0, 10, 0xa0, 0xffff};
  // "b" before "a" and "zz" before "aaa" check that length decides before bytes: "b" sorts after
  // "a" but before "ab".
  const char* cs[] = {"", "b", "a", "ab", "zz", "aaa"};
  std::vector<std::unique_ptr<Rec>> recs;
  // 10 × 4 × 6 × 2 = 480 records, each combination once.
  for (u_int64_t a : as)
    for (u_int16_t b : bs)
      for (const char* c : cs)
        for (bool d : {false, true}) {
          recs.emplace_back(new Rec);
          recs.back()->a = a;
          recs.back()->b = b;
          recs.back()->c = c;
          recs.back()->d = d;
        }
  // Shuffled, then sorted once by key and once by fields.
  srand(3);
  // A Fisher–Yates shuffle with a fixed seed, so a failure repeats from run to run; rand() % (i +
  // 1) picks a slot in [0, i].
  for (size_t i = recs.size() - 1; i > 0; --i) std::swap(recs[i], recs[rand() % (i + 1)]);
  std::vector<std::pair<std::string, Rec*>> by_key;
  for (auto& r : recs) by_key.emplace_back(key(r.get(), "/"), r.get());
  // Pairs compare by key first, as plain byte strings.
  std::sort(by_key.begin(), by_key.end());
  std::sort(recs.begin(), recs.end(), [](const std::unique_ptr<Rec>& x, const std::unique_ptr<Rec>& y) {
    return x->order() < y->order();
  });
  // The streamed index names the first position where the two orders differ.
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i].get(), by_key[i].second) << i;
}

// Fields a (u_int32_t), b (u_int64_t), c (bool), d (std::string); each case
// says how many were read before the failure; the later ones keep their
// values.
TEST(KeySerializeTest, MalformedKeysFailAndKeepLaterFields) {
  // The well-formed keys of 1, 2, true and "hi", joined as each case needs.
  const std::string a = "00000001", b = spaces(15) + "2", c = "1", d = "00000002hi";
  struct Case {
    const char* what;
    std::string key;
    const char* border;
    // How many of the four fields decode before the failure, from 0 to 3; no case lets d decode.
    int read;
  } cases[] = {
      {"empty key", "", nullptr, 0},
      {"cut in a number", "0000000", nullptr, 0},
      {"non-hex digits", "000000zz" + b + c + d, nullptr, 0},
      {"partly hex", "0000ff.." + b + c + d, nullptr, 0},
      {"hex prefix", "0x0000ff" + b + c + d, nullptr, 0},
      {"sign", "-0000001" + b + c + d, nullptr, 0},
      {"spaces in a 32-bit number", "      ff" + b + c + d, nullptr, 0},
      {"64-bit all spaces", a + spaces(16) + c + d, nullptr, 1},
      {"64-bit space inside", a + spaces(10) + "12 345" + c + d, nullptr, 1},
      {"cut in the 64-bit number", a + spaces(15), nullptr, 1},
      {"no bool", a + b, nullptr, 2},
      {"no length", a + b + c, nullptr, 3},
      {"cut in the length", a + b + c + "0000", nullptr, 3},
      {"length not hex", a + b + c + "0000000g" + "hi", nullptr, 3},
      {"length beyond the key", a + b + c + "00000003hi", nullptr, 3},
      {"huge length", a + b + c + "ffffffffhi", nullptr, 3},
      {"border cut at the end", a + "/", "//", 1},
      {"border cut before the bool", a + "//" + b + "/", "//", 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The starting values differ from what the key would give, so the checks below tell read
    // fields from untouched ones.
    u_int32_t fa = 9;
    u_int64_t fb = 9;
    bool fc = false;
    std::string fd = "old";
    Fields obj([&](SerializeAction* act) {
      act->process("a", &fa);
      act->process("b", &fb);
      act->process("c", &fc);
      act->process("d", &fd);
    });
    EXPECT_NE(0, unkey(cs.key, &obj, cs.border));
    EXPECT_EQ(cs.read >= 1 ? 1u : 9u, fa);
    EXPECT_EQ(cs.read >= 2 ? 2u : 9u, fb);
    EXPECT_EQ(cs.read >= 3, fc);
    EXPECT_EQ("old", fd);
  }
}

TEST(KeySerializeTest, CarrierLengthBeyondTheKeyFails) {
  BufferCarrier<unsigned char> c;
  Fields counted([&](SerializeAction* a) { a->process("c", &c); });
  Fields term([&](SerializeAction* a) { a->process("c", &c, ';'); });
  // The counted form claims four bytes with three left, and the terminated form's length is cut
  // short. Both fail and leave c empty.
  EXPECT_NE(0, unkey("00000004abc", &counted));
  EXPECT_NE(0, unkey("0000000", &term));
  EXPECT_TRUE(c.is_empty());
  ASSERT_EQ(0, unkey("00000000", &counted));
  EXPECT_TRUE(c.is_empty());
  // A zero length under the terminated form yields a one-byte buffer holding just the terminator,
  // which the test then releases with free.
  ASSERT_EQ(0, unkey("00000000", &term));
  ASSERT_EQ(1u, c.len());
  EXPECT_EQ(';', c.buf()[0]);
  free(c.buf());
}

TEST(KeySerializeDeathTest, CarrierMustArriveEmpty) {
  u_char b[1] = {'x'};
  BufferCarrier<unsigned char> c(b, 1, false);
  Fields obj([&](SerializeAction* a) { a->process("c", &c); });
  // Decoding into a carrier that already holds bytes trips the assertion the pattern names.
  EXPECT_DEATH(unkey("00000001x", &obj), "ASSERTION FAILED \\(carrier->is_empty\\(\\)\\)");
}

}  // namespace
}  // namespace nubix
