// The failure operations. Each writes one line to standard error, calls
// Breaker::break_here() and ends in FatalSignals::die(), which prints a
// stack trace and aborts (leaving a core). Conditions are evaluated once.
//
// Use them for broken internal invariants and caller contract breaches only;
// bad input from outside the process gets an error result instead.
#ifndef NUBIX_DEBUG_ASSERT_H
#define NUBIX_DEBUG_ASSERT_H

namespace nubix {

[[noreturn]] void assert_failed(const char* cond, const char* file, int line);
[[noreturn]] void assertf_failed(const char* cond, const char* file, int line,
                                 const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void panic_at(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void not_implemented(const char* func, const char* file, int line);

}  // namespace nubix

#define ASSERT(cond)                                                  \
  do {                                                                \
    if (__builtin_expect(!(cond), 0))                                 \
      ::nubix::assert_failed(#cond, __FILE__, __LINE__);              \
  } while (0)

#define ASSERTF(cond, fmt, ...)                                       \
  do {                                                                \
    if (__builtin_expect(!(cond), 0))                                 \
      ::nubix::assertf_failed(#cond, __FILE__, __LINE__, fmt, ##__VA_ARGS__); \
  } while (0)

#define PANIC(fmt, ...) ::nubix::panic_at(__FILE__, __LINE__, fmt, ##__VA_ARGS__)

#define NOTIMPLEMENTED ::nubix::not_implemented(__func__, __FILE__, __LINE__)

#endif  // NUBIX_DEBUG_ASSERT_H
