#include "nubix/io/NetUtils.h"

#include "nubix/debug/Assert.h"

namespace nubix {

const char* _intoa(in_addr_t addr, char* buf, size_t bufsize) {
  ASSERT(bufsize >= 16);
  const unsigned char* octets = reinterpret_cast<const unsigned char*>(&addr);
  // Built backwards from the end of the buffer, octet by octet.
  char* cp = buf + bufsize - 1;
  *cp = '\0';
  for (int i = 3; i >= 0; --i) {
    unsigned n = octets[i];
    do {
      *--cp = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    if (i > 0) *--cp = '.';
  }
  return cp;
}

}  // namespace nubix
