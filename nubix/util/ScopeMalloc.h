// Frees a malloc'd block when the scope ends.
#ifndef NUBIX_UTIL_SCOPEMALLOC_H
#define NUBIX_UTIL_SCOPEMALLOC_H

#include <cstdlib>

namespace nubix {

class ScopeMalloc {
 public:
  explicit ScopeMalloc(void* p = nullptr) : ptr_(p) {}
  ~ScopeMalloc() {
    if (ptr_ != nullptr) {
      free(ptr_);
      ptr_ = nullptr;
    }
  }
  ScopeMalloc(const ScopeMalloc&) = delete;
  ScopeMalloc& operator=(const ScopeMalloc&) = delete;

  // Takes p; a block held before is freed.
  ScopeMalloc& operator=(void* p) {
    if (ptr_ != nullptr && ptr_ != p) free(ptr_);
    ptr_ = p;
    return *this;
  }

  void*& ptr() { return ptr_; }

 private:
  void* ptr_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_SCOPEMALLOC_H
