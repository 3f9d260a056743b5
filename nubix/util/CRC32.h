// CRC32: the CRC-32 of IEEE 802.3 (reflected polynomial 0xedb88320, initial
// value and final xor 0xffffffff), the checksum of the marshalled form's
// trailer and of checked-log records.
//
// A default-constructed CRC32 starts a new sum; update() adds bytes and may be
// called any number of times; value() returns the sum of everything added so
// far and does not end the sum. Stored sums are 4 bytes, most significant
// first: write them with to_bytes() and read them with from_bytes().
//
// A plain value object with no sharing: one thread per object. The tables are
// built at compile time and the fastest code path for the processor (carry-
// less multiply folding on 512-bit registers where the processor has
// VPCLMULQDQ and AVX-512, on 128-bit registers where it has PCLMULQDQ,
// interleaved table slicing otherwise) is picked once, at start-up.
#ifndef NUBIX_UTIL_CRC32_H
#define NUBIX_UTIL_CRC32_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "nubix/util/BigEndian.h"

namespace nubix {

class CRC32 {
 public:
  typedef u_int32_t CRC_t;

  // Bytes of a stored sum.
  static const size_t SIZE = 4;

  CRC32() : crc_(0xffffffffu) {}

  void update(const u_char* buf, size_t len) { crc_ = extend(crc_, buf, len); }
  u_int32_t value() const { return crc_ ^ 0xffffffffu; }
  void reset() { crc_ = 0xffffffffu; }

  // The sum of len bytes at buf in one call.
  static u_int32_t compute(const u_char* buf, size_t len) {
    return extend(0xffffffffu, buf, len) ^ 0xffffffffu;
  }

  // Reads a stored sum: 4 bytes, most significant first.
  static u_int32_t from_bytes(const u_char* buf) { return BigEndian::decode32(buf); }

  // Writes a sum as from_bytes() reads it.
  static void to_bytes(u_int32_t crc, u_char* buf) { BigEndian::encode32(buf, crc); }

  // The code paths, on the pre- and post-inverted register. extend() uses the
  // best one; the others are public so that tests and benchmarks can compare
  // them on the same machine.
  static u_int32_t extend(u_int32_t reg, const u_char* buf, size_t len);
  static u_int32_t extend_bytewise(u_int32_t reg, const u_char* buf, size_t len);
  static u_int32_t extend_slice8(u_int32_t reg, const u_char* buf, size_t len);
  // Five interleaved slicing-by-8 lanes: the table path for long inputs.
  static u_int32_t extend_braid(u_int32_t reg, const u_char* buf, size_t len);
  // Falls back to extend_slice8 when the processor lacks PCLMULQDQ/SSE4.1.
  static u_int32_t extend_clmul(u_int32_t reg, const u_char* buf, size_t len);
  // Falls back to extend_clmul when the processor lacks VPCLMULQDQ/AVX-512.
  static u_int32_t extend_vclmul(u_int32_t reg, const u_char* buf, size_t len);
  static bool have_clmul();
  static bool have_vclmul();

 private:
  u_int32_t crc_;  // the running register, inverted
};

}  // namespace nubix

#endif  // NUBIX_UTIL_CRC32_H
