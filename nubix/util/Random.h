// The process-wide C random number generators (random() and rand()).
// seed() is called once at start-up (App does it); afterwards any thread
// may draw numbers, with the C library's own locking.
#ifndef NUBIX_UTIL_RANDOM_H
#define NUBIX_UTIL_RANDOM_H

namespace nubix {

class Random {
 public:
  // Seeds both generators: srandom(seed), then srand(seed).
  static void seed(unsigned int seed);

  // A number in [0, n) from random(), every value equally likely.
  // n must not be 0.
  static unsigned int rand(unsigned int n);
};

}  // namespace nubix

#endif  // NUBIX_UTIL_RANDOM_H
