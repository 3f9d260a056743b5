// Serializable objects the serialization tests share: Fields (Fields.h),
// whose serialize() is a lambda so that a case states its fields in one
// line, and AllFields, a record with a field of every form and a nested object, with
// a field-by-field comparison. Header only; one thread.
#ifndef NUBIX_TESTS_SUPPORT_SERIALIZEFIXTURES_H
#define NUBIX_TESTS_SUPPORT_SERIALIZEFIXTURES_H

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "nubix/serialize/CarrierTerminator.h"
#include "nubix/serialize/SerializeAction.h"
#include "tests/support/Fields.h"

namespace nubix {
namespace test {

struct AllFields : public SerializableObject {
  static constexpr u_char TERMINATOR = ';';

  struct Inner : public SerializableObject {
    u_int32_t x = 0;
    std::string tag;
    void serialize(SerializeAction* a) override {
      a->process("x", &x);
      a->process("tag", &tag);
    }
  };

  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int16_t u16 = 0;
  u_int8_t u8 = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  int16_t i16 = 0;
  int8_t i8 = 0;
  bool flag = false;
  u_char fixed[5] = {0, 0, 0, 0, 0};
  BufferCarrier<unsigned char> counted;
  BufferCarrier<unsigned char> term;
  std::string name;
  in_addr_t addr = 0;
  Inner inner;

  AllFields() = default;
  AllFields(const AllFields&) = delete;
  AllFields& operator=(const AllFields&) = delete;
  ~AllFields() override {
    if (counted.pass_ownership()) free(counted.buf());
    if (term.pass_ownership()) free(term.buf());
  }

  void serialize(SerializeAction* a) override {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("i64", &i64);
    a->process("i32", &i32);
    a->process("i16", &i16);
    a->process("i8", &i8);
    a->process("flag", &flag);
    a->process("fixed", fixed, sizeof(fixed));
    a->process("counted", &counted);
    a->process("term", &term, TERMINATOR);
    a->process("name", &name);
    a->process("addr", InAddrPtr(&addr));
    a->process("inner", &inner);
  }

  // Contents with the top bit set in every integer and a byte of every
  // kind in the buffers; the carriers borrow static blocks.
  void fill() {
    static u_char counted_bytes[] = {0x00, 0xff, '\n', '\f', ':', 0x80, 'z'};
    static u_char term_bytes[] = "semi;colon";
    u64 = 0xfedcba9876543210ull;
    u32 = 0xdeadbeef;
    u16 = 0xbeef;
    u8 = 0xab;
    i64 = -2;
    i32 = -3;
    i16 = -4;
    i8 = -5;
    flag = true;
    memcpy(fixed, "\x01\n\xff\x00\x7f", 5);
    counted.set_buf(counted_bytes, sizeof(counted_bytes), false);
    term.set_buf(term_bytes, sizeof(term_bytes) - 1, false);
    name = "a name: with\nline";
    addr = htonl(0x0a000001);
    inner.x = 77;
    inner.tag = "inner";
  }
};

inline std::string carrier_bytes(const BufferCarrier<unsigned char>& c) {
  return c.buf() == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(c.buf()), c.len());
}

// The bytes of a terminated carrier before its terminator.
inline std::string terminated_bytes(const BufferCarrier<unsigned char>& c) {
  const size_t n = terminated_length(c, AllFields::TERMINATOR);
  return c.buf() == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(c.buf()), n);
}

inline void expect_same(const AllFields& a, const AllFields& b) {
  EXPECT_EQ(a.u64, b.u64);
  EXPECT_EQ(a.u32, b.u32);
  EXPECT_EQ(a.u16, b.u16);
  EXPECT_EQ(a.u8, b.u8);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.i16, b.i16);
  EXPECT_EQ(a.i8, b.i8);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(0, memcmp(a.fixed, b.fixed, sizeof(a.fixed)));
  EXPECT_EQ(carrier_bytes(a.counted), carrier_bytes(b.counted));
  EXPECT_EQ(terminated_bytes(a.term), terminated_bytes(b.term));
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.addr, b.addr);
  EXPECT_EQ(a.inner.x, b.inner.x);
  EXPECT_EQ(a.inner.tag, b.inner.tag);
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_SERIALIZEFIXTURES_H
