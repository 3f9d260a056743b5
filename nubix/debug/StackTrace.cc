// Stack traces for failures and fatal signals.
//
// The frames come from backtrace(), warmed up once so that it does not
// allocate inside a signal handler. Each frame is printed with dladdr() and
// the demangler writing into a fixed buffer; lines go out with write(2).
#include "nubix/debug/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubix {

namespace {

void write_all(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// A preallocated buffer for the demangler, which may realloc it when a name
// is longer; that only happens for very long names.
char* g_demangle_buf = nullptr;
size_t g_demangle_len = 0;

}  // namespace

void StackTrace::warm_up() {
  void* frames[4];
  backtrace(frames, 4);
  if (g_demangle_buf == nullptr) {
    g_demangle_len = 4096;
    g_demangle_buf = static_cast<char*>(malloc(g_demangle_len));
  }
}

void StackTrace::print_current_trace(bool in_sig_handler) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Skip this function, and in a handler the handler and the signal frame.
  int first = in_sig_handler ? 3 : 1;
  if (first > n) first = n;
  char line[1024];
  int len = snprintf(line, sizeof(line), "stack trace (%d frames):\n", n - first);
  write_all(line, static_cast<size_t>(len));
  for (int i = first; i < n; ++i) {
    Dl_info info;
    memset(&info, 0, sizeof(info));
    const char* name = nullptr;
    const char* module = "?";
    uintptr_t offset = 0;
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_fname != nullptr) module = info.dli_fname;
      if (info.dli_sname != nullptr) {
        name = info.dli_sname;
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (g_demangle_buf != nullptr) {
          int status = -1;
          size_t sz = g_demangle_len;
          char* d = abi::__cxa_demangle(name, g_demangle_buf, &sz, &status);
          if (status == 0 && d != nullptr) {
            g_demangle_buf = d;
            if (sz > g_demangle_len) g_demangle_len = sz;
            name = d;
          }
        }
      } else if (info.dli_fbase != nullptr) {
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    if (name != nullptr) {
      len = snprintf(line, sizeof(line), "  #%-2d %p %s+0x%lx (%s)\n", i - first, frames[i], name,
                     static_cast<unsigned long>(offset), module);
    } else {
      len = snprintf(line, sizeof(line), "  #%-2d %p ?? (%s+0x%lx)\n", i - first, frames[i], module,
                     static_cast<unsigned long>(offset));
    }
    if (len < 0) continue;
    if (static_cast<size_t>(len) >= sizeof(line)) {
      len = sizeof(line) - 1;
      line[len - 1] = '\n';
    }
    write_all(line, static_cast<size_t>(len));
  }
}

}  // namespace nubix
