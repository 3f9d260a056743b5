// SysCall: the one place below the I/O layer where a system call cut short
// by a signal is retried and where an error number becomes text. Code that
// makes system calls itself (the file helpers, the notifier pipes, the
// file-backed objects) goes through it instead of writing its own loop.
//
// Stateless; any thread may call it.
#ifndef NUBIX_UTIL_SYSCALL_H
#define NUBIX_UTIL_SYSCALL_H

#include <cerrno>
#include <cstring>

namespace nubix {

class SysCall {
 public:
  // Calls call() again while it fails (a negative result) with EINTR, and
  // returns its last result; errno is that of the last call.
  template <typename F>
  static auto retry(F call) -> decltype(call()) {
    decltype(call()) r;
    do {
      r = call();
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // The text of an error number, for log lines and failure messages.
  static const char* error_text(int err) { return strerror(err); }
  // The text of the current errno.
  static const char* error_text() { return strerror(errno); }
};

}  // namespace nubix

#endif  // NUBIX_UTIL_SYSCALL_H
