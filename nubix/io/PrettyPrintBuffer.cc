/*
 * The position cur_ persists between calls, so each next_str() resumes where the previous one
 * stopped.
 */
#include "nubix/io/PrettyPrintBuffer.h"

#include <string.h>

#include "nubix/util/StringBuffer.h"

namespace nubix {

PrettyPrintBuf::PrettyPrintBuf(const char* buf, int len)
    : buf_(buf), cur_(0), len_(len == -1 ? static_cast<int>(strlen(buf)) : len) {}

bool PrettyPrintBuf::next_str(std::string* s) {
  // With len_ 200, the pieces cover bytes 0 to 79, 80 to 159 and 160 to 199, and only the third
  // returns true. Escaped bytes take two characters, so a piece may exceed 80 characters.
  const int end = cur_ + MAX_COL < len_ ? cur_ + MAX_COL : len_;
  StringBuffer out(256);
  for (; cur_ < end; ++cur_) {
    const char c = buf_[cur_];
    switch (c) {
      case '\0': out.append("\\0", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: out.append(c); break;
    }
  }
  s->assign(out.data(), out.length());
  return end == len_;
}

}  // namespace nubix
