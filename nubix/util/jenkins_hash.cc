#include "nubix/util/jenkins_hash.h"

namespace nubix {

namespace {

const u_int32_t GOLDEN_RATIO = 0x9e3779b9u;

// The reversible mixing step of lookup2.
inline void mix(u_int32_t& a, u_int32_t& b, u_int32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// Assembled byte by byte: host order and alignment never matter, and
// compilers turn it into a single load on little-endian machines.
inline u_int32_t le32(const u_int8_t* p) {
  return static_cast<u_int32_t>(p[0]) | (static_cast<u_int32_t>(p[1]) << 8) |
         (static_cast<u_int32_t>(p[2]) << 16) | (static_cast<u_int32_t>(p[3]) << 24);
}

}  // namespace

u_int32_t jenkins_hash(u_int8_t* k, u_int32_t length, u_int32_t initval) {
  u_int32_t a = GOLDEN_RATIO;
  u_int32_t b = GOLDEN_RATIO;
  u_int32_t c = initval;
  u_int32_t len = length;

  while (len >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }

  // The lowest byte of c is reserved for the length.
  c += length;
  switch (len) {
    case 11: c += static_cast<u_int32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<u_int32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<u_int32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<u_int32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<u_int32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<u_int32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<u_int32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<u_int32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<u_int32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; [[fallthrough]];
    default: break;
  }
  mix(a, b, c);
  return c;
}

}  // namespace nubix
