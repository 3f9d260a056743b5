// libFuzzer target for Unmarshal. The first input byte picks the options
// (USE_CRC or not), whether field logging is on, and whether a correct CRC
// trailer is appended (so that the fields behind a good trailer get fuzzed
// too, not only the mismatch path); the rest is the binary
// form read into a record with every field form. Whatever the bytes, the
// read must stay inside the input (ASan checks), must not allocate from a
// length it read, and when it succeeds the record must marshal to bytes
// that read back to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/util/CRC32.h"

using namespace nubix;

namespace {

struct Inner : public SerializableObject {
  u_int16_t a = 0;
  std::string s;
  BufferCarrier<unsigned char> b;
  void serialize(SerializeAction* act) override {
    act->process("a", &a);
    act->process("s", &s);
    act->process("b", &b);
  }
};

struct Record : public SerializableObject {
  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int8_t u8 = 0;
  bool flag = false;
  u_char fixed[6] = {0};
  BufferCarrier<unsigned char> counted;
  BufferCarrier<unsigned char> term;
  std::string name;
  in_addr_t addr = 0;
  Inner inner;
  int64_t s64 = 0;
  void serialize(SerializeAction* act) override {
    act->process("u64", &u64);
    act->process("u32", &u32);
    act->process("u8", &u8);
    act->process("flag", &flag);
    act->process("fixed", fixed, sizeof(fixed));
    act->process("counted", &counted);
    act->process("term", &term, static_cast<u_char>(';'));
    act->process("name", &name);
    act->process("addr", InAddrPtr(&addr));
    act->process("inner", &inner);
    act->process("s64", &s64);
  }
};

std::vector<u_char> marshal(const Record& r, int options) {
  MarshalSize sz(Serialize::CONTEXT_LOCAL, options);
  sz.action(&r);
  std::vector<u_char> out(sz.size());
  Marshal m(Serialize::CONTEXT_LOCAL, out.data(), out.size(), options);
  if (m.action(&r) != 0) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log::init("/dev/null", LOG_DEBUG, "", "/nonexistent/debug-rules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int options = (data[0] & 1) ? Serialize::USE_CRC : 0;
  const bool logging = (data[0] & 2) != 0;
  const bool fix_crc = (data[0] & 4) != 0 && options != 0;
  ++data;
  --size;

  // An exact-size heap copy so that any read past the end is caught.
  const size_t body = size;
  if (fix_crc) size += CRC32::SIZE;
  std::unique_ptr<u_char[]> in(new u_char[size == 0 ? 1 : size]);
  if (body != 0) memcpy(in.get(), data, body);
  if (fix_crc) CRC32::to_bytes(CRC32::compute(in.get(), body), in.get() + body);

  Record r;
  Unmarshal u(Serialize::CONTEXT_LOCAL, in.get(), size, options);
  if (logging) u.set_log("/fuzz/unmarshal");
  const int ret = u.action(&r);
  if ((ret == 0) == u.error()) abort();
  if (ret != 0) return 0;

  if (options & Serialize::USE_CRC) {
    // Accepted only with a matching trailer.
    if (size < CRC32::SIZE) abort();
    if (CRC32::compute(in.get(), size - 4) != CRC32::from_bytes(in.get() + size - 4)) abort();
  }

  // Marshal, read back, marshal again: the same bytes both times.
  std::vector<u_char> once = marshal(r, options);
  Record r2;
  Unmarshal u2(Serialize::CONTEXT_LOCAL, once.data(), once.size(), options);
  if (u2.action(&r2) != 0) abort();
  std::vector<u_char> twice = marshal(r2, options);
  if (once != twice) abort();
  // Unless the bool byte (after u64, u32, u8) was read from a value other
  // than 0 or 1, the bytes equal the prefix that was read.
  const size_t FLAG_AT = 8 + 4 + 1;
  if (in[FLAG_AT] <= 1) {
    const size_t n = (options & Serialize::USE_CRC) ? once.size() - 4 : once.size();
    if (memcmp(once.data(), in.get(), n) != 0) abort();
  }
  return 0;
}
