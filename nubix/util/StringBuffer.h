// A growable text builder over an ExpandableBuffer. It owns the buffer it
// creates; a buffer passed in with own_buf false stays the caller's. The
// text is kept NUL-terminated after every append.
#ifndef NUBIX_UTIL_STRINGBUFFER_H
#define NUBIX_UTIL_STRINGBUFFER_H

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#include "nubix/debug/Assert.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

class StringBuffer {
 public:
  explicit StringBuffer(size_t initsz = 256, const char* initstr = nullptr);
  __attribute__((format(printf, 2, 3)))
  explicit StringBuffer(const char* fmt, ...);
  StringBuffer(ExpandableBuffer* buffer, bool own_buf);
  ~StringBuffer();

  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // A len of 0 appends the whole NUL-terminated str. Each returns the
  // number of characters added.
  size_t append(const char* str, size_t len = 0);
  size_t append(const std::string& str) { return append(str.data(), str.size()); }
  size_t append(char c);
  __attribute__((format(printf, 2, 3)))
  size_t appendf(const char* fmt, ...);
  size_t vappendf(const char* fmt, va_list ap);
  size_t append_int(u_int32_t val, int base);
  size_t append_int(u_int64_t val, int base);

  const char* c_str() const;

  ExpandableBuffer* expandable_buf() { return buf_; }
  char* data() const { return buf_->raw_buf(); }
  size_t length() const { return buf_->len(); }
  void trim(size_t cnt) {
    ASSERT(buf_->len() >= cnt);
    buf_->set_len(buf_->len() - cnt);
    terminate();
  }
  void clear() {
    buf_->set_len(0);
    terminate();
  }

 private:
  void terminate() const;

  ExpandableBuffer* buf_;
  bool own_buf_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_STRINGBUFFER_H
