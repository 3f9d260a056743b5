// The entries the store benchmarks put and get: 16-byte keys, scrambled so
// that consecutive numbers do not sort together, and 100-byte values, as
// raw bytes for the peers and as serializable objects for the stores.
#ifndef NUBIX_BENCH_SUPPORT_STOREBENCHENTRIES_H
#define NUBIX_BENCH_SUPPORT_STOREBENCHENTRIES_H

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"

namespace nubix {
namespace bench {

const size_t KEY_SIZE = 16;
const size_t VALUE_SIZE = 100;

// Key i.
inline void make_key(u_int32_t i, u_char* k) {
  u_int64_t h = (i + 1) * 0x9e3779b97f4a7c15ull;
  memcpy(k, &h, 8);
  h ^= h >> 29;
  memcpy(k + 8, &h, 8);
}

// Value i.
inline void make_value(u_int32_t i, u_char* v) {
  for (size_t j = 0; j < VALUE_SIZE; ++j) v[j] = static_cast<u_char>(i + j);
}

struct Key16 : public SerializableObject {
  u_char k[KEY_SIZE];
  void serialize(SerializeAction* a) override { a->process("k", k, KEY_SIZE); }
};

struct Value100 : public SerializableObject {
  u_char v[VALUE_SIZE];
  void serialize(SerializeAction* a) override { a->process("v", v, VALUE_SIZE); }
};

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SUPPORT_STOREBENCHENTRIES_H
