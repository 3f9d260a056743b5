// The record the reader fuzz targets fill: a field of every form and a
// nested object. Carriers handed over with ownership are freed with the
// record. The targets check that what a reader accepted writes back to a
// fixed point: write, read, write again gives the same output.
#ifndef NUBIX_FUZZ_FUZZRECORD_H
#define NUBIX_FUZZ_FUZZRECORD_H

#include <cstdlib>
#include <string>

#include "nubix/serialize/SerializeAction.h"

namespace nubix {
namespace fuzz {

struct Inner : public SerializableObject {
  u_int16_t a = 0;
  std::string s;
  void serialize(SerializeAction* act) override {
    act->process("a", &a);
    act->process("s", &s);
  }
};

struct FuzzRecord : public SerializableObject {
  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int8_t u8 = 0;
  int16_t i16 = 0;
  bool flag = false;
  u_char fixed[6] = {0};
  BufferCarrier<unsigned char> counted;
  BufferCarrier<unsigned char> term;
  std::string name;
  Inner inner;
  int64_t s64 = 0;

  FuzzRecord() = default;
  FuzzRecord(const FuzzRecord&) = delete;
  FuzzRecord& operator=(const FuzzRecord&) = delete;
  ~FuzzRecord() override {
    if (counted.pass_ownership()) free(counted.buf());
    if (term.pass_ownership()) free(term.buf());
  }

  void serialize(SerializeAction* act) override {
    act->process("u64", &u64);
    act->process("u32", &u32);
    act->process("u8", &u8);
    act->process("i16", &i16);
    act->process("flag", &flag);
    act->process("fixed", fixed, sizeof(fixed));
    act->process("counted", &counted);
    act->process("term", &term, static_cast<u_char>(';'));
    act->process("name", &name);
    act->process("inner", &inner);
    act->process("s64", &s64);
  }
};

}  // namespace fuzz
}  // namespace nubix

#endif  // NUBIX_FUZZ_FUZZRECORD_H
