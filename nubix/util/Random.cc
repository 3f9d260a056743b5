#include "nubix/util/Random.h"

#include <cstdlib>

#include "nubix/debug/Assert.h"

namespace nubix {

void Random::seed(unsigned int seed) {
  srandom(seed);
  srand(seed);
}

unsigned int Random::rand(unsigned int n) {
  ASSERT(n != 0);
  // Two draws of random()'s 31 bits make 62. Draws from the incomplete
  // last block of n values are thrown away so that no value is favoured.
  const unsigned long long range = 1ULL << 62;
  const unsigned long long limit = range - range % n;
  unsigned long long r;
  do {
    r = (static_cast<unsigned long long>(random()) << 31) |
        static_cast<unsigned long long>(random());
  } while (r >= limit);
  return static_cast<unsigned int>(r % n);
}

}  // namespace nubix
