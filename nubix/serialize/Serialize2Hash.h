// Serialize2Hash: a 32-bit hash of a serializable object's contents. The
// object is marshalled (options 0) once, at construction, into a buffer with
// 256 bytes of inside storage, and get_hash32() hashes those bytes with
// jenkins_hash. Objects whose fields marshal to the same bytes hash alike;
// changes to the object after construction do not change the hash.
//
// The object is kept by pointer, not owned, and only read during
// construction. One thread per Serialize2Hash.
#ifndef NUBIX_SERIALIZE_SERIALIZE2HASH_H
#define NUBIX_SERIALIZE_SERIALIZE2HASH_H

#include <sys/types.h>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/util/ScratchBuffer.h"

namespace nubix {

class Serialize2Hash {
 public:
  explicit Serialize2Hash(const SerializableObject* obj);
  Serialize2Hash(const Serialize2Hash&) = delete;
  Serialize2Hash& operator=(const Serialize2Hash&) = delete;

  // jenkins_hash of the binary form with initial value 0.
  u_int32_t get_hash32() const;
  // Not implemented; stops the process.
  void get_hashMD5(const char* digest) const;

  // The binary form that is hashed.
  const unsigned char* bytes() const { return buf_.buf(); }
  size_t size() const { return buf_.len(); }

 private:
  const SerializableObject* obj_;
  ScratchBuffer<unsigned char*, 256> buf_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SERIALIZE2HASH_H
