// BigEndian: the byte-order codec of every stored and marshalled integer
// (the marshalled form, stream serialization, checked-log records, stored
// CRC32 sums): 16, 32 and 64 bits, most significant byte first, at any
// alignment.
//
// Stateless inline functions; any thread may call them.
#ifndef NUBIX_UTIL_BIGENDIAN_H
#define NUBIX_UTIL_BIGENDIAN_H

#include <sys/types.h>

#include <cstring>

namespace nubix {

class BigEndian {
 public:
  static const size_t SIZE16 = 2;
  static const size_t SIZE32 = 4;
  static const size_t SIZE64 = 8;

  static void encode16(u_char* p, u_int16_t v) {
    v = to_big(v);
    memcpy(p, &v, sizeof(v));
  }
  static void encode32(u_char* p, u_int32_t v) {
    v = to_big(v);
    memcpy(p, &v, sizeof(v));
  }
  static void encode64(u_char* p, u_int64_t v) {
    v = to_big(v);
    memcpy(p, &v, sizeof(v));
  }

  static u_int16_t decode16(const u_char* p) {
    u_int16_t v;
    memcpy(&v, p, sizeof(v));
    return to_big(v);
  }
  static u_int32_t decode32(const u_char* p) {
    u_int32_t v;
    memcpy(&v, p, sizeof(v));
    return to_big(v);
  }
  static u_int64_t decode64(const u_char* p) {
    u_int64_t v;
    memcpy(&v, p, sizeof(v));
    return to_big(v);
  }

 private:
  // Swapping is its own inverse: the same step converts both ways.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  static u_int16_t to_big(u_int16_t v) { return v; }
  static u_int32_t to_big(u_int32_t v) { return v; }
  static u_int64_t to_big(u_int64_t v) { return v; }
#else
  static u_int16_t to_big(u_int16_t v) { return __builtin_bswap16(v); }
  static u_int32_t to_big(u_int32_t v) { return __builtin_bswap32(v); }
  static u_int64_t to_big(u_int64_t v) { return __builtin_bswap64(v); }
#endif
};

}  // namespace nubix

#endif  // NUBIX_UTIL_BIGENDIAN_H
