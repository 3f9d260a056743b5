// CRC32 against zlib's crc32 (an independent implementation of the same
// sum) over every length up to a few kilobytes at every alignment, split
// updates, each code path, and the stored byte order.
#include "nubix/util/CRC32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

namespace nubix {
namespace {

u_int32_t zlib_crc(const u_char* p, size_t n) {
  // Seeding with crc32(0, Z_NULL, 0) gives zlib's standard CRC-32 over p.
  return static_cast<u_int32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

std::vector<u_char> random_bytes(size_t n, unsigned seed) {
  // A fixed seed makes every run use the same bytes, so a failing length or alignment reproduces.
  std::mt19937 rng(seed);
  std::vector<u_char> v(n);
  for (auto& b : v) b = static_cast<u_char>(rng());
  return v;
}

TEST(CRC32Test, KnownCheckValues) {
  const u_char digits[] = "123456789";
  // 0xcbf43926 is the standard CRC-32 check value for "123456789". Empty input, including a null
  // pointer with length 0, gives 0.
  EXPECT_EQ(0xcbf43926u, CRC32::compute(digits, 9));
  CRC32 empty;
  EXPECT_EQ(0u, empty.value());
  EXPECT_EQ(0u, CRC32::compute(nullptr, 0));
}

TEST(CRC32Test, EqualsZlibAtEveryLengthAndAlignment) {
  const size_t MAXLEN = 4100;
  const size_t ALIGNS = 16;
  // ALIGNS extra bytes keep the largest case in range: 15 + 4100 = 4115 < 4116.
  std::vector<u_char> data = random_bytes(MAXLEN + ALIGNS, 1);
  for (size_t align = 0; align < ALIGNS; ++align) {
    for (size_t len = 0; len <= MAXLEN; ++len) {
      const u_char* p = data.data() + align;
      u_int32_t want = zlib_crc(p, len);
      ASSERT_EQ(want, CRC32::compute(p, len)) << "len " << len << " align " << align;
      // The extend_* functions work on the raw register. Starting from 0xffffffff and XOR-ing the
      // result with 0xffffffff gives the finished sum that compute() returns.
      ASSERT_EQ(want, CRC32::extend_slice8(0xffffffffu, p, len) ^ 0xffffffffu)
          << "len " << len << " align " << align;
      ASSERT_EQ(want, CRC32::extend_braid(0xffffffffu, p, len) ^ 0xffffffffu)
          << "len " << len << " align " << align;
      ASSERT_EQ(want, CRC32::extend_clmul(0xffffffffu, p, len) ^ 0xffffffffu)
          << "len " << len << " align " << align;
      ASSERT_EQ(want, CRC32::extend_vclmul(0xffffffffu, p, len) ^ 0xffffffffu)
          << "len " << len << " align " << align;
    }
  }
}

TEST(CRC32Test, LargeInputAllPathsAgree) {
  std::vector<u_char> data = random_bytes(1 << 20, 2);
  u_int32_t want = zlib_crc(data.data(), data.size());
  EXPECT_EQ(want, CRC32::compute(data.data(), data.size()));
  // Only this 1 MiB case runs extend_bytewise, compared against the same zlib value.
  EXPECT_EQ(want, CRC32::extend_bytewise(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu);
  EXPECT_EQ(want, CRC32::extend_braid(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu);
  EXPECT_EQ(want, CRC32::extend_clmul(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu);
  EXPECT_EQ(want, CRC32::extend_vclmul(0xffffffffu, data.data(), data.size()) ^ 0xffffffffu);
  // Which paths this machine exercised.
  printf("PCLMULQDQ folding: %s; VPCLMULQDQ folding: %s\n", CRC32::have_clmul() ? "yes" : "no",
         CRC32::have_vclmul() ? "yes" : "no");
}

TEST(CRC32Test, SplitUpdatesEqualOneUpdate) {
  std::vector<u_char> data = random_bytes(10000, 3);
  std::mt19937 rng(4);
  for (int round = 0; round < 200; ++round) {
    CRC32 crc;
    size_t pos = 0;
    while (pos < data.size()) {
      // Chunk sizes range over 0..699, so zero-length updates are fed too.
      size_t n = std::min<size_t>(data.size() - pos, rng() % 700);
      crc.update(data.data() + pos, n);
      pos += n;
      // value() does not end the sum
      ASSERT_EQ(zlib_crc(data.data(), pos), crc.value());
    }
  }
  CRC32 crc;
  crc.update(data.data(), 100);
  // reset() discards the first 100 bytes, so the final value covers only the full update after it.
  crc.reset();
  crc.update(data.data(), data.size());
  EXPECT_EQ(zlib_crc(data.data(), data.size()), crc.value());
}

TEST(CRC32Test, StoredFormIsMostSignificantFirst) {
  u_char b[4];
  CRC32::to_bytes(0x01020304u, b);
  EXPECT_EQ(0x01, b[0]);
  EXPECT_EQ(0x02, b[1]);
  EXPECT_EQ(0x03, b[2]);
  EXPECT_EQ(0x04, b[3]);
  EXPECT_EQ(0x01020304u, CRC32::from_bytes(b));
  // Bytes with the high bit set check that from_bytes does not sign-extend when it assembles the
  // value.
  const u_char hi[4] = {0xff, 0xee, 0x00, 0x80};
  EXPECT_EQ(0xffee0080u, CRC32::from_bytes(hi));
}

}  // namespace
}  // namespace nubix
