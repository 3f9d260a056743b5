// A 32-bit counter word for reference and handle counts, and the two
// read-modify-write operations allowed on it. Both are single full-barrier
// atomic instructions (a bus-locked increment / decrement on x86); the zero
// test of atomic_decr_test comes from that same instruction, so of several
// threads that decrement concurrently exactly one sees true.
//
// Plain reads of value are ordinary loads (advisory when other threads
// write); atomic_read() is the ordered form.
#ifndef NUBIX_THREAD_ATOMIC_H
#define NUBIX_THREAD_ATOMIC_H

#include <sys/types.h>

namespace nubix {

// The counter word described above.
struct atomic_t {
  atomic_t(u_int32_t v = 0) : value(v) {}  // NOLINT: implicit on purpose
  volatile u_int32_t value;
};

inline void atomic_incr(volatile atomic_t* a) {
  __atomic_add_fetch(&a->value, 1, __ATOMIC_SEQ_CST);
}

// True exactly when this decrement left the value 0. GCC turns the
// comparison of the fetched result into the flags of the locked instruction.
inline bool atomic_decr_test(volatile atomic_t* a) {
  return __atomic_sub_fetch(&a->value, 1, __ATOMIC_SEQ_CST) == 0;
}

inline u_int32_t atomic_read(const volatile atomic_t* a) {
  return __atomic_load_n(&a->value, __ATOMIC_ACQUIRE);
}

}  // namespace nubix

#endif  // NUBIX_THREAD_ATOMIC_H
