#include "nubix/debug/Breaker.h"

namespace nubix {

void Breaker::break_here() {
  // Kept out of line and with a side effect the optimiser must keep, so a
  // breakpoint here is always hit.
  asm volatile("" ::: "memory");
}

}  // namespace nubix
