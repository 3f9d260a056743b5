// A (pointer, length, ownership) triple passed through serialization. With
// pass_ownership set, the receiver frees buf with free().
#ifndef NUBIX_UTIL_BUFFERCARRIER_H
#define NUBIX_UTIL_BUFFERCARRIER_H

#include <cstddef>

namespace nubix {

template <typename T>
class BufferCarrier {
 public:
  BufferCarrier() : buf_(nullptr), len_(0), pass_ownership_(false) {}
  BufferCarrier(T* buf, size_t len, bool pass_ownership)
      : buf_(buf), len_(len), pass_ownership_(pass_ownership) {}
  ~BufferCarrier() {}

  T* buf() const { return buf_; }
  size_t len() const { return len_; }
  bool pass_ownership() const { return pass_ownership_; }
  bool is_empty() const { return buf_ == nullptr; }

  // Overwrites all three fields; a block held before is not freed.
  void set_buf(T* buf, size_t len, bool pass_ownership) {
    buf_ = buf;
    len_ = len;
    pass_ownership_ = pass_ownership;
  }
  void set_len(size_t len) { len_ = len; }

  // Returns the block and its length and leaves the carrier empty.
  T* take_buf(size_t* len) {
    T* b = buf_;
    if (len != nullptr) *len = len_;
    reset();
    return b;
  }

  void reset() {
    buf_ = nullptr;
    len_ = 0;
    pass_ownership_ = false;
  }

 private:
  T* buf_;
  size_t len_;
  bool pass_ownership_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_BUFFERCARRIER_H
