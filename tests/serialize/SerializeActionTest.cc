/*
 * These tests check that SerializeAction's own overloads pass signed integers, char arrays, char
 * carriers, address pointers and nested objects on to the unsigned forms that a subclass
 * overrides. They also check that an error raised during an action sticks. Recorder overrides only
 * the unsigned and byte forms, and it logs "name:form=value" into seen_ in visit order. AllForms
 * pushes every other form through the base class, so the log shows where each form ended up.
 * Failing calls the recorder's fail() from inside serialize, which tests an error signalled
 * partway through a walk.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/serialize/SerializeAction.h"

namespace nubix {
namespace {

// Records which of the unsigned forms each field reached, and the bits.
class Recorder : public SerializeAction {
 public:
  // Recorder is built as a local-context marshal with options 0. The error test reads these values
  // back through action_code() and context().
  Recorder() : SerializeAction(MARSHAL, CONTEXT_LOCAL, 0) {}
  void process(const char* n, u_int64_t* i) override { add(n, "u64", *i); }
  void process(const char* n, u_int32_t* i) override { add(n, "u32", *i); }
  void process(const char* n, u_int16_t* i) override { add(n, "u16", *i); }
  void process(const char* n, u_int8_t* i) override { add(n, "u8", *i); }
  void process(const char* n, bool* b) override { add(n, "bool", *b); }
  void process(const char* n, u_char* bp, u_int32_t len) override {
    add(n, "bytes", len);
    // The pointer is kept so the test can check that the char array arrives at its own address and
    // is not a copy.
    first_ = bp;
  }
  void process(const char* n, BufferCarrier<unsigned char>* c) override { add(n, "carrier", c->len()); }
  void process(const char* n, BufferCarrier<unsigned char>* c, u_char t) override {
    add(n, "carrier-term", t);
    (void)c;
  }
  void process(const char* n, std::string* s) override { add(n, "string", s->size()); }
  using SerializeAction::process;

  void fail() { signal_error(); }

  std::vector<std::string> seen_;
  const u_char* first_ = nullptr;

 private:
  void add(const char* n, const char* form, unsigned long long v) {
    seen_.push_back(std::string(n) + ":" + form + "=" + std::to_string(v));
  }
};

struct Inner : public SerializableObject {
  u_int8_t x = 9;
  void serialize(SerializeAction* a) override { a->process("x", &x); }
};

struct AllForms : public SerializableObject {
  int64_t s64 = -1;
  int32_t s32 = -2;
  int16_t s16 = -3;
  int8_t s8 = -4;
  char chars[3] = {'a', 'b', 'c'};
  BufferCarrier<char> cc{chars, 3, false};
  // The address is loopback in network order. The recorded u32 is the word exactly as stored, with
  // no byte-order conversion.
  in_addr_t addr = htonl(0x7f000001);
  Inner inner;
  void serialize(SerializeAction* a) override {
    a->process("s64", &s64);
    a->process("s32", &s32);
    a->process("s16", &s16);
    a->process("s8", &s8);
    a->process("chars", chars, 3);
    a->process("cc", &cc);
    a->process("ccterm", &cc, ';');
    a->process("addr", InAddrPtr(&addr));
    a->process("inner", &inner);
  }
};

TEST(SerializeActionTest, SignedCharAndAddressFormsReachTheUnsignedForms) {
  Recorder r;
  AllForms o;
  EXPECT_EQ(0, r.action(&o));
  // Signed values arrive as their unsigned bit patterns: -1 in 64 bits is 2^64-1, -2 in 32 bits is
  // 4294967294, -3 in 16 bits is 65533 and -4 in 8 bits is 252. The terminator ';' is logged as
  // 59. The nested object adds only its field x, with no entry for "inner".
  std::vector<std::string> expect = {
      "s64:u64=18446744073709551615", "s32:u32=4294967294", "s16:u16=65533", "s8:u8=252",
      "chars:bytes=3", "cc:carrier=3", "ccterm:carrier-term=59",
      "addr:u32=" + std::to_string(htonl(0x7f000001)), "x:u8=9"};
  EXPECT_EQ(expect, r.seen_);
  EXPECT_EQ(reinterpret_cast<u_char*>(o.chars), r.first_);
}

class Failing : public SerializableObject {
 public:
  explicit Failing(Recorder* r) : r_(r) {}
  void serialize(SerializeAction*) override { r_->fail(); }

 private:
  Recorder* r_;
};

TEST(SerializeActionTest, ErrorIsStickyAndFailsTheAction) {
  Recorder r;
  Failing f(&r);
  EXPECT_NE(0, r.action(&f));
  EXPECT_TRUE(r.error());
  Inner ok;
  // The error from the first action is not reset, so even an object that signals nothing makes
  // action() return nonzero.
  EXPECT_NE(0, r.action(&ok));  // nothing clears it
  EXPECT_EQ(Serialize::MARSHAL, r.action_code());
  EXPECT_EQ(Serialize::CONTEXT_LOCAL, r.context());
}

}  // namespace
}  // namespace nubix
