/*
 * Accumulates raw bytes in the expandable buffer and formats them as a hex dump, 16 bytes per
 * line, with the printable column built alongside.
 */
#include "nubix/util/HexDumpBuffer.h"

#include <cctype>
#include <cstring>

#include "nubix/util/StringBuffer.h"

namespace nubix {

void HexDumpBuffer::append(const u_char* data, size_t length) {
  if (length == 0) return;
  char* dst = tail_buf(length);
  memcpy(dst, data, length);
  incr_len(length);
}

std::string HexDumpBuffer::hexify() const {
  StringBuffer out(256);
  char strbuf[16];

  for (size_t i = 0; i < len_; ++i) {
    u_char c = static_cast<u_char>(buf_[i]);
    if (i % 16 == 0) {
      out.appendf("%07x ", static_cast<unsigned int>(i));
    } else if (i % 2 == 0) {
      out.append(' ');
    }
    out.appendf("%02x", c);
    strbuf[i % 16] = (isalnum(c) || ispunct(c) || c == ' ') ? static_cast<char>(c) : '.';
    if (i % 16 == 15) out.appendf(" |  %.*s\n", 16, strbuf);
  }

  // Pads the last line's missing columns: with 20 bytes, n is 4, so columns 4 to 15 get blanks and
  // four characters follow "|".
  size_t n = len_ % 16;
  for (size_t j = n; j < 16; ++j) {
    if (j % 2 == 0) out.append(' ');
    out.append("  ", 2);
  }
  out.appendf(" |  %.*s\n", static_cast<int>(n), strbuf);

  return std::string(out.c_str(), out.length());
}

}  // namespace nubix
