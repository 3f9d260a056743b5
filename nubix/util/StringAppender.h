// A bounded snprintf-style writer over a caller's fixed array. Text beyond
// the array is dropped and only counted in desired_length(), which is what a
// Formatter::format() returns. The text is NUL-terminated once something was
// appended.
#ifndef NUBIX_UTIL_STRINGAPPENDER_H
#define NUBIX_UTIL_STRINGAPPENDER_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace nubix {

class StringAppender {
 public:
  StringAppender(char* buf, size_t size)
      : cur_(buf), remaining_(size), len_(0), desired_(0) {}

  // A len of 0 means strlen(str). Returns the characters written.
  size_t append(const char* str, size_t len = 0);
  size_t append(const std::string& str) { return append(str.data(), str.size()); }
  size_t append(char c);
  __attribute__((format(printf, 2, 3)))
  size_t appendf(const char* fmt, ...);
  size_t vappendf(const char* fmt, va_list ap);

  size_t length() const { return len_; }
  size_t desired_length() const { return desired_; }

 private:
  void advance(size_t n);

  char* cur_;
  size_t remaining_;
  size_t len_;
  size_t desired_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_STRINGAPPENDER_H
