// The binary form: byte layouts, round trips, MarshalSize agreement, the
// CRC trailer, bad input (truncated, oversized lengths, corrupted), field
// log lines, MarshalCopy, and the slices of BufferedSerializeAction.
#include "nubix/serialize/MarshalSerialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nubix/util/CRC32.h"
#include "tests/support/LogWatch.h"
#include "tests/support/SerializeFixtures.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

typedef std::vector<u_char> Bytes;

using test::Fields;

// Marshals obj into a growable buffer and copies the bytes out. An empty result returns early
// without reading raw_buf, which is null when no storage was ever allocated.
Bytes marshal(SerializableObject* obj, int options = 0) {
  ExpandableBuffer eb;
  Marshal m(Serialize::CONTEXT_LOCAL, &eb, options);
  EXPECT_EQ(0, m.action(obj));
  if (eb.len() == 0) return Bytes();
  const u_char* p = reinterpret_cast<const u_char*>(eb.raw_buf());
  return Bytes(p, p + eb.len());
}

// Runs MarshalSize, which counts the bytes without writing them, so tests can compare its total
// against marshal().
size_t msize(SerializableObject* obj, int options = 0) {
  MarshalSize s(Serialize::CONTEXT_LOCAL, options);
  EXPECT_EQ(0, s.action(obj));
  return s.size();
}

// A record with every field form, nested object included.
using Inner = test::AllFields::Inner;

// The field order sets the byte layout that the prefix and cut tests below depend on.
struct Record : public SerializableObject {
  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int16_t u16 = 0;
  u_int8_t u8 = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  int16_t i16 = 0;
  int8_t i8 = 0;
  bool flag = false;
  u_char fixed[5] = {0, 0, 0, 0, 0};
  char cfixed[3] = {0, 0, 0};
  BufferCarrier<unsigned char> counted;
  BufferCarrier<char> ccounted;
  BufferCarrier<unsigned char> term;
  std::string name;
  in_addr_t addr = 0;
  Inner inner;

  void serialize(SerializeAction* a) override {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("i64", &i64);
    a->process("i32", &i32);
    a->process("i16", &i16);
    a->process("i8", &i8);
    a->process("flag", &flag);
    a->process("fixed", fixed, sizeof(fixed));
    a->process("cfixed", cfixed, sizeof(cfixed));
    a->process("counted", &counted);
    a->process("ccounted", &ccounted);
    a->process("term", &term, static_cast<u_char>('\n'));
    a->process("name", &name);
    a->process("addr", InAddrPtr(&addr));
    a->process("inner", &inner);
  }
};

// Static arrays for sample()'s carriers to refer to, so later checks can compare buffer pointers
// against them.
u_char kCounted[] = {9, 8, 7, 6, 5, 4, 3};
char kCCounted[] = "chars";
u_char kTerm[] = "line\nrest";

// Each numeric field gets a distinct nonzero value, the strings are non-empty, and the carriers
// refer to the static arrays above.
Record sample() {
  Record r;
  r.u64 = 0x0102030405060708ull;
  r.u32 = 0xdeadbeef;
  r.u16 = 0xbeef;
  r.u8 = 0xab;
  r.i64 = -2;
  r.i32 = -3;
  r.i16 = -4;
  r.i8 = -5;
  r.flag = true;
  memcpy(r.fixed, "\x01\x02\x03\x04\x05", 5);
  memcpy(r.cfixed, "xyz", 3);
  r.counted.set_buf(kCounted, sizeof(kCounted), false);
  r.ccounted.set_buf(kCCounted, 5, false);
  // sizeof(kTerm) - 1 leaves out the array's NUL, so the carrier holds "line\nrest" and its first
  // '\n' is at index 4.
  r.term.set_buf(kTerm, sizeof(kTerm) - 1, false);
  r.name = "a name";
  r.addr = htonl(0x0a000001);
  r.inner.x = 77;
  r.inner.tag = "inner";
  return r;
}

// Lengths are asserted before each memcmp, so a mismatch stops the helper before it compares past
// the shorter buffer.
void expect_same(const Record& a, const Record& b) {
  EXPECT_EQ(a.u64, b.u64);
  EXPECT_EQ(a.u32, b.u32);
  EXPECT_EQ(a.u16, b.u16);
  EXPECT_EQ(a.u8, b.u8);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.i16, b.i16);
  EXPECT_EQ(a.i8, b.i8);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(0, memcmp(a.fixed, b.fixed, sizeof(a.fixed)));
  EXPECT_EQ(0, memcmp(a.cfixed, b.cfixed, sizeof(a.cfixed)));
  ASSERT_EQ(a.counted.len(), b.counted.len());
  EXPECT_EQ(0, memcmp(a.counted.buf(), b.counted.buf(), a.counted.len()));
  ASSERT_EQ(a.ccounted.len(), b.ccounted.len());
  EXPECT_EQ(0, memcmp(a.ccounted.buf(), b.ccounted.buf(), a.ccounted.len()));
  ASSERT_EQ(a.term.len(), b.term.len());
  EXPECT_EQ(0, memcmp(a.term.buf(), b.term.buf(), a.term.len()));
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.addr, b.addr);
  EXPECT_EQ(a.inner.x, b.inner.x);
  EXPECT_EQ(a.inner.tag, b.inner.tag);
}

//----------------------------------------------------------------------------
std::string log_contents() { return test::LogWatch::all(); }

// The lines logged under path, in order, each as "<level>: <text>".
std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string log = log_contents();
  // Matches the "] <path> " prefix of a log line, so only the text from the level onward is kept.
  const std::string key = "] " + path + " ";
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    // A last line with no newline is still taken, up to the end of the log.
    if (eol == std::string::npos) eol = log.size();
    const std::string line = log.substr(pos, eol - pos);
    const size_t at = line.find(key);
    if (at != std::string::npos) out.push_back(line.substr(at + key.size()));
    pos = eol + 1;
  }
  return out;
}

//----------------------------------------------------------------------------
TEST(MarshalTest, ByteLayoutOfEachForm) {
  // Integers are written big-endian at their full width, so -2 as int32_t gives its
  // two's-complement bytes ff ff ff fe.
  u_int32_t u32 = 0x01020304;
  u_int16_t u16 = 0x0102;
  u_int64_t u64 = 0x0102030405060708ull;
  u_int8_t u8 = 0xfe;
  bool t = true, f = false;
  int32_t i32 = -2;
  std::string abc = "abc", empty;
  BufferCarrier<unsigned char> none;
  // term starts with length 0, so the terminator 0 is sought in ab. The bytes up to and including
  // it, 'a','b',0, are written; the 'z' after it is not.
  u_char ab[] = {'a', 'b', 0, 'z'};
  BufferCarrier<unsigned char> term(ab, 0, false);
  u_char raw[] = {0xaa, 0xbb};
  u_char c3[] = {1, 2, 3};
  BufferCarrier<unsigned char> counted(c3, 3, false);
  in_addr_t addr = htonl(0xc0a80001);  // 192.168.0.1
  // The address word is written as the u_int32_t it is in memory.
  const Bytes addr_bytes = {static_cast<u_char>(addr >> 24), static_cast<u_char>(addr >> 16),
                            static_cast<u_char>(addr >> 8), static_cast<u_char>(addr)};

  // A string or counted buffer is a 4-byte big-endian length followed by its bytes. A fixed array
  // is its bytes alone, and a terminated buffer is its bytes up to and including the terminator.
  const struct {
    const char* what;
    std::function<void(SerializeAction*)> f;
    Bytes want;
  } cases[] = {
      {"u32", [&](SerializeAction* a) { a->process("v", &u32); }, {1, 2, 3, 4}},
      {"u16", [&](SerializeAction* a) { a->process("v", &u16); }, {1, 2}},
      {"u64", [&](SerializeAction* a) { a->process("v", &u64); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"u8", [&](SerializeAction* a) { a->process("v", &u8); }, {0xfe}},
      {"bool", [&](SerializeAction* a) { a->process("t", &t); a->process("f", &f); }, {1, 0}},
      {"i32", [&](SerializeAction* a) { a->process("v", &i32); }, {0xff, 0xff, 0xff, 0xfe}},
      {"string", [&](SerializeAction* a) { a->process("s", &abc); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
      {"empty string", [&](SerializeAction* a) { a->process("s", &empty); }, {0, 0, 0, 0}},
      {"empty counted", [&](SerializeAction* a) { a->process("b", &none); }, {0, 0, 0, 0}},
      {"counted", [&](SerializeAction* a) { a->process("b", &counted); }, {0, 0, 0, 3, 1, 2, 3}},
      {"terminated", [&](SerializeAction* a) { a->process("b", &term, 0); }, {'a', 'b', 0}},
      {"fixed", [&](SerializeAction* a) { a->process("b", raw, 2); }, {0xaa, 0xbb}},
      {"address", [&](SerializeAction* a) { a->process("ip", InAddrPtr(&addr)); },
       addr_bytes},
  };
  // term is processed three times in this loop. After the first pass its length is 3, and the
  // search within those three bytes finds the same terminator.
  for (const auto& c : cases) {
    Fields obj(c.f);
    EXPECT_EQ(c.want, marshal(&obj)) << c.what;
    EXPECT_EQ(c.want.size(), msize(&obj)) << c.what;
    // A fixed array with room to spare gets the same bytes and no more.
    Bytes fixed(c.want.size() + 8, 0xee);
    // The fixed-array form writes into room eight bytes larger than needed, prefilled with 0xee;
    // those extra bytes must still be 0xee afterwards.
    Marshal m(Serialize::CONTEXT_LOCAL, fixed.data(), fixed.size(), 0);
    EXPECT_EQ(0, m.action(&obj)) << c.what;
    Bytes want = c.want;
    want.resize(fixed.size(), 0xee);
    EXPECT_EQ(want, fixed) << c.what;
  }
  // The terminated carrier's length now counts the terminator.
  EXPECT_EQ(3u, term.len());
}

TEST(MarshalTest, TerminatedBufferReadsBackPointingIntoInput) {
  const u_char in[] = {'a', 'b', 0, 0x55};
  BufferCarrier<unsigned char> got;
  u_int8_t after = 0;
  Fields obj([&](SerializeAction* a) {
    a->process("b", &got, 0);
    a->process("after", &after);
  });
  // On reading, the carrier points at the input itself, its length 3 counts the terminator, and
  // the byte after it goes to the next field.
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), 0);
  EXPECT_EQ(0, u.action(&obj));
  EXPECT_EQ(in, got.buf());
  EXPECT_EQ(3u, got.len());
  EXPECT_FALSE(got.pass_ownership());
  EXPECT_EQ(0x55, after);

  // No terminator before the end: error, carrier untouched.
  const u_char noterm[] = {'a', 'b'};
  // Preset to one byte of kCounted, so the checks below show that the failed read left it alone.
  BufferCarrier<unsigned char> keep(kCounted, 1, false);
  Fields obj2([&](SerializeAction* a) { a->process("b", &keep, 0); });
  Unmarshal u2(Serialize::CONTEXT_LOCAL, noterm, sizeof(noterm), 0);
  // With a log path set, the failure produces exactly the one warning line checked below.
  u2.set_log("/test/marshal/noterm");
  EXPECT_NE(0, u2.action(&obj2));
  EXPECT_EQ(kCounted, keep.buf());
  EXPECT_EQ(1u, keep.len());
  EXPECT_EQ(std::vector<std::string>({"warn: Unmarshal::process error"}),
            log_lines("/test/marshal/noterm"));
}

TEST(MarshalTest, RoundTripEveryFormWithAndWithoutCrc) {
  // The round trip runs both without and with the CRC trailer.
  for (int options : {0, static_cast<int>(Serialize::USE_CRC)}) {
    Record src = sample();
    Bytes bytes = marshal(&src, options);
    EXPECT_EQ(bytes.size(), msize(&src, options));

    // The fixed-array form writes the same bytes into exactly that room.
    Bytes fixed(bytes.size());
    Marshal m(Serialize::CONTEXT_LOCAL, fixed.data(), fixed.size(), options);
    // Passing the object as const goes through the const-pointer form of action.
    EXPECT_EQ(0, m.action(static_cast<const SerializableObject*>(&src)));
    EXPECT_EQ(bytes, fixed);

    Record dst;
    Unmarshal u(Serialize::CONTEXT_LOCAL, bytes.data(), bytes.size(), options);
    EXPECT_EQ(0, u.action(&dst));
    expect_same(src, dst);
    // Counted buffers point into the input and are not owned.
    EXPECT_GE(dst.counted.buf(), bytes.data());
    EXPECT_LT(dst.counted.buf(), bytes.data() + bytes.size());
    EXPECT_FALSE(dst.counted.pass_ownership());
  }
}

TEST(MarshalTest, EmptyCountedBufferReadsAsNull) {
  const u_char in[] = {0, 0, 0, 0};
  // The carrier starts out pointing at kCounted; a zero length replaces that with null and length
  // 0.
  BufferCarrier<unsigned char> b(kCounted, 3, true);
  Fields obj([&](SerializeAction* a) { a->process("b", &b); });
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), 0);
  EXPECT_EQ(0, u.action(&obj));
  EXPECT_EQ(nullptr, b.buf());
  EXPECT_EQ(0u, b.len());
  EXPECT_FALSE(b.pass_ownership());
}

TEST(MarshalTest, BoolReadsAnyNonZeroAsTrue) {
  // 0x80 is neither 0 nor 1 yet reads as true; the 0 reads as false.
  const u_char in[] = {0x80, 0};
  bool a1 = false, a2 = true;
  Fields obj([&](SerializeAction* a) {
    a->process("a1", &a1);
    a->process("a2", &a2);
  });
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), 0);
  EXPECT_EQ(0, u.action(&obj));
  EXPECT_TRUE(a1);
  EXPECT_FALSE(a2);
}

//----------------------------------------------------------------------------
TEST(MarshalCrcTest, TrailerIsCrcOfEverythingBefore) {
  u_int32_t v = 0x01020304;
  Fields obj([&](SerializeAction* a) { a->process("v", &v); });
  Bytes b = marshal(&obj, Serialize::USE_CRC);
  // Four body bytes plus a four-byte trailer.
  ASSERT_EQ(8u, b.size());
  EXPECT_EQ(8u, msize(&obj, Serialize::USE_CRC));
  // The trailer is the CRC32 of the body, read back through CRC32::from_bytes.
  EXPECT_EQ(CRC32::compute(b.data(), 4), CRC32::from_bytes(b.data() + 4));

  // An object with no fields still gets its trailer (the sum of no bytes),
  // so the size agrees with MarshalSize and the result reads back.
  Fields none([](SerializeAction*) {});
  Bytes e = marshal(&none, Serialize::USE_CRC);
  EXPECT_EQ(Bytes({0, 0, 0, 0}), e);
  EXPECT_EQ(4u, msize(&none, Serialize::USE_CRC));
  Unmarshal u(Serialize::CONTEXT_LOCAL, e.data(), e.size(), Serialize::USE_CRC);
  EXPECT_EQ(0, u.action(&none));
}

TEST(MarshalCrcTest, AnyFlippedByteFailsBeforeAnyFieldIsRead) {
  Record src = sample();
  const Bytes good = marshal(&src, Serialize::USE_CRC);
  // Each byte position is flipped in turn, trailer bytes included.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    Record dst;
    Unmarshal u(Serialize::CONTEXT_LOCAL, bad.data(), bad.size(), Serialize::USE_CRC);
    u.set_log("/test/marshal");
    ASSERT_NE(0, u.action(&dst)) << "byte " << i;
    // Nothing was read: every field keeps its initial value.
    EXPECT_EQ(0u, dst.u64);
    EXPECT_EQ(0u, dst.u32);
    EXPECT_EQ("", dst.name);
    EXPECT_EQ(nullptr, dst.counted.buf());
    EXPECT_EQ(0u, dst.inner.x);
  }
  // Without USE_CRC a corrupted body is read without complaint.
  Bytes bad = good;
  // u64 comes first and is big-endian, so flipping byte 0 flips the top byte of dst.u64.
  bad[0] ^= 0xff;
  Record dst;
  Unmarshal u(Serialize::CONTEXT_LOCAL, bad.data(), bad.size(), 0);
  EXPECT_EQ(0, u.action(&dst));
  EXPECT_EQ(src.u64 ^ 0xff00000000000000ull, dst.u64);
  EXPECT_EQ(src.name, dst.name);
}

TEST(MarshalCrcTest, ShortInputFails) {
  // Inputs of 0 to 3 bytes, all shorter than a trailer; n == 0 passes a null pointer with length
  // 0.
  for (size_t n = 0; n < 4; ++n) {
    const u_char in[3] = {'x', 'y', 'z'};
    u_int8_t v = 42;
    Fields obj([&](SerializeAction* a) { a->process("v", &v); });
    Unmarshal u(Serialize::CONTEXT_LOCAL, n == 0 ? nullptr : in, n < 3 ? n : 3,
                Serialize::USE_CRC);
    const std::string path = "/test/marshal/short" + std::to_string(n);
    u.set_log(path.c_str());
    EXPECT_NE(0, u.action(&obj)) << n;
    EXPECT_EQ(42, v);
    // The sum of the bytes there are, against 0 for the missing trailer.
    char want[64];
    snprintf(want, sizeof(want), "warn: crc32 mismatch, 0x%x != 0x0",
             CRC32::compute(in, n < 3 ? n : 3));
    EXPECT_EQ(std::vector<std::string>({want}), log_lines(path)) << n;
  }
}

TEST(MarshalCrcTest, TrailerIsNeverReadAsAField) {
  // Body of one u_int32_t plus trailer; an object wanting two u_int32_t
  // fields must run out rather than read the trailer as its second field.
  u_int32_t v = 5;
  Fields one([&](SerializeAction* a) { a->process("v", &v); });
  Bytes b = marshal(&one, Serialize::USE_CRC);
  u_int32_t a1 = 0, a2 = 99;
  Fields two([&](SerializeAction* a) {
    a->process("a1", &a1);
    a->process("a2", &a2);
  });
  Unmarshal u(Serialize::CONTEXT_LOCAL, b.data(), b.size(), Serialize::USE_CRC);
  // The last four bytes are set aside as the trailer before any field is read, so once a1 takes
  // the body nothing is left for a2.
  EXPECT_NE(0, u.action(&two));
  EXPECT_EQ(5u, a1);
  EXPECT_EQ(99u, a2);
}

//----------------------------------------------------------------------------
TEST(UnmarshalBadInputTest, EveryTruncationFailsWithinTheInput) {
  Record src = sample();
  const Bytes good = marshal(&src);
  // Every prefix shorter than the whole form, from empty up to one byte short.
  for (size_t n = 0; n < good.size(); ++n) {
    // A copy of exactly n bytes on the heap, so ASan sees any read past it.
    std::unique_ptr<u_char[]> in(new u_char[n == 0 ? 1 : n]);
    if (n != 0) memcpy(in.get(), good.data(), n);
    Record dst;
    Unmarshal u(Serialize::CONTEXT_LOCAL, in.get(), n, 0);
    ASSERT_NE(0, u.action(&dst)) << "length " << n;
    EXPECT_TRUE(u.error());
  }
}

TEST(UnmarshalBadInputTest, HugeLengthsFailWithoutAllocating) {
  // A length of 0xffffffff with only two bytes after it; both the string and the counted buffer
  // read it as their length.
  const u_char str_in[] = {0xff, 0xff, 0xff, 0xff, 'a', 'b'};
  std::string s = "keep";
  Fields so([&](SerializeAction* a) { a->process("s", &s); });
  Unmarshal us(Serialize::CONTEXT_LOCAL, str_in, sizeof(str_in), 0);
  EXPECT_NE(0, us.action(&so));
  EXPECT_EQ("keep", s);

  BufferCarrier<unsigned char> b(kCounted, 2, false);
  Fields bo([&](SerializeAction* a) { a->process("b", &b); });
  Unmarshal ub(Serialize::CONTEXT_LOCAL, str_in, sizeof(str_in), 0);
  EXPECT_NE(0, ub.action(&bo));
  // Unlike the terminated carrier earlier, which kept its buffer on failure, the counted carrier
  // is left null with length 0.
  EXPECT_EQ(nullptr, b.buf());
  EXPECT_EQ(0u, b.len());
}

TEST(UnmarshalBadInputTest, FieldsAfterTheFailingOneKeepTheirValues) {
  const u_char in[] = {0, 0, 0, 7, 1};  // u32 = 7, then only 1 byte of a u16
  u_int32_t a1 = 0;
  u_int16_t a2 = 11;
  u_int8_t a3 = 22;
  Fields obj([&](SerializeAction* a) {
    a->process("a1", &a1);
    a->process("a2", &a2);
    a->process("a3", &a3);
  });
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), 0);
  EXPECT_NE(0, u.action(&obj));
  EXPECT_EQ(7u, a1);
  EXPECT_EQ(11, a2);
  EXPECT_EQ(22, a3);  // the byte left over is not read after the failure

  // Every field form after a failed one (a short read, or a CRC mismatch)
  // keeps what it held; counted and terminated carriers included.
  const u_char crc_bad[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  const struct {
    const char* what;
    const u_char* in;
    size_t len;
    int options;
  } inputs[] = {
      {"short", in, 1, 0},
      {"crc mismatch", crc_bad, sizeof(crc_bad), Serialize::USE_CRC},
  };
  for (const auto& c : inputs) {
    u_int16_t first = 5;
    Record r = sample();
    // The u_int16_t comes first, so the 1-byte input fails on it before any Record field is
    // reached; the CRC case fails before any field at all.
    Fields obj2([&](SerializeAction* a) {
      a->process("first", &first);
      r.serialize(a);
    });
    Unmarshal u2(Serialize::CONTEXT_LOCAL, c.in, c.len, c.options);
    EXPECT_NE(0, u2.action(&obj2)) << c.what;
    // sample() builds a fresh copy to compare against, so r must still hold every value it started
    // with.
    expect_same(sample(), r);
    EXPECT_EQ(kCounted, r.counted.buf()) << c.what;
    EXPECT_EQ(kTerm, r.term.buf()) << c.what;
  }
}

//----------------------------------------------------------------------------
TEST(MarshalFixedArrayTest, TooShortWritesAPrefixAndFails) {
  Record src = sample();
  const Bytes full = marshal(&src);
  // One byte too short, so the last field cannot fit.
  Bytes out(full.size() - 1, 0xee);
  Marshal m(Serialize::CONTEXT_LOCAL, out.data(), out.size(), 0);
  // The prefix check below compares only the first 20 bytes, which cover u64, u32, u16, u8 and
  // part of i64.
  EXPECT_NE(0, m.action(&src));
  // Everything up to the last field that fit is the same prefix.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, full.begin()));
}

// An array cut anywhere: the action fails unless the whole form fits, and
// the array holds the fields that fit whole (the length of a string or
// counted buffer is a field of its own) and nothing after them, whether the
// fields are logged or not.
TEST(MarshalFixedArrayTest, EveryCutKeepsTheWholeFieldsBeforeIt) {
  u_int16_t u16 = 7;
  std::string abc = "abc";
  u_char c2[] = {0x11, 0x22};
  BufferCarrier<unsigned char> counted(c2, 2, false);
  Fields obj([&](SerializeAction* a) {
    a->process("u16", &u16);
    a->process("s", &abc);
    a->process("b", &counted);
  });
  // u16 (2 bytes), the string's length (4) and "abc" (3), the counted length (4) and its two bytes
  // (2): 15 bytes, with field ends at 2, 6, 9, 13 and 15.
  const Bytes full = {0, 7, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 0x11, 0x22};
  ASSERT_EQ(full, marshal(&obj));
  const size_t field_ends[] = {2, 6, 9, 13, 15};
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    // kept is the last field end at or before cut. For example, cut = 8 gives kept = 6: the length
    // of "abc" is written but 'a','b' are not, and the last two bytes stay 0xee.
    size_t kept = 0;
    for (size_t e : field_ends) {
      if (e <= cut) kept = e;
    }
    Bytes want(full.begin(), full.begin() + kept);
    want.resize(cut, 0xee);
    // Run once without a log path and once with one; both must leave the array the same.
    for (const char* log : {static_cast<const char*>(nullptr), "/test/marshal/cut"}) {
      // Exactly cut bytes on the heap, so that AddressSanitizer sees any
      // write past them.
      Bytes out(cut, 0xee);
      Marshal m(Serialize::CONTEXT_LOCAL, out.data(), out.size(), 0);
      m.set_log(log);
      // Only the cut equal to the full size succeeds.
      EXPECT_EQ(cut == full.size(), m.action(&obj) == 0) << cut << (log ? " logged" : "");
      EXPECT_EQ(want, out) << cut << (log ? " logged" : "");
    }
  }

  // Every form: cut anywhere, the unlogged way writes what the logged one
  // does.
  Record src = sample();
  const Bytes all = marshal(&src);
  // Across every cut of the full Record, the two actions' return codes and array contents must
  // match.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    Bytes quiet(cut, 0xee), logged(cut, 0xee);
    Marshal q(Serialize::CONTEXT_LOCAL, quiet.data(), quiet.size(), 0);
    Marshal l(Serialize::CONTEXT_LOCAL, logged.data(), logged.size(), 0);
    l.set_log("/test/marshal/cut");
    const int qr = q.action(&src);
    EXPECT_EQ(qr, l.action(&src)) << cut;
    EXPECT_EQ(cut == all.size(), qr == 0) << cut;
    EXPECT_EQ(logged, quiet) << cut;
  }
}

TEST(MarshalLogTest, FieldLinesWhenALogPathIsSet) {
  u_int64_t u64 = 12345678901ull;
  u_int32_t u32 = 42;
  u_int16_t u16 = 7;
  u_int8_t u8 = 3;
  bool b = true;
  std::string shortstr = "hello";
  std::string s31(31, 'a');
  std::string s32(32, 'b');
  std::string longstr(40, 'q');
  u_char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<u_char>(i);
  BufferCarrier<unsigned char> c(bytes, 2, false);
  BufferCarrier<unsigned char> empty;
  u_char line[] = {'h', 'i', '\n'};
  BufferCarrier<unsigned char> term(line, 0, false);
  Fields obj([&](SerializeAction* a) {
    a->process("f64", &u64);
    a->process("f32", &u32);
    a->process("f16", &u16);
    a->process("f8", &u8);
    a->process("fb", &b);
    a->process("fs", &shortstr);
    a->process("f31", &s31);
    a->process("f32s", &s32);
    a->process("fl", &longstr);
    a->process("fx", bytes, 20);
    a->process("fc", &c);
    a->process("fe", &empty);
    a->process("ft", &term, static_cast<u_char>('\n'));
  });
  const std::string path = "/test/marshal/log";
  ExpandableBuffer eb;
  // Marshalled with USE_CRC and a log path, then read back with the same options and path, so the
  // log holds the marshal lines followed by the unmarshal lines.
  Marshal m(Serialize::CONTEXT_LOCAL, &eb, Serialize::USE_CRC);
  m.set_log(path.c_str());
  ASSERT_EQ(0, m.action(&obj));
  const u_char* p = reinterpret_cast<const u_char*>(eb.raw_buf());
  Bytes copy(p, p + eb.len());
  // The trailer's value: the CRC of everything but the last four bytes.
  const u_int32_t crc = CRC32::compute(copy.data(), copy.size() - 4);
  Unmarshal u(Serialize::CONTEXT_LOCAL, copy.data(), copy.size(), Serialize::USE_CRC);
  u.set_log(path.c_str());
  ASSERT_EQ(0, u.action(&obj));

  // Each string or counted buffer gets an int32 length line before its content line. Strings show
  // at most 32 characters, with "..." once the length reaches 32, so f31 shows whole while f32s
  // and fl show 32 characters and the marker. The 20-byte fx shows only its first 16 bytes in hex,
  // with no marker.
  const std::string a31(31, 'a'), b32(32, 'b'), q32(32, 'q');
  // The lines common to both directions, with the arrow left to fill in.
  const std::vector<std::string> fields = {
      "int64  f64%s(12345678901)",
      "int32  f32%s(42)",
      "int16  f16%s(7)",
      "int8   f8%s(3)",
      "bool   fb%s(T)",
      "int32  fs%s(5)",
      "string fs%s(5: 'hello')",
      "int32  f31%s(31)",
      "string f31%s(31: '" + a31 + "')",
      "int32  f32s%s(32)",
      "string f32s%s(32: '" + b32 + "'...)",
      "int32  fl%s(40)",
      "string fl%s(40: '" + q32 + "'...)",
      "bufc   fx%s(20: '000102030405060708090a0b0c0d0e0f')",
      "int32  fc.len%s(2)",
      "bufc   fc%s(2: '0001')",
      "int32  fe.len%s(0)",
  };
  // Fills the "%s" placeholder with the direction arrow ("=>" for marshalling, "<=" for
  // unmarshalling) and adds the debug level.
  auto with = [](const std::string& fmt, const char* arrow) {
    std::string out = fmt;
    out.replace(out.find("%s"), 2, arrow);
    return "debug: " + out;
  };
  char crcline[64], crcfield[64];
  snprintf(crcline, sizeof(crcline), "debug: crc32 is 0x%x", crc);
  // The trailer's field line shows the CRC as a signed decimal, hence the cast to int.
  snprintf(crcfield, sizeof(crcfield), "debug: int32  crc=>(%d)", static_cast<int>(crc));
  std::vector<std::string> want;
  // Marshalling order: the common lines, then the two buffer lines only marshalling logs, then the
  // CRC lines.
  for (const auto& f : fields) want.push_back(with(f, "=>"));
  // Marshalling logs an empty counted buffer's bytes and a terminated
  // buffer through the bytes form; unmarshalling logs neither.
  want.push_back("debug: bufc   fe=>(0: '')");
  want.push_back("debug: bufc   ft=>(3: '68690a')");
  want.push_back(crcline);
  want.push_back(crcfield);
  // On unmarshalling, the CRC check is logged before any field line.
  want.push_back("info: crc32 is good");
  for (const auto& f : fields) want.push_back(with(f, "<="));
  EXPECT_EQ(want, log_lines(path));
}

TEST(MarshalLogTest, NoFieldLinesWithoutALogPath) {
  u_int32_t v = 0x5eed;
  std::string s = "quiet";
  Fields obj([&](SerializeAction* a) {
    a->process("nolog_field", &v);
    a->process("nolog_field", &s);
  });
  // Compares the size of the whole log before and after, so any new line at all would show, not
  // just ones under a path.
  const size_t before = log_contents().size();
  Bytes b = marshal(&obj, Serialize::USE_CRC);
  Unmarshal u(Serialize::CONTEXT_LOCAL, b.data(), b.size(), Serialize::USE_CRC);
  EXPECT_EQ(0, u.action(&obj));
  EXPECT_EQ(before, log_contents().size());
}

// The stored trailer 0xdeadbeef does not match the body's CRC, and the message gives the computed
// value first.
TEST(MarshalLogTest, CrcMismatchIsLogged) {
  u_char in[] = {0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  u_int32_t v = 0;
  Fields obj([&](SerializeAction* a) { a->process("v", &v); });
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), Serialize::USE_CRC);
  u.set_log("/test/marshal/mismatch");
  EXPECT_NE(0, u.action(&obj));
  char want[64];
  snprintf(want, sizeof(want), "crc32 mismatch, 0x%x != 0xdeadbeef", CRC32::compute(in, 4));
  EXPECT_NE(std::string::npos, log_contents().find(want));
}

//----------------------------------------------------------------------------
TEST(MarshalCopyTest, CopiesFieldForFieldAndReturnsTheSize) {
  Record src = sample();
  Record dst;
  ExpandableBuffer buf;
  // The returned count must equal MarshalSize's total and buf's length, and dst is read from buf's
  // bytes.
  u_int32_t n = MarshalCopy::copy(&buf, &src, &dst);
  EXPECT_EQ(msize(&src), n);
  EXPECT_EQ(n, buf.len());
  expect_same(src, dst);
  // The copy's counted buffer lives in buf.
  EXPECT_GE(reinterpret_cast<char*>(dst.counted.buf()), buf.raw_buf());
  EXPECT_LT(reinterpret_cast<char*>(dst.counted.buf()), buf.raw_buf() + buf.len());

  Fields none1([](SerializeAction*) {});
  Fields none2([](SerializeAction*) {});
  ExpandableBuffer empty;
  // Two objects with no fields copy as zero bytes.
  EXPECT_EQ(0u, MarshalCopy::copy(&empty, &none1, &none2));
}

TEST(MarshalCopyDeathTest, ReadFailurePanics) {
  // An object that reads more than it writes cannot be copied.
  u_int32_t v = 1;
  u_int32_t extra = 0;
  Fields odd([&](SerializeAction* a) {
    a->process("v", &v);
    // odd reads one field more than it writes, so the read runs past the bytes that were written.
    if (a->action_code() == Serialize::UNMARSHAL) a->process("extra", &extra);
  });
  // dst delegates to odd's serialize, so the extra read happens while dst is filled.
  Fields dst([&](SerializeAction* a) { odd.serialize(a); });
  ExpandableBuffer buf;
  // The pattern accepts any line number in MarshalSerialize.cc.
  EXPECT_DEATH(MarshalCopy::copy(&buf, &odd, &dst),
               "PANIC at serialize/MarshalSerialize.cc:[0-9]+: error marshalling object");
}

TEST(MarshalDeathTest, TerminatorIsSoughtOnlyWithinASetLength) {
  // The terminator lies just past the carrier's length: not found there.
  u_char bytes[] = {'a', 'b', 0};
  // Length 2 is set, so the search looks at 'a','b' only and the NUL at index 2 is never found.
  BufferCarrier<unsigned char> term(bytes, 2, false);
  Fields obj([&](SerializeAction* a) { a->process("t", &term, 0); });
  ExpandableBuffer eb;
  Marshal m(Serialize::CONTEXT_LOCAL, &eb, 0);
  EXPECT_DEATH(m.action(&obj), "ASSERTION FAILED \\(t != nullptr\\) at serialize/MarshalSerialize.cc");
  // MarshalSize hits the same assertion for this carrier.
  MarshalSize sz(Serialize::CONTEXT_LOCAL, 0);
  EXPECT_DEATH(sz.action(&obj), "ASSERTION FAILED \\(t != nullptr\\) at serialize/MarshalSerialize.cc");
}

TEST(UnmarshalDeathTest, NullStringAsserts) {
  const u_char in[] = {0, 0, 0, 0};
  // A null std::string pointer given to the string form trips the assertion named in the pattern
  // when read.
  Fields obj([](SerializeAction* a) { a->process("s", static_cast<std::string*>(nullptr)); });
  Unmarshal u(Serialize::CONTEXT_LOCAL, in, sizeof(in), 0);
  EXPECT_DEATH(u.action(&obj), "ASSERTION FAILED \\(s != 0\\) at serialize/MarshalSerialize.cc");
}

}  // namespace
}  // namespace nubix
