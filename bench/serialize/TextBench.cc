// The text form of the ten-field record: TextMarshal and TextUnmarshal
// against RapidJSON writing and parsing the same fields as a JSON object
// (the 64-byte buffer as a base64 string, the nested object as an object).
// Also KeyMarshal of a three-field key against snprintf of the same
// fixed-width hex text. Ratios (our time over the peer's) print at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/TenFieldRecord.h"
#include "nubix/serialize/KeySerialize.h"
#include "nubix/serialize/TextSerialize.h"

using namespace nubix;

namespace {

using Rec = bench::TenFieldRecord;

//----------------------------------------------------------------------------
// Base64 for the JSON side, which has no byte strings of its own.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each 3 input bytes into 4 characters. A trailing 1 or 2 bytes become a 4-character group
// ending in '='. For example, 64 bytes make 21 full groups (84 characters) plus one padded group,
// 88 in all. Returns the characters written, with no NUL; out must hold 4 per 3 bytes, rounded up.
size_t b64_encode(const u_char* in, size_t n, char* out) {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    u_int32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // With one byte left, the third and fourth characters are both '='. With two left, only the
  // fourth is.
  if (i < n) {
    u_int32_t v = (in[i] << 16) | (i + 1 < n ? in[i + 1] << 8 : 0);
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o - out;
}

// The reverse of kB64: each alphabet character maps to its 6-bit value, and every other byte, '='
// included, maps to -1.
struct B64Table {
  signed char v[256];
  B64Table() {
    memset(v, -1, sizeof(v));
    for (int i = 0; i < 64; ++i) v[static_cast<u_char>(kB64[i])] = static_cast<signed char>(i);
  }
};
// Built once at static initialisation, before main runs.
const B64Table kB64Dec;

// Returns the decoded length, or -1 on a bad character.
long b64_decode(const char* in, size_t n, u_char* out) {
  u_char* o = out;
  // Only whole groups of 4 characters are read; 1 to 3 trailing characters are ignored.
  for (size_t i = 0; i + 4 <= n; i += 4) {
    int a = kB64Dec.v[static_cast<u_char>(in[i])], b = kB64Dec.v[static_cast<u_char>(in[i + 1])];
    int c = in[i + 2] == '=' ? 0 : kB64Dec.v[static_cast<u_char>(in[i + 2])];
    int d = in[i + 3] == '=' ? 0 : kB64Dec.v[static_cast<u_char>(in[i + 3])];
    // OR-ing the four values is negative only if one of them is -1, so one test catches any
    // character outside the alphabet.
    if ((a | b | c | d) < 0) return -1;
    // For example, values 1, 2, 3, 4 give v = 0x420C4, which decodes to the bytes 0x04, 0x20 and
    // 0xC4. An '=' counts as 0 bits and leaves out its output byte.
    u_int32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<u_char>(v >> 16);
    if (in[i + 2] != '=') *o++ = static_cast<u_char>(v >> 8);
    if (in[i + 3] != '=') *o++ = static_cast<u_char>(v);
  }
  return o - out;
}

void write_json(const Rec& r, rapidjson::Writer<rapidjson::StringBuffer>* w) {
  // Holds the base64 text of the blob. At 4 characters per 3 bytes, rounded up, it must fit in
  // twice the blob length.
  char blob[2 * Rec::BLOB_LEN];
  w->StartObject();
  w->Key("f64");
  w->Uint64(r.f64);
  w->Key("f32");
  w->Uint(r.f32);
  w->Key("f16");
  w->Uint(r.f16);
  w->Key("f8");
  w->Uint(r.f8);
  w->Key("s64");
  w->Int64(r.s64);
  w->Key("s32");
  w->Int(r.s32);
  w->Key("flag");
  w->Bool(r.flag);
  w->Key("name");
  w->String(r.name.data(), static_cast<rapidjson::SizeType>(r.name.size()));
  w->Key("blob");
  w->String(blob, static_cast<rapidjson::SizeType>(b64_encode(r.blob.buf(), r.blob.len(), blob)));
  w->Key("nested");
  w->StartObject();
  w->Key("x");
  w->Uint(r.nested.x);
  w->Key("y");
  w->Uint64(r.nested.y);
  w->EndObject();
  w->EndObject();
}

// Returns false only on a parse error, a top-level value that is not an object, or bad base64. The
// members are read without checking that they exist or have the expected types.
bool read_json(const char* json, Rec* r) {
  rapidjson::Document d;
  d.Parse(json);
  if (d.HasParseError() || !d.IsObject()) return false;
  r->f64 = d["f64"].GetUint64();
  r->f32 = d["f32"].GetUint();
  r->f16 = static_cast<u_int16_t>(d["f16"].GetUint());
  r->f8 = static_cast<u_int8_t>(d["f8"].GetUint());
  r->s64 = d["s64"].GetInt64();
  r->s32 = d["s32"].GetInt();
  r->flag = d["flag"].GetBool();
  const rapidjson::Value& name = d["name"];
  r->name.assign(name.GetString(), name.GetStringLength());
  const rapidjson::Value& blob = d["blob"];
  // The decoder writes at most 3 bytes per group of 4 characters, and the +1 keeps the size
  // nonzero for an empty string. For example, 88 characters allocate 67 bytes, of which 64 are
  // used.
  u_char* b = static_cast<u_char*>(malloc(blob.GetStringLength() / 4 * 3 + 1));
  long n = b64_decode(blob.GetString(), blob.GetStringLength(), b);
  if (n < 0) {
    free(b);
    return false;
  }
  r->blob.set_buf(b, n, true);
  const rapidjson::Value& nested = d["nested"];
  r->nested.x = nested["x"].GetUint();
  r->nested.y = nested["y"].GetUint64();
  return true;
}

// Frees the blob only when the record owns it, then resets it. Calling this per iteration keeps
// repeated decodes into one record from piling up allocations.
void drop_blob(Rec* r) {
  if (r->blob.pass_ownership()) free(r->blob.buf());
  r->blob.reset();
}

//----------------------------------------------------------------------------
void BM_TextMarshal(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  // The buffer is allocated once; setting its length to 0 each iteration reuses that storage, so
  // growth is not timed.
  ExpandableBuffer eb(1024);
  for (auto _ : state) {
    eb.set_len(0);
    TextMarshal m(Serialize::CONTEXT_LOCAL, &eb, 0, nullptr);
    m.action(&r);
    benchmark::DoNotOptimize(eb.raw_buf());
    benchmark::ClobberMemory();
  }
  // Reports the size of the text from the last iteration, so the text form and the JSON form can
  // be compared by length.
  state.counters["bytes"] = static_cast<double>(eb.len());
}
BENCHMARK(BM_TextMarshal);

void BM_JsonWrite(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    // Clear reuses the StringBuffer's memory. A new Writer is needed each time because a RapidJSON
    // Writer takes one top-level value.
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    write_json(r, &w);
    benchmark::DoNotOptimize(sb.GetString());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(sb.GetSize());
}
BENCHMARK(BM_JsonWrite);

void BM_TextUnmarshal(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  ExpandableBuffer eb;
  TextMarshal m(Serialize::CONTEXT_LOCAL, &eb, 0, nullptr);
  m.action(&r);
  // The text is made once, untimed, and every iteration decodes it.
  const std::string text(eb.raw_buf(), eb.len());
  Rec out;
  for (auto _ : state) {
    TextUnmarshal u(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(text.data()),
                    text.size(), 0);
    if (u.action(&out) != 0) state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(out);
    drop_blob(&out);
  }
}
BENCHMARK(BM_TextUnmarshal);

void BM_JsonParse(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  write_json(r, &w);
  const std::string json(sb.GetString(), sb.GetSize());
  Rec out;
  for (auto _ : state) {
    // Each parse builds a full DOM, and that is part of what is timed.
    if (!read_json(json.c_str(), &out)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out);
    drop_blob(&out);
  }
}
BENCHMARK(BM_JsonParse);

//----------------------------------------------------------------------------
struct Key3 : public SerializableObject {
  u_int32_t id = 0xdeadbeef;
  u_int64_t stamp = 0x123456789aull;
  u_int16_t part = 0x2a;
  void serialize(SerializeAction* a) override {
    a->process("id", &id);
    a->process("stamp", &stamp);
    a->process("part", &part);
  }
};

void BM_KeyMarshal(benchmark::State& state) {
  Key3 k;
  ExpandableBuffer eb(64);
  for (auto _ : state) {
    eb.set_len(0);
    // KeyMarshal appends the key's text to eb, which was emptied just before.
    KeyMarshal m(&eb, nullptr);
    m.action(&k);
    benchmark::DoNotOptimize(eb.raw_buf());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KeyMarshal);

void BM_KeySnprintf(benchmark::State& state) {
  Key3 k;
  char buf[64];
  for (auto _ : state) {
    // Fields are printed at widths 8, 16 and 4, 28 characters in all, which fits buf.
    snprintf(buf, sizeof(buf), "%08x%16llx%04x", k.id, static_cast<unsigned long long>(k.stamp),
             k.part);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_KeySnprintf);

// Both sides give the same text, or the comparison means nothing.
bool same_outputs() {
  Rec r;
  bench::fill_ten_field_record(&r);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  write_json(r, &w);
  Rec j;
  ExpandableBuffer eb;
  TextMarshal m(Serialize::CONTEXT_LOCAL, &eb, 0, nullptr);
  m.action(&r);
  Rec t;
  TextUnmarshal u(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(eb.raw_buf()),
                  eb.len(), 0);
  if (!read_json(sb.GetString(), &j) || u.action(&t) != 0) return false;
  // Only f64, s64, name, nested.y and the blob bytes are compared, not every field.
  bool same = j.f64 == t.f64 && j.s64 == t.s64 && j.name == t.name && j.nested.y == t.nested.y &&
              j.blob.len() == t.blob.len() && memcmp(j.blob.buf(), t.blob.buf(), j.blob.len()) == 0;
  Key3 k;
  ExpandableBuffer kb;
  KeyMarshal km(&kb, nullptr);
  km.action(&k);
  char buf[64];
  snprintf(buf, sizeof(buf), "%08x%16llx%04x", k.id, static_cast<unsigned long long>(k.stamp),
           k.part);
  // kb holds no NUL terminator, so the string is built from its length.
  return same && std::string(kb.raw_buf(), kb.len()) == buf;
}

}  // namespace

int main(int argc, char** argv) {
  // The check runs before any benchmark; if the two sides disagree, the program exits with status
  // 1 and no timings.
  if (!same_outputs()) {
    fprintf(stderr, "text bench: the two sides disagree\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  rep.ratio("TextMarshal vs RapidJSON Writer", "BM_TextMarshal", "BM_JsonWrite");
  rep.ratio("TextUnmarshal vs RapidJSON Document::Parse", "BM_TextUnmarshal", "BM_JsonParse");
  rep.ratio("KeyMarshal vs snprintf", "BM_KeyMarshal", "BM_KeySnprintf");
  return 0;
}
