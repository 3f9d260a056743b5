// A growable byte buffer that serialization actions write into and read
// from. Owns its malloc'd block. The usual write sequence is tail_buf(n),
// fill n bytes, incr_len(n). Not thread-safe.
#ifndef NUBIX_UTIL_EXPANDABLEBUFFER_H
#define NUBIX_UTIL_EXPANDABLEBUFFER_H

#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

class ExpandableBuffer {
 public:
  explicit ExpandableBuffer(size_t size = 0) : buf_(nullptr), buf_len_(0), len_(0) {
    if (size != 0) reserve(size);
  }

  ExpandableBuffer(const ExpandableBuffer& other) : buf_(nullptr), buf_len_(0), len_(0) {
    if (other.buf_len_ != 0) {
      ExpandableBuffer::reserve(other.buf_len_);
      memcpy(buf_, other.buf_, other.len_);
    }
    len_ = other.len_;
  }
  ExpandableBuffer& operator=(const ExpandableBuffer&) = delete;

  virtual ~ExpandableBuffer() {
    if (buf_ != nullptr) free(buf_);
    buf_ = nullptr;
    buf_len_ = 0;
    len_ = 0;
  }

  // Grows to exactly size bytes when smaller; never shrinks.
  virtual void reserve(size_t size) {
    if (buf_len_ >= size) return;
    void* p = realloc(buf_, size);
    if (p == nullptr) PANIC("out of memory");
    buf_ = static_cast<char*>(p);
    buf_len_ = size;
  }

  // The write position, with at least size bytes of room after it.
  char* tail_buf(size_t size) {
    if ((buf_len_ - len_) <= size) {
      reserve(len_ + size);
      ASSERT(size <= (buf_len_ - len_));
    }
    return buf_ + len_;
  }

  char* raw_buf() const {
    ASSERT(buf_ != 0);
    return buf_;
  }

  char* at(size_t offset) const {
    ASSERT(buf_ != 0);
    return offset < buf_len_ ? buf_ + offset : nullptr;
  }

  char* end() const {
    ASSERT(buf_ != 0);
    ASSERT(len_ < buf_len_);
    return at(len_);
  }

  size_t buf_len() const { return buf_len_; }
  size_t len() const { return len_; }
  size_t nfree() const { return buf_len_ - len_; }

  void set_len(size_t len) {
    len_ = len;
    ASSERT(len_ <= buf_len_);
  }

  void incr_len(size_t amt) {
    len_ += amt;
    ASSERT(len_ <= buf_len_);
  }

  void clear() { len_ = 0; }

 protected:
  char* buf_;
  size_t buf_len_;
  size_t len_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_EXPANDABLEBUFFER_H
