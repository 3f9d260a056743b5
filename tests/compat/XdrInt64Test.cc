// xdr_xint64_t / xdr_u_xint64_t against libtirpc's xdr_hyper / xdr_u_hyper:
// byte for byte on memory and record streams, in both directions, and on
// streams that run out. Built twice: linked with nubixcompat and with nubix.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nubix/compat/xdr_int64_compat.h"

namespace nubix {
namespace {

using Bytes = std::vector<uint8_t>;

// The four filters under one signature per signedness.
bool_t tirpc_signed(XDR* x, int64_t* v) {
  quad_t q = *v;
  bool_t ok = xdr_hyper(x, &q);
  if (ok) *v = q;
  return ok;
}
bool_t tirpc_unsigned(XDR* x, u_int64_t* v) {
  u_quad_t q = *v;
  bool_t ok = xdr_u_hyper(x, &q);
  if (ok) *v = q;
  return ok;
}

template <typename T>
using filter_t = bool_t (*)(XDR*, T*);

template <typename T>
struct Filters {
  static filter_t<T> ours();
  static filter_t<T> peer();
};
template <>
filter_t<int64_t> Filters<int64_t>::ours() { return xdr_xint64_t; }
template <>
filter_t<int64_t> Filters<int64_t>::peer() { return tirpc_signed; }
template <>
filter_t<u_int64_t> Filters<u_int64_t>::ours() { return xdr_u_xint64_t; }
template <>
filter_t<u_int64_t> Filters<u_int64_t>::peer() { return tirpc_unsigned; }

// Encodes v into a memory stream of `room` bytes; the stream's bytes after
// the call, and the filter's result in *ok.
template <typename T>
Bytes encode_mem(filter_t<T> f, T v, size_t room, bool_t* ok) {
  Bytes buf(room + 1, 0xAA);  // one guard byte
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(room), XDR_ENCODE);
  *ok = f(&x, &v);
  EXPECT_EQ(0xAA, buf[room]) << "wrote past the stream";
  buf.resize(room);
  return buf;
}

template <typename T>
bool_t decode_mem(filter_t<T> f, Bytes bytes, T* v) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()),
                XDR_DECODE);
  return f(&x, v);
}

Bytes be64(u_int64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

TEST(XdrInt64Test, WritesTheHyperIntegerForm) {
  struct Case {
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {-1, Bytes(8, 0xff)},
      {(int64_t{1} << 32) + 2, {0, 0, 0, 1, 0, 0, 0, 2}},
      {0, Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    bool_t ok;
    EXPECT_EQ(c.bytes, encode_mem<int64_t>(xdr_xint64_t, c.value, 8, &ok)) << c.value;
    EXPECT_TRUE(ok);
    EXPECT_EQ(c.bytes,
              encode_mem<u_int64_t>(xdr_u_xint64_t, static_cast<u_int64_t>(c.value), 8, &ok));
    EXPECT_TRUE(ok);
  }
  // Eight bytes ff: -1 signed, the largest value unsigned.
  int64_t s = 0;
  u_int64_t u = 0;
  ASSERT_TRUE(decode_mem<int64_t>(xdr_xint64_t, Bytes(8, 0xff), &s));
  ASSERT_TRUE(decode_mem<u_int64_t>(xdr_u_xint64_t, Bytes(8, 0xff), &u));
  EXPECT_EQ(-1, s);
  EXPECT_EQ(UINT64_MAX, u);
}

const u_int64_t kPatterns[] = {
    0,
    1,
    0x7fffffffULL,
    0x80000000ULL,  // low word with its top bit set: must not sign-extend
    0xffffffffULL,
    0x100000000ULL,
    0x0123456789abcdefULL,
    0x00000001ffffffffULL,
    0x7fffffffffffffffULL,
    0x8000000000000000ULL,
    0xfedcba9876543210ULL,
    0xffffffff00000000ULL,
    UINT64_MAX,
};

template <typename T>
void check_against_tirpc() {
  const filter_t<T> ours = Filters<T>::ours(), peer = Filters<T>::peer();
  for (u_int64_t pattern : kPatterns) {
    const T v = static_cast<T>(pattern);
    SCOPED_TRACE(testing::Message() << "value " << v);
    bool_t ok_ours, ok_peer;
    Bytes mine = encode_mem<T>(ours, v, 8, &ok_ours);
    Bytes theirs = encode_mem<T>(peer, v, 8, &ok_peer);
    ASSERT_TRUE(ok_ours && ok_peer);
    EXPECT_EQ(be64(pattern), mine);
    EXPECT_EQ(theirs, mine);
    T back_ours = 0, back_peer = 0;
    ASSERT_TRUE(decode_mem<T>(ours, theirs, &back_ours));
    ASSERT_TRUE(decode_mem<T>(peer, mine, &back_peer));
    EXPECT_EQ(v, back_ours);
    EXPECT_EQ(v, back_peer);
  }
}

TEST(XdrInt64Test, MatchesTirpcOnMemoryStreams) {
  check_against_tirpc<int64_t>();
  check_against_tirpc<u_int64_t>();
}

template <typename T>
void check_short_streams() {
  const filter_t<T> ours = Filters<T>::ours(), peer = Filters<T>::peer();
  for (size_t room : {0, 4, 7}) {
    SCOPED_TRACE(testing::Message() << room << " bytes of room");
    bool_t ok_ours, ok_peer;
    Bytes mine = encode_mem<T>(ours, static_cast<T>(0x0102030405060708ULL), room, &ok_ours);
    Bytes theirs = encode_mem<T>(peer, static_cast<T>(0x0102030405060708ULL), room, &ok_peer);
    EXPECT_FALSE(ok_ours);
    EXPECT_FALSE(ok_peer);
    EXPECT_EQ(theirs, mine);  // the high word when it fitted, nothing else

    Bytes input = be64(0x1111111122222222ULL);
    input.resize(room);
    T v = static_cast<T>(77);
    EXPECT_FALSE(decode_mem<T>(ours, input, &v));
    EXPECT_EQ(static_cast<T>(77), v);
  }
}

TEST(XdrInt64Test, FailsOnAStreamThatRunsOut) {
  check_short_streams<int64_t>();
  check_short_streams<u_int64_t>();
}

// A record stream over a string: what writeit is given is appended to out
// (until `limit` bytes, then it fails); readit serves in from pos.
struct RecordPipe {
  std::string out;
  size_t limit = SIZE_MAX;
  std::string in;
  size_t pos = 0;

  static int writeit(void* self, void* buf, int len) {
    RecordPipe* p = static_cast<RecordPipe*>(self);
    if (p->out.size() + static_cast<size_t>(len) > p->limit) return -1;
    p->out.append(static_cast<char*>(buf), static_cast<size_t>(len));
    return len;
  }
  static int readit(void* self, void* buf, int len) {
    RecordPipe* p = static_cast<RecordPipe*>(self);
    size_t n = std::min(static_cast<size_t>(len), p->in.size() - p->pos);
    if (n == 0) return -1;
    memcpy(buf, p->in.data() + p->pos, n);
    p->pos += n;
    return static_cast<int>(n);
  }
  void create(XDR* x, enum xdr_op op) {
    xdrrec_create(x, 0, 0, this, readit, writeit);
    x->x_op = op;
  }
};

// Encodes the patterns as one record; false when a put failed, with the
// index of the failing value in *failed_at.
template <typename T>
bool encode_record(filter_t<T> f, RecordPipe* pipe, size_t rounds, size_t* failed_at) {
  XDR x;
  pipe->create(&x, XDR_ENCODE);
  bool ok = true;
  size_t i = 0;
  for (size_t r = 0; ok && r < rounds; ++r) {
    for (u_int64_t pattern : kPatterns) {
      T v = static_cast<T>(pattern);
      if (!f(&x, &v)) {
        ok = false;
        *failed_at = i;
        break;
      }
      ++i;
    }
  }
  if (ok) ok = xdrrec_endofrecord(&x, TRUE);
  xdr_destroy(&x);
  return ok;
}

template <typename T>
void check_record_streams() {
  const filter_t<T> ours = Filters<T>::ours(), peer = Filters<T>::peer();
  const size_t kRounds = 100;  // several buffer flushes
  RecordPipe mine, theirs;
  size_t failed_at = 0;
  ASSERT_TRUE(encode_record<T>(ours, &mine, kRounds, &failed_at));
  ASSERT_TRUE(encode_record<T>(peer, &theirs, kRounds, &failed_at));
  EXPECT_EQ(theirs.out, mine.out);

  // Read back with ours what tirpc wrote; then the record ends mid-value.
  RecordPipe reader;
  reader.in = theirs.out;
  XDR x;
  reader.create(&x, XDR_DECODE);
  ASSERT_TRUE(xdrrec_skiprecord(&x));
  for (size_t r = 0; r < kRounds; ++r) {
    for (u_int64_t pattern : kPatterns) {
      T v = 0;
      ASSERT_TRUE(ours(&x, &v));
      ASSERT_EQ(static_cast<T>(pattern), v);
    }
  }
  T v = static_cast<T>(5);
  EXPECT_FALSE(ours(&x, &v));
  EXPECT_EQ(static_cast<T>(5), v);
  xdr_destroy(&x);

  // A record holding one and a half values: the second decode fails.
  RecordPipe torn;
  const unsigned char half[] = {0x80, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff};
  torn.in.assign(reinterpret_cast<const char*>(half), sizeof(half));
  torn.create(&x, XDR_DECODE);
  ASSERT_TRUE(xdrrec_skiprecord(&x));
  ASSERT_TRUE(ours(&x, &v));
  EXPECT_EQ(static_cast<T>(0x100000002ULL), v);
  EXPECT_FALSE(ours(&x, &v));
  EXPECT_EQ(static_cast<T>(0x100000002ULL), v);
  xdr_destroy(&x);

  // A writer that refuses after 5000 bytes: both fail at the same value.
  RecordPipe full_mine, full_theirs;
  full_mine.limit = full_theirs.limit = 5000;
  size_t at_mine = 0, at_theirs = 0;
  EXPECT_FALSE(encode_record<T>(ours, &full_mine, kRounds, &at_mine));
  EXPECT_FALSE(encode_record<T>(peer, &full_theirs, kRounds, &at_theirs));
  EXPECT_EQ(at_theirs, at_mine);
  EXPECT_EQ(full_theirs.out, full_mine.out);
}

TEST(XdrInt64Test, MatchesTirpcOnRecordStreams) {
  check_record_streams<int64_t>();
  check_record_streams<u_int64_t>();
}

// A stream of our own that logs every operation: the filters must use only
// putlong / getlong, stop at the first failure, and take a unit's low 32
// bits whatever getlong put above them.
struct ScriptedStream {
  XDR xdr;
  std::vector<long> put;
  std::vector<long> get;   // served in order
  size_t gets = 0;
  int calls = 0;
  int fail_at = -1;  // the call (0-based) that fails

  static ScriptedStream* self(XDR* x) { return static_cast<ScriptedStream*>(x->x_private); }
  static bool_t putlong(XDR* x, const long* v) {
    ScriptedStream* s = self(x);
    if (s->calls++ == s->fail_at) return FALSE;
    s->put.push_back(*v);
    return TRUE;
  }
  static bool_t getlong(XDR* x, long* v) {
    ScriptedStream* s = self(x);
    if (s->calls++ == s->fail_at || s->gets == s->get.size()) return FALSE;
    *v = s->get[s->gets++];
    return TRUE;
  }
  explicit ScriptedStream(enum xdr_op op) {
    static const XDR::xdr_ops ops = {getlong, putlong, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr};
    memset(&xdr, 0, sizeof(xdr));
    xdr.x_op = op;
    xdr.x_ops = &ops;
    xdr.x_private = this;
  }
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;
};

TEST(XdrInt64Test, UsesOnlyTheStreamsUnitOperations) {
  {  // encode: high word, then low word, each as its 32 bits
    ScriptedStream s(XDR_ENCODE);
    int64_t v = -2;
    EXPECT_TRUE(xdr_xint64_t(&s.xdr, &v));
    EXPECT_EQ((std::vector<long>{0xffffffffL, 0xfffffffeL}), s.put);
  }
  {  // a failed high word: the low word is not tried
    ScriptedStream s(XDR_ENCODE);
    s.fail_at = 0;
    u_int64_t v = 3;
    EXPECT_FALSE(xdr_u_xint64_t(&s.xdr, &v));
    EXPECT_EQ(1, s.calls);
  }
  {  // a failed low word
    ScriptedStream s(XDR_ENCODE);
    s.fail_at = 1;
    int64_t v = 3;
    EXPECT_FALSE(xdr_xint64_t(&s.xdr, &v));
    EXPECT_EQ(2, s.calls);
  }
  {  // getlong that sign-extends its units (as some streams do)
    ScriptedStream s(XDR_DECODE);
    s.get = {-1L, static_cast<long>(static_cast<int32_t>(0x80000001u))};
    u_int64_t u = 0;
    EXPECT_TRUE(xdr_u_xint64_t(&s.xdr, &u));
    EXPECT_EQ(0xffffffff80000001ULL, u);
    ScriptedStream t(XDR_DECODE);
    t.get = {0L, -1L};
    int64_t v = 0;
    EXPECT_TRUE(xdr_xint64_t(&t.xdr, &v));
    EXPECT_EQ(int64_t{0xffffffff}, v);
  }
  for (int fail_at : {0, 1}) {  // a failed get leaves the value alone
    ScriptedStream s(XDR_DECODE);
    s.get = {1, 2};
    s.fail_at = fail_at;
    int64_t v = 42;
    EXPECT_FALSE(xdr_xint64_t(&s.xdr, &v));
    EXPECT_EQ(42, v);
    EXPECT_EQ(fail_at + 1, s.calls);
  }
  {  // XDR_FREE: nothing to do; an unknown direction: failure
    ScriptedStream s(XDR_FREE);
    int64_t v = 9;
    u_int64_t u = 9;
    EXPECT_TRUE(xdr_xint64_t(&s.xdr, &v));
    EXPECT_TRUE(xdr_u_xint64_t(&s.xdr, &u));
    s.xdr.x_op = static_cast<enum xdr_op>(7);
    EXPECT_FALSE(xdr_xint64_t(&s.xdr, &v));
    EXPECT_FALSE(xdr_u_xint64_t(&s.xdr, &u));
    EXPECT_EQ(0, s.calls);
    EXPECT_EQ(9, v);
    EXPECT_EQ(9u, u);
  }
}

}  // namespace
}  // namespace nubix
