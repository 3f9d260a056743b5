#include "nubix/util/CRC32.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NUBIX_CRC32_X86 1
#endif

namespace nubix {

namespace {

const u_int32_t POLY = 0xedb88320u;  // reflected 0x04c11db7

typedef std::array<std::array<u_int32_t, 256>, 8> Tables;

// kTables[0] is the classic byte table; kTables[k][b] is the register after
// byte b followed by k zero bytes, which lets eight bytes be folded at once.
constexpr Tables make_tables() {
  Tables t{};
  for (u_int32_t i = 0; i < 256; ++i) {
    u_int32_t c = i;
    for (int j = 0; j < 8; ++j) c = (c & 1) ? (c >> 1) ^ POLY : (c >> 1);
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (u_int32_t i = 0; i < 256; ++i) {
      u_int32_t c = t[k - 1][i];
      t[k][i] = (c >> 8) ^ t[0][c & 0xff];
    }
  }
  return t;
}

constexpr Tables kTables = make_tables();

// Little-endian load whatever the host order; compilers make it one move.
inline u_int32_t load_le32(const u_char* p) {
  return static_cast<u_int32_t>(p[0]) | (static_cast<u_int32_t>(p[1]) << 8) |
         (static_cast<u_int32_t>(p[2]) << 16) | (static_cast<u_int32_t>(p[3]) << 24);
}

// Braiding: BRAID_LANES independent registers each take every
// BRAID_LANES-th 8-byte word, so that their table look-ups overlap. A lane's
// word is followed by (BRAID_LANES - 1) * 8 bytes that belong to the other
// lanes, so its byte k is looked up in the table of the register after
// that byte and the zero bytes that follow it up to the lane's next word:
// kBraid[7 - k] holds that for byte k.
const int BRAID_LANES = 5;
const size_t BRAID_BLOCK = BRAID_LANES * 8;

constexpr Tables make_braid_tables() {
  // Continue the zero-byte tables from depth 7 up to BRAID_BLOCK - 1 and
  // keep the last eight.
  Tables t{};
  std::array<u_int32_t, 256> cur = kTables[7];
  for (size_t depth = 8; depth < BRAID_BLOCK; ++depth) {
    for (u_int32_t i = 0; i < 256; ++i) cur[i] = (cur[i] >> 8) ^ kTables[0][cur[i] & 0xff];
    if (depth >= BRAID_BLOCK - 8) t[depth - (BRAID_BLOCK - 8)] = cur;
  }
  return t;
}

constexpr Tables kBraid = make_braid_tables();

inline u_int64_t load_le64(const u_char* p) {
  return static_cast<u_int64_t>(load_le32(p)) | (static_cast<u_int64_t>(load_le32(p + 4)) << 32);
}

inline u_int32_t braid_word(u_int64_t v) {
  return kBraid[7][v & 0xff] ^ kBraid[6][(v >> 8) & 0xff] ^ kBraid[5][(v >> 16) & 0xff] ^
         kBraid[4][(v >> 24) & 0xff] ^ kBraid[3][(v >> 32) & 0xff] ^
         kBraid[2][(v >> 40) & 0xff] ^ kBraid[1][(v >> 48) & 0xff] ^ kBraid[0][v >> 56];
}

// One 8-byte step of plain slicing.
inline u_int32_t slice8_word(u_int32_t reg, const u_char* p) {
  u_int32_t one = load_le32(p) ^ reg;
  u_int32_t two = load_le32(p + 4);
  return kTables[7][one & 0xff] ^ kTables[6][(one >> 8) & 0xff] ^
         kTables[5][(one >> 16) & 0xff] ^ kTables[4][one >> 24] ^ kTables[3][two & 0xff] ^
         kTables[2][(two >> 8) & 0xff] ^ kTables[1][(two >> 16) & 0xff] ^
         kTables[0][two >> 24];
}

#ifdef NUBIX_CRC32_X86

bool detect_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Folding with carry-less multiplication. The state is a 128-bit value
// congruent (after the final reduction) to the CRC register; folding it
// across D bits multiplies its two halves by x^(D+32) and x^(D-32) mod P
// (bit-reflected, shifted left by one: the constants below) and adds the
// next D bits of input. At the end 128 bits are reduced to 64 and then to 32
// bits (Barrett, with P and floor(x^64 / P)). The constants were derived from
// P = 0x104c11db7 and cross-checked against the table path in the tests.
const u_int64_t K_FOLD_512_LO = 0x154442bd4ull;   // x^544
const u_int64_t K_FOLD_512_HI = 0x1c6e41596ull;   // x^480
const u_int64_t K_FOLD_128_LO = 0x1751997d0ull;   // x^160
const u_int64_t K_FOLD_128_HI = 0x0ccaa009eull;   // x^96
const u_int64_t K_FOLD_64 = 0x163cd6124ull;       // x^64
const u_int64_t K_POLY = 0x1db710641ull;          // P, reflected
const u_int64_t K_MU = 0x1f7011641ull;            // floor(x^64 / P), reflected
const u_int64_t K_FOLD_2048_LO = 0x11542778aull;  // x^2080
const u_int64_t K_FOLD_2048_HI = 0x1322d1430ull;  // x^2016
const u_int64_t K_FOLD_384_LO = 0x03db1ecdcull;   // x^416
const u_int64_t K_FOLD_384_HI = 0x174359406ull;   // x^352
const u_int64_t K_FOLD_256_LO = 0x0f1da05aaull;   // x^288
const u_int64_t K_FOLD_256_HI = 0x15a546366ull;   // x^224

// Folds the remaining len bytes (a multiple of 16) into x1 in 16-byte steps,
// then reduces to the 32-bit register.
__attribute__((target("pclmul,sse4.1")))
u_int32_t fold_finish(__m128i x1, const u_char* buf, size_t len) {
  __m128i x0 = _mm_set_epi64x(static_cast<long long>(K_FOLD_128_HI),
                              static_cast<long long>(K_FOLD_128_LO));
  __m128i x2, x3, x5;
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_set_epi64x(0, static_cast<long long>(K_FOLD_64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_set_epi64x(static_cast<long long>(K_MU), static_cast<long long>(K_POLY));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<u_int32_t>(_mm_extract_epi32(x1, 1));
}

// Four 128-bit lanes folded across 64-byte strides, then into one lane.
// Needs len >= 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1")))
u_int32_t clmul_fold(u_int32_t reg, const u_char* buf, size_t len) {
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8;
  __m128i y5, y6, y7, y8;

  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
  x0 = _mm_set_epi64x(static_cast<long long>(K_FOLD_512_HI),
                      static_cast<long long>(K_FOLD_512_LO));
  buf += 64;
  len -= 64;

  while (len >= 64) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }

  // Four lanes into one.
  x0 = _mm_set_epi64x(static_cast<long long>(K_FOLD_128_HI),
                      static_cast<long long>(K_FOLD_128_LO));
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
  return fold_finish(x1, buf, len);
}

#define NUBIX_VCLMUL_TARGET "avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1"

// x folded across the distance of k, plus data.
__attribute__((target(NUBIX_VCLMUL_TARGET), always_inline))
inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), data, 0x96);
}

__attribute__((target(NUBIX_VCLMUL_TARGET), always_inline))
inline __m512i load512(const u_char* p) {
  return _mm512_loadu_si512(reinterpret_cast<const void*>(p));
}

// Sixteen 128-bit lanes in four 512-bit registers folded across 256-byte
// strides, then into one register, then its four lanes into one.
// Needs len >= 256, a multiple of 16.
__attribute__((target(NUBIX_VCLMUL_TARGET)))
u_int32_t vclmul_fold(u_int32_t reg, const u_char* buf, size_t len) {
  const long long h2048 = static_cast<long long>(K_FOLD_2048_HI);
  const long long l2048 = static_cast<long long>(K_FOLD_2048_LO);
  const long long h512 = static_cast<long long>(K_FOLD_512_HI);
  const long long l512 = static_cast<long long>(K_FOLD_512_LO);
  const __m512i k2048 = _mm512_set_epi64(h2048, l2048, h2048, l2048, h2048, l2048, h2048, l2048);
  const __m512i k512 = _mm512_set_epi64(h512, l512, h512, l512, h512, l512, h512, l512);

  __m512i x0 = load512(buf);
  __m512i x1 = load512(buf + 64);
  __m512i x2 = load512(buf + 128);
  __m512i x3 = load512(buf + 192);
  x0 = _mm512_xor_si512(
      x0, _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(reg)), 0));
  buf += 256;
  len -= 256;

  while (len >= 256) {
    x0 = fold512(x0, k2048, load512(buf));
    x1 = fold512(x1, k2048, load512(buf + 64));
    x2 = fold512(x2, k2048, load512(buf + 128));
    x3 = fold512(x3, k2048, load512(buf + 192));
    buf += 256;
    len -= 256;
  }
  x0 = fold512(x0, k512, x1);
  x0 = fold512(x0, k512, x2);
  x0 = fold512(x0, k512, x3);
  while (len >= 64) {
    x0 = fold512(x0, k512, load512(buf));
    buf += 64;
    len -= 64;
  }

  // Lanes 0, 1 and 2 folded across 384, 256 and 128 bits onto lane 3.
  const __m512i klanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(K_FOLD_128_HI), static_cast<long long>(K_FOLD_128_LO),
      static_cast<long long>(K_FOLD_256_HI), static_cast<long long>(K_FOLD_256_LO),
      static_cast<long long>(K_FOLD_384_HI), static_cast<long long>(K_FOLD_384_LO));
  __m512i t = _mm512_xor_si512(_mm512_clmulepi64_epi128(x0, klanes, 0x00),
                               _mm512_clmulepi64_epi128(x0, klanes, 0x11));
  // (The masked extracts avoid the unmasked ones' undefined-value operand.)
  __m128i r = _mm_ternarylogic_epi64(_mm512_maskz_extracti32x4_epi32(0xf, t, 0),
                                     _mm512_maskz_extracti32x4_epi32(0xf, t, 1),
                                     _mm512_maskz_extracti32x4_epi32(0xf, t, 2), 0x96);
  r = _mm_xor_si128(r, _mm512_maskz_extracti32x4_epi32(0xf, x0, 3));
  return fold_finish(r, buf, len);
}

bool detect_vclmul() {
  __builtin_cpu_init();
  return detect_clmul() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}

// Zero until static initialisation ran; a caller from an earlier static
// constructor then simply gets the table path.
const bool g_use_clmul = detect_clmul();
const bool g_use_vclmul = detect_vclmul();

#else

const bool g_use_clmul = false;
const bool g_use_vclmul = false;

#endif  // NUBIX_CRC32_X86

// Below these many bytes the folding set-up costs more than it saves.
const size_t CLMUL_MIN = 128;
const size_t VCLMUL_MIN = 512;

}  // namespace

bool CRC32::have_clmul() { return g_use_clmul; }
bool CRC32::have_vclmul() { return g_use_vclmul; }

u_int32_t CRC32::extend_bytewise(u_int32_t reg, const u_char* buf, size_t len) {
  const std::array<u_int32_t, 256>& t = kTables[0];
  for (size_t i = 0; i < len; ++i) reg = (reg >> 8) ^ t[(reg ^ buf[i]) & 0xff];
  return reg;
}

u_int32_t CRC32::extend_slice8(u_int32_t reg, const u_char* buf, size_t len) {
  while (len >= 8) {
    reg = slice8_word(reg, buf);
    buf += 8;
    len -= 8;
  }
  return extend_bytewise(reg, buf, len);
}

u_int32_t CRC32::extend_braid(u_int32_t reg, const u_char* buf, size_t len) {
  if (len >= 2 * BRAID_BLOCK) {
    u_int32_t c0 = reg, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    size_t blocks = len / BRAID_BLOCK;
    // All blocks but the last in lanes.
    for (size_t b = 1; b < blocks; ++b) {
      c0 = braid_word(load_le64(buf) ^ c0);
      c1 = braid_word(load_le64(buf + 8) ^ c1);
      c2 = braid_word(load_le64(buf + 16) ^ c2);
      c3 = braid_word(load_le64(buf + 24) ^ c3);
      c4 = braid_word(load_le64(buf + 32) ^ c4);
      buf += BRAID_BLOCK;
    }
    // The last block word by word, each lane joining at its own word.
    reg = slice8_word(c0, buf);
    reg = slice8_word(reg ^ c1, buf + 8);
    reg = slice8_word(reg ^ c2, buf + 16);
    reg = slice8_word(reg ^ c3, buf + 24);
    reg = slice8_word(reg ^ c4, buf + 32);
    buf += BRAID_BLOCK;
    len -= blocks * BRAID_BLOCK;
  }
  return extend_slice8(reg, buf, len);
}

u_int32_t CRC32::extend_clmul(u_int32_t reg, const u_char* buf, size_t len) {
#ifdef NUBIX_CRC32_X86
  if (g_use_clmul && len >= 64) {
    size_t bulk = len & ~static_cast<size_t>(15);
    reg = clmul_fold(reg, buf, bulk);
    buf += bulk;
    len -= bulk;
  }
#endif
  return extend_braid(reg, buf, len);
}

u_int32_t CRC32::extend_vclmul(u_int32_t reg, const u_char* buf, size_t len) {
#ifdef NUBIX_CRC32_X86
  if (g_use_vclmul && len >= 256) {
    size_t bulk = len & ~static_cast<size_t>(15);
    reg = vclmul_fold(reg, buf, bulk);
    buf += bulk;
    len -= bulk;
  }
#endif
  return extend_clmul(reg, buf, len);
}

u_int32_t CRC32::extend(u_int32_t reg, const u_char* buf, size_t len) {
  if (len >= VCLMUL_MIN && g_use_vclmul) return extend_vclmul(reg, buf, len);
  if (len >= CLMUL_MIN && g_use_clmul) return extend_clmul(reg, buf, len);
  return extend_braid(reg, buf, len);
}

}  // namespace nubix
