// Collects bytes and renders them as a classic hex dump for debugging
// output: per line of 16 bytes the offset, eight groups of two bytes in hex
// and the printable characters. The bytes are the buffer's contents; the
// object owns them. Not thread-safe.
#ifndef NUBIX_UTIL_HEXDUMPBUFFER_H
#define NUBIX_UTIL_HEXDUMPBUFFER_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

class HexDumpBuffer : public ExpandableBuffer {
 public:
  explicit HexDumpBuffer(size_t size = 0) : ExpandableBuffer(size) {}
  virtual ~HexDumpBuffer() {}

  void append(const u_char* data, size_t length);

  // The dump of everything appended so far; the buffer is unchanged.
  //   0000000 4142 4344 4546 4748 494a 4b4c 4d4e 4f50 |  ABCDEFGHIJKLMNOP
  // A partial last line is padded so that its "|" lines up; a closing line
  // of padding follows when the length is a multiple of 16 (also when the
  // buffer is empty).
  std::string hexify() const;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_HEXDUMPBUFFER_H
