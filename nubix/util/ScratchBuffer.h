// An ExpandableBuffer with N bytes of storage inside the object, so that
// short work needs no allocation. Once grown past N it lives on the heap and
// never returns to the inside storage. T is the pointer type buf() returns.
#ifndef NUBIX_UTIL_SCRATCHBUFFER_H
#define NUBIX_UTIL_SCRATCHBUFFER_H

#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

template <typename T, size_t _static_size = 256>
class ScratchBuffer : public ExpandableBuffer {
 public:
  explicit ScratchBuffer(size_t size = 0) : ExpandableBuffer(0) {
    buf_ = static_buf_;
    buf_len_ = _static_size;
    len_ = 0;
    if (size > _static_size) reserve(size);
  }

  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  ~ScratchBuffer() override {
    if (!using_malloc()) buf_ = nullptr;
  }

  // A size of 0 asks for growth (double, or 1 from nothing).
  void reserve(size_t size = 0) override {
    if (size == 0) size = (buf_len_ == 0) ? 1 : (buf_len_ * 2);
    if (buf_len_ >= size) return;
    if (using_malloc()) {
      ExpandableBuffer::reserve(size);
      return;
    }
    ASSERT(size > _static_size);
    buf_ = nullptr;
    buf_len_ = 0;
    ExpandableBuffer::reserve(size);
    memcpy(buf_, static_buf_, _static_size);
  }

  T buf(size_t size = 0) {
    if (size != 0) reserve(size);
    return reinterpret_cast<T>(buf_);
  }
  T buf() const { return reinterpret_cast<T>(buf_); }

  bool using_malloc() const { return buf_ != static_buf_; }

 private:
  char static_buf_[_static_size];
};

}  // namespace nubix

#endif  // NUBIX_UTIL_SCRATCHBUFFER_H
