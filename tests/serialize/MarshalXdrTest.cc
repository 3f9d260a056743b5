// 32- and 64-bit integers in the binary form are byte for byte what an XDR
// stream writes for xdr_u_int / xdr_u_hyper, and read back XDR's bytes.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <random>
#include <vector>

#include "nubix/serialize/MarshalSerialize.h"

namespace nubix {
namespace {

// Both vectors must have the same length, because serialize walks u32's indices and reads u64 at
// each one. Each pair is written as a 4-byte value and then an 8-byte value.
struct Ints : public SerializableObject {
  std::vector<u_int32_t> u32;
  std::vector<u_int64_t> u64;
  void serialize(SerializeAction* a) override {
    for (size_t i = 0; i < u32.size(); ++i) {
      a->process("u32", &u32[i]);
      a->process("u64", &u64[i]);
    }
  }
};

TEST(MarshalXdrTest, IntegersMatchXdrBytes) {
  std::mt19937_64 rng(5);
  Ints obj;
  // The edges sit on the 32-bit sign and width limits. One value has a different byte in each
  // position, so a wrong byte order changes the output.
  const u_int64_t edges[] = {0, 1, 0x7fffffffull, 0x80000000ull, 0xffffffffull,
                             0x0102030405060708ull, 0x8000000000000000ull, ~0ull};
  for (u_int64_t e : edges) {
    // The cast keeps only the low 32 bits, so ~0ull becomes 0xffffffff.
    obj.u32.push_back(static_cast<u_int32_t>(e));
    obj.u64.push_back(e);
  }
  for (int i = 0; i < 500; ++i) {
    obj.u32.push_back(static_cast<u_int32_t>(rng()));
    obj.u64.push_back(rng());
  }

  // Each pair takes 12 bytes: 4 from xdr_u_int and 8 from xdr_u_hyper. With 8 edges and 500 random
  // pairs, that is 508 pairs, or 6096 bytes.
  std::vector<char> xbuf(obj.u32.size() * 12);
  XDR xdrs;
  xdrmem_create(&xdrs, xbuf.data(), static_cast<u_int>(xbuf.size()), XDR_ENCODE);
  for (size_t i = 0; i < obj.u32.size(); ++i) {
    u_int v32 = obj.u32[i];
    u_quad_t v64 = obj.u64[i];
    ASSERT_TRUE(xdr_u_int(&xdrs, &v32));
    ASSERT_TRUE(xdr_u_hyper(&xdrs, &v64));
  }
  // The XDR stream must fill the buffer exactly, so the memcmp below covers every byte.
  ASSERT_EQ(xbuf.size(), xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);

  std::vector<u_char> mbuf(xbuf.size());
  Marshal m(Serialize::CONTEXT_LOCAL, mbuf.data(), mbuf.size(), 0);
  ASSERT_EQ(0, m.action(&obj));
  EXPECT_EQ(0, memcmp(xbuf.data(), mbuf.data(), mbuf.size()));

  Ints back;
  // The vectors are sized first because serialize loops over u32's length; an empty object would
  // read nothing.
  back.u32.resize(obj.u32.size());
  back.u64.resize(obj.u64.size());
  // Unmarshal decodes XDR's buffer rather than Marshal's output, so reading is checked
  // independently of writing.
  Unmarshal u(Serialize::CONTEXT_LOCAL, reinterpret_cast<u_char*>(xbuf.data()), xbuf.size(), 0);
  ASSERT_EQ(0, u.action(&back));
  EXPECT_EQ(obj.u32, back.u32);
  EXPECT_EQ(obj.u64, back.u64);
}

}  // namespace
}  // namespace nubix
