// TenFieldRecord: the record the serialization benchmarks move around, with
// a field of every kind a daemon's state holds: unsigned integers of each
// width, two signed ones, a bool, a 20-byte string, a 64-byte counted buffer
// and a nested object. fill_ten_field_record() gives it fixed contents whose
// buffer points into a static block. A block the record was handed with
// ownership (an unserialize that allocates) is freed with the record; the
// record is not copyable. One thread at a time.
#ifndef NUBIX_BENCH_SUPPORT_TENFIELDRECORD_H
#define NUBIX_BENCH_SUPPORT_TENFIELDRECORD_H

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/BufferCarrier.h"

namespace nubix {
namespace bench {

struct TenFieldRecord : public SerializableObject {
  static constexpr size_t NAME_LEN = 20;
  static constexpr size_t BLOB_LEN = 64;

  struct Nested : public SerializableObject {
    u_int32_t x = 0;
    u_int64_t y = 0;
    void serialize(SerializeAction* a) override {
      a->process("x", &x);
      a->process("y", &y);
    }
  };

  u_int64_t f64 = 0;
  u_int32_t f32 = 0;
  u_int16_t f16 = 0;
  u_int8_t f8 = 0;
  int64_t s64 = 0;
  int32_t s32 = 0;
  bool flag = false;
  std::string name;
  BufferCarrier<unsigned char> blob;
  Nested nested;

  TenFieldRecord() = default;
  TenFieldRecord(const TenFieldRecord&) = delete;
  TenFieldRecord& operator=(const TenFieldRecord&) = delete;
  ~TenFieldRecord() override {
    if (blob.pass_ownership()) free(blob.buf());
  }

  void serialize(SerializeAction* a) override {
    a->process("f64", &f64);
    a->process("f32", &f32);
    a->process("f16", &f16);
    a->process("f8", &f8);
    a->process("s64", &s64);
    a->process("s32", &s32);
    a->process("flag", &flag);
    a->process("name", &name);
    a->process("blob", &blob);
    a->process("nested", &nested);
  }
};

// Sets the fixed contents; the buffer is borrowed from a static block.
inline void fill_ten_field_record(TenFieldRecord* r) {
  static u_char blob[TenFieldRecord::BLOB_LEN];
  for (size_t i = 0; i < TenFieldRecord::BLOB_LEN; ++i) blob[i] = static_cast<u_char>(i * 7);
  r->f64 = 0x0102030405060708ull;
  r->f32 = 0xdeadbeef;
  r->f16 = 0xbeef;
  r->f8 = 0x42;
  r->s64 = -123456789012345ll;
  r->s32 = -42;
  r->flag = true;
  r->name = std::string(TenFieldRecord::NAME_LEN, 'n');
  r->blob.set_buf(blob, TenFieldRecord::BLOB_LEN, false);
  r->nested.x = 99;
  r->nested.y = 0xfeedfacecafebeefull;
}

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SUPPORT_TENFIELDRECORD_H
