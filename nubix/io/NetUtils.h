// Small network helpers: the dotted-quad text of an IPv4 address.
#ifndef NUBIX_IO_NETUTILS_H
#define NUBIX_IO_NETUTILS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

namespace nubix {

// Writes the dotted-quad text of addr (network order) at the end of buf
// (of bufsize bytes, at least 16) and returns a pointer to its start inside
// buf. Thread-safe: uses only the caller's buffer.
const char* _intoa(in_addr_t addr, char* buf, size_t bufsize);

// The dotted-quad text of an address, for log lines:
//   logf(..., "%s", Intoa(addr).buf());
// The text lives in the object and is cleared when it is destroyed.
class Intoa {
 public:
  static constexpr size_t bufsize_ = 17;

  explicit Intoa(in_addr_t addr) { str_ = _intoa(addr, buf_, bufsize_); }
  ~Intoa() { buf_[0] = '\0'; }

  Intoa(const Intoa&) = delete;
  Intoa& operator=(const Intoa&) = delete;

  const char* buf() const { return str_; }

 private:
  char buf_[bufsize_];
  const char* str_;
};

}  // namespace nubix

#endif  // NUBIX_IO_NETUTILS_H
