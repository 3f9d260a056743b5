// jenkins_hash against a plain transcription of the lookup2 reference
// function, and MD5 against the RFC 1321 test suite and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nubix/util/HexString.h"
#include "nubix/util/jenkins_hash.h"
#include "nubix/util/md5-rsa.h"

namespace nubix {
namespace {

//----------------------------------------------------------------------------
// lookup2 as published: mix() as a macro, the tail added by a fall-through
// switch over the unaligned byte pointer. Kept deliberately close to the
// published text rather than to the library's code.
typedef unsigned long int ub4;
// This is lookup2's mix as published, with the three words mixed in nine fixed steps. The brace
// block lets it stand as one statement.
#define REF_MIX(a, b, c)                    \
  {                                         \
    a -= b; a -= c; a ^= (c >> 13);         \
    b -= c; b -= a; b ^= (a << 8);          \
    c -= a; c -= b; c ^= (b >> 13);         \
    a -= b; a -= c; a ^= (c >> 12);         \
    b -= c; b -= a; b ^= (a << 16);         \
    c -= a; c -= b; c ^= (b >> 5);          \
    a -= b; a -= c; a ^= (c >> 3);          \
    b -= c; b -= a; b ^= (a << 10);         \
    c -= a; c -= b; c ^= (b >> 15);         \
  }

// ub4 is 64 bits here, so every step is masked back to 32.
u_int32_t ref_lookup2(const unsigned char* k, u_int32_t length, u_int32_t initval) {
  u_int32_t a, b, c, len;
  len = length;
  // a and b start at the constant lookup2 uses, while c starts at the seed.
  a = b = 0x9e3779b9;
  c = initval;
  while (len >= 12) {
    // The bytes are assembled little-endian one at a time, so the reference does not depend on
    // alignment or host byte order.
    a += (k[0] + ((ub4)k[1] << 8) + ((ub4)k[2] << 16) + ((ub4)k[3] << 24));
    b += (k[4] + ((ub4)k[5] << 8) + ((ub4)k[6] << 16) + ((ub4)k[7] << 24));
    c += (k[8] + ((ub4)k[9] << 8) + ((ub4)k[10] << 16) + ((ub4)k[11] << 24));
    REF_MIX(a, b, c);
    k += 12;
    len -= 12;
  }
  // The length goes into c before the tail. That is why the tail bytes for c start at shift 8,
  // leaving its low byte to the length.
  c += length;
  // Each case falls through to the ones below. For example, len 5 adds k[4] into b and then
  // k[3]..k[0] into a.
  switch (len) {
    case 11: c += ((ub4)k[10] << 24); [[fallthrough]];
    case 10: c += ((ub4)k[9] << 16); [[fallthrough]];
    case 9: c += ((ub4)k[8] << 8); [[fallthrough]];
    case 8: b += ((ub4)k[7] << 24); [[fallthrough]];
    case 7: b += ((ub4)k[6] << 16); [[fallthrough]];
    case 6: b += ((ub4)k[5] << 8); [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += ((ub4)k[3] << 24); [[fallthrough]];
    case 3: a += ((ub4)k[2] << 16); [[fallthrough]];
    case 2: a += ((ub4)k[1] << 8); [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  REF_MIX(a, b, c);
  return c;
}

TEST(JenkinsHashTest, EqualsReferenceForEveryLengthSeedAndAlignment) {
  std::mt19937 rng(7);
  std::vector<u_int8_t> data(600);
  for (auto& b : data) b = static_cast<u_int8_t>(rng());
  const u_int32_t seeds[] = {0, 1, 0x9e3779b9u, 0xffffffffu, 0xdeadbeefu};
  for (u_int32_t seed : seeds) {
    for (size_t align = 0; align < 4; ++align) {
      // len + align <= size keeps every read inside data, covering all lengths for each seed and
      // alignment.
      for (u_int32_t len = 0; len + align <= data.size(); ++len) {
        ASSERT_EQ(ref_lookup2(data.data() + align, len, seed),
                  jenkins_hash(data.data() + align, len, seed))
            << "len " << len << " seed " << seed << " align " << align;
      }
    }
  }
}

TEST(JenkinsHashTest, EmptyInputAndSensitivity) {
  // Empty input: only the seed and the length-0 tail go through mix().
  EXPECT_EQ(ref_lookup2(nullptr, 0, 0), jenkins_hash(nullptr, 0, 0));
  // Even with no input, the seed alone must change the hash.
  EXPECT_NE(jenkins_hash(nullptr, 0, 0), jenkins_hash(nullptr, 0, 1));
  // One bit flipped anywhere changes the hash; so does the length.
  std::vector<u_int8_t> v(37, 0x5a);
  const u_int32_t h = jenkins_hash(v.data(), 37, 0);
  for (size_t i = 0; i < v.size(); ++i) {
    // Each pass flips the lowest bit of one byte and restores it afterwards.
    v[i] ^= 1;
    EXPECT_NE(h, jenkins_hash(v.data(), 37, 0)) << i;
    v[i] ^= 1;
  }
  // The same 0x5a bytes with one fewer byte must differ, because the length enters the sum.
  EXPECT_NE(h, jenkins_hash(v.data(), 36, 0));
}

//----------------------------------------------------------------------------
std::string md5_hex(const std::string& s) {
  MD5_CTX ctx;
  // md5_hex feeds the whole string in one update and hex-encodes the 16-byte digest.
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
            static_cast<unsigned int>(s.size()));
  unsigned char d[16];
  MD5Final(d, &ctx);
  return hex2str(d, 16);
}

std::string openssl_md5_hex(const unsigned char* p, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  // EVP_Digest returns 1 on success and sets dl to the digest size, which is 16 for MD5.
  EXPECT_EQ(1, EVP_Digest(p, n, d, &dl, EVP_md5(), nullptr));
  return hex2str(d, dl);
}

TEST(MD5Test, Rfc1321TestSuite) {
  const struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.digest, md5_hex(c.in)) << '"' << c.in << '"';
}

TEST(MD5Test, EqualsOpenSSLOnRandomInputsAndSplits) {
  std::mt19937 rng(11);
  std::vector<unsigned char> data(5000);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  // Lengths 0..300 cross the 56-byte padding boundary and several 64-byte block edges.
  for (size_t len = 0; len <= 300; ++len) {
    EXPECT_EQ(openssl_md5_hex(data.data(), len),
              md5_hex(std::string(reinterpret_cast<char*>(data.data()), len)))
        << len;
  }
  // Random split points exercise the pending-input buffer.
  for (int round = 0; round < 100; ++round) {
    const size_t len = rng() % data.size();
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    while (pos < len) {
      // Pieces of 0..199 bytes, including zero, land at every offset within a pending 64-byte
      // block.
      size_t n = std::min<size_t>(len - pos, rng() % 200);
      MD5Update(&ctx, data.data() + pos, static_cast<unsigned int>(n));
      pos += n;
    }
    unsigned char d[16];
    MD5Final(d, &ctx);
    ASSERT_EQ(openssl_md5_hex(data.data(), len), hex2str(d, 16)) << len;
  }
}

TEST(MD5Test, FinalClearsTheContext) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char msg[] = "secret message";
  MD5Update(&ctx, msg, sizeof(msg) - 1);
  unsigned char d[16];
  MD5Final(d, &ctx);
  MD5_CTX zero;
  memset(&zero, 0, sizeof(zero));
  // After MD5Final the whole context must be zero bytes, so no message state remains in it.
  EXPECT_EQ(0, memcmp(&ctx, &zero, sizeof(ctx)));
}

TEST(MD5Test, BitCountCarriesIntoHighWord) {
  // 2^29 bytes make 2^32 bits: the low count word wraps to 0 and the high
  // word takes the carry. Fed as one repeated 1 MiB block.
  std::vector<unsigned char> block(1 << 20, 'x');
  MD5_CTX ctx;
  MD5Init(&ctx);
  EVP_MD_CTX* ref = EVP_MD_CTX_new();
  ASSERT_EQ(1, EVP_DigestInit_ex(ref, EVP_md5(), nullptr));
  // 512 blocks of 1 MiB make 2^29 bytes, which is 2^32 bits.
  for (int i = 0; i < 512; ++i) {
    MD5Update(&ctx, block.data(), static_cast<unsigned int>(block.size()));
    EVP_DigestUpdate(ref, block.data(), block.size());
  }
  MD5Update(&ctx, block.data(), 3);
  EVP_DigestUpdate(ref, block.data(), 3);
  // Three more bytes add 24 bits. The low count word holds 24 after wrapping, and the high word
  // holds the single carry.
  EXPECT_EQ(1u, ctx.count[1]);
  EXPECT_EQ(24u, ctx.count[0]);
  unsigned char d[16], r[16];
  unsigned int rl = 0;
  MD5Final(d, &ctx);
  EVP_DigestFinal_ex(ref, r, &rl);
  EVP_MD_CTX_free(ref);
  EXPECT_EQ(hex2str(r, 16), hex2str(d, 16));
}

}  // namespace
}  // namespace nubix
