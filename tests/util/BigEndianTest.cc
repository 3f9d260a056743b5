// BigEndian: the byte order of every stored integer, at any alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "nubix/util/BigEndian.h"

namespace nubix {
namespace {

TEST(BigEndianTest, EncodesMostSignificantFirstAndDecodesBackAtAnyAlignment) {
  struct Case {
    u_int64_t value;
    u_char bytes[8];
  };
  const Case cases[] = {
      {0x0000000000000000ull, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0xfedcba9876543210ull, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}},
      {0xffffffffffffffffull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0x00000000000000c8ull, {0, 0, 0, 0, 0, 0, 0, 0xc8}},
  };
  for (const Case& c : cases) {
    // Starting at every offset 0..7 covers each alignment. buf has 16 bytes because shift 7 plus
    // the 8-byte field plus the sentinel byte needs them.
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(testing::Message() << std::hex << c.value << " at +" << shift);
      u_char buf[16];
      // A 0xaa fill makes any write outside the field visible.
      memset(buf, 0xaa, sizeof(buf));
      u_char* p = buf + shift;
      BigEndian::encode64(p, c.value);
      EXPECT_EQ(0, memcmp(p, c.bytes, 8));
      EXPECT_EQ(c.value, BigEndian::decode64(p));
      EXPECT_EQ(0xaa, p[8]);  // nothing written past the field

      // Truncation keeps the low four bytes, which are the last four of the big-endian form. For
      // example, 0x0102030405060708 becomes 0x05060708, stored as 5,6,7,8 = bytes+4.
      const u_int32_t v32 = static_cast<u_int32_t>(c.value);
      BigEndian::encode32(p, v32);
      EXPECT_EQ(0, memcmp(p, c.bytes + 4, 4));
      EXPECT_EQ(v32, BigEndian::decode32(p));

      // In the same way, the low two bytes are bytes+6, for example 0x0708.
      const u_int16_t v16 = static_cast<u_int16_t>(c.value);
      BigEndian::encode16(p, v16);
      EXPECT_EQ(0, memcmp(p, c.bytes + 6, 2));
      EXPECT_EQ(v16, BigEndian::decode16(p));
    }
  }
}

}  // namespace
}  // namespace nubix
