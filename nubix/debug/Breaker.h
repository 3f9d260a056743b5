// A place for a debugger breakpoint: every failure passes through here.
#ifndef NUBIX_DEBUG_BREAKER_H
#define NUBIX_DEBUG_BREAKER_H

namespace nubix {

class Breaker {
 public:
  static void break_here();
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_BREAKER_H
