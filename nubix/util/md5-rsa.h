// MD5 message digest (RFC 1321), with C linkage and the RFC's interface:
// MD5Init, then MD5Update any number of times, then MD5Final, which writes
// the 16-byte digest and clears the context. A context belongs to one
// thread at a time; distinct contexts are independent.
#ifndef NUBIX_UTIL_MD5_RSA_H
#define NUBIX_UTIL_MD5_RSA_H

#include <cstdint>

namespace nubix {

extern "C" {

// The state of one digest in progress.
typedef struct {
  uint32_t state[4];      // A, B, C, D
  uint32_t count[2];      // message length in bits, low word first
  unsigned char buffer[64];  // pending input
} MD5_CTX;

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX* context);

}  // extern "C"

}  // namespace nubix

#endif  // NUBIX_UTIL_MD5_RSA_H
