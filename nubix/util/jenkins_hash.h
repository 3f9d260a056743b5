// jenkins_hash: Bob Jenkins' 32-bit lookup2 hash of a byte string. The
// bytes are read one at a time in little-endian word order, so the result is
// the same on every host. Pure function; any thread.
#ifndef NUBIX_UTIL_JENKINS_HASH_H
#define NUBIX_UTIL_JENKINS_HASH_H

#include <sys/types.h>

namespace nubix {

// Hashes length bytes at k starting from the seed initval. k may be null
// when length is 0.
u_int32_t jenkins_hash(u_int8_t* k, u_int32_t length, u_int32_t initval);

}  // namespace nubix

#endif  // NUBIX_UTIL_JENKINS_HASH_H
