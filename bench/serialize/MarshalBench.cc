// Binary form of a ten-field record: Marshal into a fixed array in one pass
// and in two (MarshalSize, then Marshal into exactly that many bytes), and
// Unmarshal, against XDR (xdrmem) and a hand-written encoder /
// decoder of the same bytes. Also Serialize2Hash::get_hash32 (marshal plus
// hash) against XXH32 of the same bytes. Ratios print at the end.
#include <benchmark/benchmark.h>
#include <rpc/xdr.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/TenFieldRecord.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/serialize/Serialize2Hash.h"
#include "nubix/util/jenkins_hash.h"

using namespace nubix;

namespace {

using Rec = bench::TenFieldRecord;

//----------------------------------------------------------------------------
void BM_Marshal(benchmark::State& state) {
  // Both passes sit inside the timed loop: MarshalSize walks the record for its byte count, then
  // Marshal gets exactly that many bytes of buf as its limit. The encode ratio against XDR
  // therefore pays for the sizing walk as well.
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  for (auto _ : state) {
    MarshalSize sz(Serialize::CONTEXT_LOCAL, 0);
    sz.action(&r);
    Marshal m(Serialize::CONTEXT_LOCAL, buf, sz.size(), 0);
    // A nonzero return from action means the encode failed; SkipWithError marks the whole run as
    // failed, so no misleading time is reported.
    if (m.action(&r) != 0) state.SkipWithError("marshal failed");
    // Nothing ever reads buf, so DoNotOptimize and ClobberMemory keep the compiler from dropping
    // the stores that Marshal makes.
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Marshal);

// The sizing half of BM_Marshal.
void BM_MarshalSizeOnly(benchmark::State& state) {
  // Subtracting this time from BM_Marshal shows how much of the two-pass encode goes to sizing
  // alone.
  Rec r;
  bench::fill_ten_field_record(&r);
  for (auto _ : state) {
    MarshalSize sz(Serialize::CONTEXT_LOCAL, 0);
    sz.action(&r);
    // Using the size keeps the sizing walk from being optimised away, since the size is its only
    // result.
    benchmark::DoNotOptimize(sz.size());
  }
}
BENCHMARK(BM_MarshalSizeOnly);

// One pass: Marshal into an array known to be large enough, as XDR encodes
// into its fixed buffer.
void BM_MarshalOnePass(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  for (auto _ : state) {
    // Marshal gets the whole 512-byte array as its limit, so no sizing walk is timed; the encoded
    // record must fit in those 512 bytes.
    Marshal m(Serialize::CONTEXT_LOCAL, buf, sizeof(buf), 0);
    if (m.action(&r) != 0) state.SkipWithError("marshal failed");
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MarshalOnePass);

void BM_Unmarshal(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  // The record is encoded once, before timing starts, into a buffer that grows as needed. The
  // bytes are then copied into a vector, so every iteration decodes the same contiguous input.
  ExpandableBuffer eb;
  Marshal m(Serialize::CONTEXT_LOCAL, &eb, 0);
  m.action(&r);
  std::vector<u_char> bytes(eb.raw_buf(), eb.raw_buf() + eb.len());
  Rec out;
  for (auto _ : state) {
    // Each iteration builds a new Unmarshal, so reading starts again at the first byte of the
    // encoded input.
    Unmarshal u(Serialize::CONTEXT_LOCAL, bytes.data(), bytes.size(), 0);
    if (u.action(&out) != 0) state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Unmarshal);

//----------------------------------------------------------------------------
// XDR of the same record. Strings and counted bytes are padded to 4 bytes,
// small integers take 4 bytes each.
bool xdr_rec(XDR* x, Rec* r, char** name, char** blob, u_int* bloblen) {
  u_quad_t f64 = r->f64;
  u_int f32 = r->f32;
  u_short f16 = r->f16;
  u_char f8 = r->f8;
  quad_t s64 = r->s64;
  int s32 = r->s32;
  bool_t flag = r->flag;
  u_int nx = r->nested.x;
  u_quad_t ny = r->nested.y;
  bool ok = xdr_u_hyper(x, &f64) && xdr_u_int(x, &f32) && xdr_u_short(x, &f16) &&
            xdr_u_char(x, &f8) && xdr_hyper(x, &s64) && xdr_int(x, &s32) &&
            xdr_bool(x, &flag) && xdr_string(x, name, 256) &&
            xdr_bytes(x, blob, bloblen, 1024) && xdr_u_int(x, &nx) && xdr_u_hyper(x, &ny);
  // On decode the locals are copied back even when ok is false, so a failed decode can leave out
  // partly filled.
  if (x->x_op == XDR_DECODE) {
    r->f64 = f64;
    r->f32 = f32;
    r->f16 = f16;
    r->f8 = f8;
    r->s64 = s64;
    r->s32 = s32;
    r->flag = flag;
    r->nested.x = nx;
    r->nested.y = ny;
  }
  return ok;
}

void BM_XdrEncode(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  char buf[512];
  for (auto _ : state) {
    XDR x;
    // xdrmem_create runs on every iteration so that encoding starts again at buf[0]. Without it,
    // each encode would continue where the last one stopped and would soon run past the 512 bytes.
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    // The name is only read when encoding; the const_cast exists because xdr_string takes a
    // char**.
    char* name = const_cast<char*>(r.name.c_str());
    char* blob = reinterpret_cast<char*>(r.blob.buf());
    u_int bloblen = static_cast<u_int>(r.blob.len());
    if (!xdr_rec(&x, &r, &name, &blob, &bloblen)) state.SkipWithError("xdr failed");
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_XdrEncode);

void BM_XdrDecode(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  char buf[512];
  XDR x;
  // The record is encoded once, untimed, so the loop only decodes; the return value of this encode
  // is not checked.
  xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
  char* name = const_cast<char*>(r.name.c_str());
  char* blob = reinterpret_cast<char*>(r.blob.buf());
  u_int bloblen = static_cast<u_int>(r.blob.len());
  xdr_rec(&x, &r, &name, &blob, &bloblen);
  Rec out;
  // Because np and bp point at these arrays rather than being null, xdr_string and xdr_bytes write
  // into them instead of allocating memory on each iteration.
  char namebuf[256];
  char blobbuf[1024];
  for (auto _ : state) {
    XDR d;
    xdrmem_create(&d, buf, sizeof(buf), XDR_DECODE);
    char* np = namebuf;
    char* bp = blobbuf;
    // On decode, xdr_bytes stores the decoded byte count into bl.
    u_int bl = 0;
    if (!xdr_rec(&d, &out, &np, &bp, &bl)) state.SkipWithError("xdr failed");
    out.name.assign(np);  // as Unmarshal fills the std::string
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_XdrDecode);

//----------------------------------------------------------------------------
// The same bytes by explicit shifts, no framework.
inline u_char* put32(u_char* p, u_int32_t v) {
  p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
  return p + 4;
}
// Writes the high 32 bits and then the low 32 bits, which gives 8 big-endian bytes.
inline u_char* put64(u_char* p, u_int64_t v) {
  return put32(put32(p, static_cast<u_int32_t>(v >> 32)), static_cast<u_int32_t>(v));
}
// The inverse of put32. Each byte is widened before shifting, so p[0] << 24 cannot overflow int.
inline u_int32_t get32(const u_char* p) {
  return (u_int32_t(p[0]) << 24) | (u_int32_t(p[1]) << 16) | (u_int32_t(p[2]) << 8) | p[3];
}
inline u_int64_t get64(const u_char* p) { return (u_int64_t(get32(p)) << 32) | get32(p + 4); }

// There is no padding here, unlike XDR: f16 takes 2 bytes, and f8 and flag take 1 byte each. The
// name and the blob each carry a 4-byte length and no NUL terminator. The total is 48 +
// name.size() + blob.len() bytes. That total is what this returns, and p0 must have room for it,
// since nothing checks the bounds.
size_t hand_encode(const Rec& r, u_char* p0) {
  u_char* p = p0;
  p = put64(p, r.f64);
  p = put32(p, r.f32);
  p[0] = r.f16 >> 8; p[1] = static_cast<u_char>(r.f16); p += 2;
  *p++ = r.f8;
  // The casts to unsigned make put64 and put32 shift plain bit patterns, so negative values go out
  // in two's complement.
  p = put64(p, static_cast<u_int64_t>(r.s64));
  p = put32(p, static_cast<u_int32_t>(r.s32));
  *p++ = r.flag ? 1 : 0;
  p = put32(p, static_cast<u_int32_t>(r.name.size()));
  memcpy(p, r.name.data(), r.name.size()); p += r.name.size();
  p = put32(p, static_cast<u_int32_t>(r.blob.len()));
  memcpy(p, r.blob.buf(), r.blob.len()); p += r.blob.len();
  p = put32(p, r.nested.x);
  p = put64(p, r.nested.y);
  return p - p0;
}

// Reads the layout that hand_encode writes, with no length checks. The input must hold a whole
// record with sane lengths.
void hand_decode(const u_char* p, Rec* r) {
  r->f64 = get64(p); p += 8;
  r->f32 = get32(p); p += 4;
  r->f16 = static_cast<u_int16_t>((p[0] << 8) | p[1]); p += 2;
  r->f8 = *p++;
  r->s64 = static_cast<int64_t>(get64(p)); p += 8;
  r->s32 = static_cast<int32_t>(get32(p)); p += 4;
  // Any nonzero flag byte reads as true.
  r->flag = *p++ != 0;
  u_int32_t n = get32(p); p += 4;
  r->name.assign(reinterpret_cast<const char*>(p), n); p += n;
  n = get32(p); p += 4;
  // The blob is set to point at the bytes inside the input itself, with no copy. It is only usable
  // while that input buffer lives.
  r->blob.set_buf(const_cast<u_char*>(p), n, false); p += n;
  r->nested.x = get32(p); p += 4;
  r->nested.y = get64(p);
}

void BM_HandEncode(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  for (auto _ : state) {
    // Passing the returned length, plus ClobberMemory, keeps the encode and its stores to buf in
    // the timed loop.
    benchmark::DoNotOptimize(hand_encode(r, buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HandEncode);

void BM_HandDecode(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  // Encoded once, untimed, so every iteration decodes the same bytes.
  hand_encode(r, buf);
  Rec out;
  for (auto _ : state) {
    hand_decode(buf, &out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HandDecode);

//----------------------------------------------------------------------------
// Content hash of objects whose binary form is 16, 256 and 4096 bytes.
struct Blob : public SerializableObject {
  std::vector<u_char> bytes;
  void serialize(SerializeAction* a) override {
    a->process("bytes", bytes.data(), static_cast<u_int32_t>(bytes.size()));
  }
};

void BM_Serialize2Hash(benchmark::State& state) {
  Blob b;
  // state.range(0) is 16, 256 or 4096, from the Arg values; every byte is 0x5a, the same bytes the
  // XXH32 run hashes.
  b.bytes.assign(state.range(0), 0x5a);
  for (auto _ : state) {
    // A new Serialize2Hash is built per iteration, so both the marshalling and the hashing done by
    // get_hash32 are timed.
    Serialize2Hash h(&b);
    benchmark::DoNotOptimize(h.get_hash32());
  }
  // The byte rate counts only the payload bytes, not any framing that marshalling adds, so it
  // matches the XXH32 run's count.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Serialize2Hash)->Arg(16)->Arg(256)->Arg(4096);

void BM_XXH32_Object(benchmark::State& state) {
  std::vector<u_char> bytes(state.range(0), 0x5a);
  // XXH32 with seed 0 over the raw bytes: the lower bound for hashing the same data.
  for (auto _ : state) benchmark::DoNotOptimize(XXH32(bytes.data(), bytes.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XXH32_Object)->Arg(16)->Arg(256)->Arg(4096);

// Prints how many times faster ours is: the peer's CPU time over ours.
void ratio(const bench::RatioCollector& rep, const char* what, const std::string& ours,
           const std::string& peer) {
  double a, b;
  if (!rep.pair(ours, peer, bench::CPU_TIME, &a, &b)) return;
  printf("ratio %s: %.2fx faster (%s %.1f ns, %s %.1f ns)\n", what, b / a, ours.c_str(), a,
         peer.c_str(), b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // With --benchmark_repetitions the median is used, else the one run.
  bench::RatioCollector rep(bench::PICK_MEDIAN);
  // rep is handed in as the reporter, so it sees the timing of every run and can compute ratios
  // after Shutdown.
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  ratio(rep, "encode one pass Marshal vs XDR", "BM_MarshalOnePass", "BM_XdrEncode");
  ratio(rep, "encode two passes MarshalSize+Marshal vs XDR", "BM_Marshal", "BM_XdrEncode");
  ratio(rep, "decode Unmarshal vs XDR", "BM_Unmarshal", "BM_XdrDecode");
  ratio(rep, "encode one pass Marshal vs hand-written", "BM_MarshalOnePass", "BM_HandEncode");
  ratio(rep, "decode Unmarshal vs hand-written", "BM_Unmarshal", "BM_HandDecode");
  // Runs registered with Arg are named like BM_Serialize2Hash/16, so these strings must match the
  // Arg values registered above.
  for (const char* n : {"16", "256", "4096"}) {
    std::string what = std::string("Serialize2Hash vs XXH32 at ") + n + " B";
    ratio(rep, what.c_str(), std::string("BM_Serialize2Hash/") + n,
          std::string("BM_XXH32_Object/") + n);
  }
  return 0;
}
