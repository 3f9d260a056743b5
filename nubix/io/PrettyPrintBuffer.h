// Cuts a byte buffer into printable pieces for logs and consoles: each
// next_str() yields the text of the next (at most) MAX_COL input bytes, with
// NUL, tab, line feed and carriage return written as "\0", "\t", "\n" and
// "\r". The buffer is the caller's and must outlive the object.
#ifndef NUBIX_IO_PRETTYPRINTBUFFER_H
#define NUBIX_IO_PRETTYPRINTBUFFER_H

#include <string>

namespace nubix {

// The printable cutter described above.
class PrettyPrintBuf {
 public:
  static constexpr int MAX_COL = 80;

  // len -1: buf is a NUL-terminated text.
  PrettyPrintBuf(const char* buf, int len = -1);

  // Replaces *s with the next piece; true when that piece reaches the end
  // of the buffer (every later call then yields an empty piece and true).
  bool next_str(std::string* s);

 private:
  const char* buf_;
  int cur_;
  int len_;
};

}  // namespace nubix

#endif  // NUBIX_IO_PRETTYPRINTBUFFER_H
