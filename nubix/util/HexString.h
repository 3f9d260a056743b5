// Lowercase hex text of byte runs, two digits per byte, high nibble first.
#ifndef NUBIX_UTIL_HEXSTRING_H
#define NUBIX_UTIL_HEXSTRING_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace nubix {

inline void hex2str(std::string* str, const u_char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  str->clear();
  str->reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    str->push_back(digits[bytes[i] >> 4]);
    str->push_back(digits[bytes[i] & 0xf]);
  }
}

inline std::string hex2str(const u_char* bytes, size_t len) {
  std::string s;
  hex2str(&s, bytes, len);
  return s;
}

// Fills len bytes from the first 2 * len characters of str, which the caller
// guarantees are there. Lowercase digits only; nothing is validated.
inline void str2hex(const std::string& str, u_char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    int hi = static_cast<unsigned char>(str[2 * i]);
    int lo = static_cast<unsigned char>(str[2 * i + 1]);
    hi = hi > 96 ? hi - 87 : hi - 48;
    lo = lo > 96 ? lo - 87 : lo - 48;
    // Characters below "0" give negative values; only their low 4 bits
    // count, as they would in two's complement, without shifting a
    // negative number.
    bytes[i] = static_cast<u_char>(((hi & 0xf) << 4) | (lo & 0xf));
  }
}

}  // namespace nubix

#endif  // NUBIX_UTIL_HEXSTRING_H
