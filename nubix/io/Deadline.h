// Deadline: the end of a time-limited I/O call, on the monotonic clock, and
// what is left of it. A limit covers the whole call (every partial transfer
// and every wait), so it is fixed once when the call starts. A negative
// limit never runs out. A plain value; any thread.
#ifndef NUBIX_IO_DEADLINE_H
#define NUBIX_IO_DEADLINE_H

#include <time.h>

#include <climits>

namespace nubix {

class Deadline {
 public:
  static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  explicit Deadline(int timeout_ms)
      : limited_(timeout_ms >= 0), end_(limited_ ? now_ms() + timeout_ms : 0) {}

  bool limited() const { return limited_; }
  // True once a limited call has used up its time.
  bool passed() const { return limited_ && now_ms() >= end_; }
  // Milliseconds to pass to poll(): -1 without limit, else >= 0.
  int remaining() const {
    if (!limited_) return -1;
    long long left = end_ - now_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  bool limited_;
  long long end_;
};

}  // namespace nubix

#endif  // NUBIX_IO_DEADLINE_H
