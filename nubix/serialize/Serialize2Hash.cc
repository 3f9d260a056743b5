/*
 * Marshals the object twice at construction: MarshalSize measures its byte length, then Marshal
 * writes that many bytes into buf_, whose length is set first so that get_hash32() and bytes()
 * cover exactly what was written.
 */
#include "nubix/serialize/Serialize2Hash.h"

#include "nubix/debug/Assert.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/util/jenkins_hash.h"

namespace nubix {

Serialize2Hash::Serialize2Hash(const SerializableObject* obj) : obj_(obj), buf_() {
  MarshalSize sz(Serialize::CONTEXT_LOCAL, 0);
  sz.action(obj_);
  const size_t size = sz.size();
  // buf(0) would ask the scratch buffer to grow; only reserve a real size.
  unsigned char* bytes = size != 0 ? buf_.buf(size) : buf_.buf();
  buf_.set_len(size);
  Marshal ms(Serialize::CONTEXT_LOCAL, bytes, size, 0);
  ms.action(obj_);
  ASSERT(! ms.error());
}

u_int32_t Serialize2Hash::get_hash32() const {
  // jenkins_hash takes a 32-bit length, so the marshalled form must not exceed 0xffffffff bytes.
  ASSERT(buf_.len() <= 0xffffffffu);
  return jenkins_hash(buf_.buf(), static_cast<u_int32_t>(buf_.len()), 0);
}

void Serialize2Hash::get_hashMD5(const char* digest) const {
  (void)digest;
  NOTIMPLEMENTED;
}

}  // namespace nubix
