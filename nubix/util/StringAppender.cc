/*
 * Appends into a fixed array, writing as much as fits while keeping one byte for the terminating
 * NUL, and adds the full requested length to desired_ even when the text is cut.
 */
#include "nubix/util/StringAppender.h"

#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"

namespace nubix {

void StringAppender::advance(size_t n) {
  cur_ += n;
  remaining_ -= n;
  len_ += n;
  ASSERT(*cur_ == '\0');
}

size_t StringAppender::append(const char* str, size_t len) {
  if (len == 0) len = strlen(str);
  desired_ += len;
  if (remaining_ == 0) return 0;
  // With remaining_ 5 and len 10, four characters are copied, the fifth byte takes the NUL, and
  // desired_ grows by 10.
  size_t n = len < remaining_ - 1 ? len : remaining_ - 1;
  memcpy(cur_, str, n);
  cur_[n] = '\0';
  advance(n);
  return n;
}

size_t StringAppender::append(char c) {
  desired_ += 1;
  if (remaining_ < 2) return 0;
  cur_[0] = c;
  cur_[1] = '\0';
  advance(1);
  return 1;
}

size_t StringAppender::appendf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = vappendf(fmt, ap);
  va_end(ap);
  return n;
}

size_t StringAppender::vappendf(const char* fmt, va_list ap) {
  int r = log_vsnprintf(cur_, remaining_, fmt, ap);
  if (r < 0) r = 0;
  desired_ += static_cast<size_t>(r);
  if (remaining_ == 0) return 0;
  // The formatter has already written into cur_, so only the counters advance, by what fit.
  size_t n = static_cast<size_t>(r) < remaining_ - 1 ? static_cast<size_t>(r) : remaining_ - 1;
  advance(n);
  return n;
}

}  // namespace nubix
