/*
 * Builds text in an ExpandableBuffer, asking tail_buf() for room before each write and calling
 * incr_len() for what was written, so the length never counts the NUL kept after the text.
 * terminate() writes that NUL again wherever the length changed without an append.
 */
#include "nubix/util/StringBuffer.h"

#include <cstring>

#include "nubix/debug/Log.h"

namespace nubix {

StringBuffer::StringBuffer(size_t initsz, const char* initstr)
    : buf_(new ExpandableBuffer(initsz == 0 ? 1 : initsz)), own_buf_(true) {
  terminate();
  if (initstr != nullptr) append(initstr);
}

StringBuffer::StringBuffer(const char* fmt, ...)
    : buf_(new ExpandableBuffer(256)), own_buf_(true) {
  terminate();
  va_list ap;
  va_start(ap, fmt);
  vappendf(fmt, ap);
  va_end(ap);
}

StringBuffer::StringBuffer(ExpandableBuffer* buffer, bool own_buf)
    : buf_(buffer), own_buf_(own_buf) {
  terminate();
}

StringBuffer::~StringBuffer() {
  if (own_buf_) delete buf_;
  buf_ = nullptr;
}

void StringBuffer::terminate() const {
  // tail_buf(1) leaves room for at least one byte after the text.
  *buf_->tail_buf(1) = '\0';
}

size_t StringBuffer::append(const char* str, size_t len) {
  if (len == 0) len = strlen(str);
  char* p = buf_->tail_buf(len + 1);
  memcpy(p, str, len);
  p[len] = '\0';
  buf_->incr_len(len);
  return len;
}

size_t StringBuffer::append(char c) {
  char* p = buf_->tail_buf(2);
  p[0] = c;
  p[1] = '\0';
  buf_->incr_len(1);
  return 1;
}

size_t StringBuffer::appendf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = vappendf(fmt, ap);
  va_end(ap);
  return n;
}

size_t StringBuffer::vappendf(const char* fmt, va_list ap) {
  va_list ap2;
  // The first format pass consumes ap, so a copy is kept for a second pass when the text did not
  // fit.
  va_copy(ap2, ap);
  size_t room = buf_->nfree();
  // Asks for all the free space, or 64 bytes when less is free, so most texts are formatted in one
  // pass.
  char* p = buf_->tail_buf(room > 64 ? room - 1 : 64);
  room = buf_->nfree();
  int r = log_vsnprintf(p, room, fmt, ap);
  if (r < 0) {
    va_end(ap2);
    terminate();
    return 0;
  }
  // When r is not below room the first pass could not hold the whole text, so the buffer grows to
  // r + 1 bytes and the text is formatted again from ap2.
  if (static_cast<size_t>(r) >= room) {
    p = buf_->tail_buf(static_cast<size_t>(r) + 1);
    log_vsnprintf(p, static_cast<size_t>(r) + 1, fmt, ap2);
  }
  va_end(ap2);
  buf_->incr_len(static_cast<size_t>(r));
  return static_cast<size_t>(r);
}

size_t StringBuffer::append_int(u_int64_t val, int base) {
  ASSERT(base >= 2 && base <= 16);
  static const char digits[] = "0123456789abcdef";
  char tmp[65];
  size_t n = 0;
  // Digits are written backwards from the end of tmp, so they come out most significant first, and
  // 65 bytes hold the 64 binary digits of the largest value; for 255 in base 16, tmp ends with
  // "ff" and n is 2.
  do {
    tmp[sizeof(tmp) - 1 - n] = digits[val % static_cast<unsigned>(base)];
    val /= static_cast<unsigned>(base);
    ++n;
  } while (val != 0);
  return append(tmp + sizeof(tmp) - n, n);
}

size_t StringBuffer::append_int(u_int32_t val, int base) {
  return append_int(static_cast<u_int64_t>(val), base);
}

const char* StringBuffer::c_str() const {
  terminate();
  return buf_->raw_buf();
}

}  // namespace nubix
