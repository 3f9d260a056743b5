// Composes a text in a fixed buffer and writes it with write(2), for the
// fatal path (signal handlers, the final step of failures), where stdio may
// be locked by the interrupted code and the heap may be corrupt. Nothing
// here allocates or takes a lock.
//
// A CrashWriter is a short-lived object on the stack of one thread. Text
// beyond the buffer goes out in several write(2) calls.
#ifndef NUBIX_DEBUG_CRASHWRITER_H
#define NUBIX_DEBUG_CRASHWRITER_H

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace nubix {

class CrashWriter {
 public:
  explicit CrashWriter(int fd = 2) : fd_(fd), len_(0) {}
  ~CrashWriter() { flush(); }

  CrashWriter(const CrashWriter&) = delete;
  CrashWriter& operator=(const CrashWriter&) = delete;

  CrashWriter& str(const char* s, size_t n) {
    while (n > 0) {
      if (len_ == sizeof(buf_)) flush();
      size_t k = sizeof(buf_) - len_;
      if (k > n) k = n;
      memcpy(buf_ + len_, s, k);
      len_ += k;
      s += k;
      n -= k;
    }
    return *this;
  }
  CrashWriter& str(const char* s) { return s != nullptr ? str(s, strlen(s)) : str("(null)", 6); }

  // Decimal, left-justified in at least width characters.
  CrashWriter& dec(long long v, size_t width = 0) {
    char tmp[24];
    size_t n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
    do {
      tmp[sizeof(tmp) - 1 - n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) tmp[sizeof(tmp) - 1 - n++] = '-';
    str(tmp + sizeof(tmp) - n, n);
    for (; n < width; ++n) str(" ", 1);
    return *this;
  }

  // "0x" and lower-case hex digits.
  CrashWriter& hex(unsigned long long v) {
    char tmp[16];
    size_t n = 0;
    do {
      tmp[sizeof(tmp) - 1 - n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    str("0x", 2);
    return str(tmp + sizeof(tmp) - n, n);
  }

  CrashWriter& ptr(const void* p) { return hex(reinterpret_cast<unsigned long>(p)); }

  void flush() {
    const char* p = buf_;
    while (len_ > 0) {
      ssize_t w = write(fd_, p, len_);
      if (w <= 0) break;  // nowhere to report it
      p += w;
      len_ -= static_cast<size_t>(w);
    }
    len_ = 0;
  }

 private:
  const int fd_;
  size_t len_;
  char buf_[512];
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_CRASHWRITER_H
