// Stream serialization over in-memory streams that record every call, and
// over a file client that fails its writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nubix/io/ByteStream.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/serialize/StreamSerialize.h"
#include "nubix/util/ExpandableBuffer.h"
#include "tests/support/FaultyIOClient.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

typedef std::vector<u_char> Bytes;

// This converts the string's characters without any terminating NUL.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records begin/end and every write; can fail the Nth write (1-based).
class RecordingOutStream : public OutByteStream {
 public:
  int begin() override {
    calls.push_back("begin");
    return 0;
  }
  // The call and its bytes are logged before the failure check, so a failing write still appears
  // in calls and writes but its bytes are kept out of all.
  int write(const u_char* buf, size_t len) override {
    calls.push_back("write" + std::to_string(len));
    writes.push_back(Bytes(buf, buf + len));
    // fail_at counts writes from 1, and 0 turns the failure off.
    if (fail_at != 0 && writes.size() == fail_at) return -1;
    all.insert(all.end(), buf, buf + len);
    return 0;
  }
  int end() override {
    calls.push_back("end");
    return 0;
  }

  std::vector<std::string> calls;
  std::vector<Bytes> writes;
  Bytes all;
  size_t fail_at = 0;
};

// Reads from a byte vector; a read beyond the data (or the Nth read, when
// fail_at is set) fails. Records the size of every read.
class MemInStream : public InByteStream {
 public:
  explicit MemInStream(const Bytes& data) : data_(data) {}
  int begin() override { return 0; }
  // The requested length is logged first, so tests can bound read sizes even for reads that fail.
  int read(u_char* buf, size_t len) const override {
    reads.push_back(len);
    if (fail_at != 0 && reads.size() == fail_at) return -1;
    // The check compares len against the bytes left rather than adding len to pos_, so a huge len
    // cannot wrap it. A refused read leaves pos_ where it was.
    if (len > data_.size() - pos_) return -1;
    if (len != 0) memcpy(buf, data_.data() + pos_, len);
    pos_ += len;
    return 0;
  }
  int end() override { return 0; }

  // These members are mutable because read() is const but still logs and advances.
  mutable std::vector<size_t> reads;
  size_t fail_at = 0;

 private:
  Bytes data_;
  mutable size_t pos_ = 0;
};

struct OneU32 : public SerializableObject {
  u_int32_t v = 0;
  void serialize(SerializeAction* a) override { a->process("v", &v); }
};

struct Str : public SerializableObject {
  std::string s;
  void serialize(SerializeAction* a) override { a->process("s", &s); }
};

struct Inner : public SerializableObject {
  u_int16_t x = 0;
  std::string name;
  void serialize(SerializeAction* a) override {
    a->process("x", &x);
    a->process("name", &name);
  }
};

// Every field form except the terminated buffer.
struct AllForms : public SerializableObject {
  u_int64_t u64 = 0;
  u_int32_t u32 = 0;
  u_int16_t u16 = 0;
  u_int8_t u8 = 0;
  bool flag = false;
  u_char fixed[5] = {0, 0, 0, 0, 0};
  BufferCarrier<unsigned char> counted;
  std::string str;
  Inner inner;
  int32_t s32 = 0;
  int8_t s8 = 0;

  // counted is freed only when it reports owning its block. That is the state the unserialize
  // tests expect after a read, while blocks set by fill are marked as not owned.
  ~AllForms() override {
    if (counted.pass_ownership()) free(counted.buf());
  }
  void serialize(SerializeAction* a) override {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("flag", &flag);
    a->process("fixed", fixed, sizeof(fixed));
    a->process("counted", &counted);
    a->process("str", &str);
    a->process("inner", &inner);
    a->process("s32", &s32);
    a->process("s8", &s8);
  }
};

// The values are picked so each byte matters: 0xfffe and 513 need both bytes of a u16, and s32 and
// s8 are negative so their signed forms get tested.
void fill(AllForms* o, u_char* counted_bytes, size_t counted_len) {
  o->u64 = 0x0102030405060708ull;
  o->u32 = 0x8090a0b0u;
  o->u16 = 0xfffe;
  o->u8 = 0x7f;
  o->flag = true;
  memcpy(o->fixed, "fixed", 5);
  o->counted.set_buf(counted_bytes, counted_len, false);
  o->str = "a string";
  o->inner.x = 513;
  o->inner.name = "inner";
  o->s32 = -2;
  o->s8 = -100;
}

// Records the names under which u_int32_t fields are visited.
class NameRecorder : public StreamSerialize {
 public:
  using StreamSerialize::StreamSerialize;
  using StreamSerialize::process;
  // This logs the name and then delegates, so the length of a string shows up here under whatever
  // name the string passes down.
  void process(const char* name, u_int32_t* i) override {
    names.push_back(name);
    StreamSerialize::process(name, i);
  }
  std::vector<std::string> names;
};

TEST(StreamSerializeTest, OneU32IsOneWriteBetweenBeginAndEnd) {
  OneU32 o;
  o.v = 0x01020304;
  RecordingOutStream out;
  StreamSerialize s(&out, Serialize::CONTEXT_LOCAL);
  EXPECT_EQ(0, s.action(&o));
  // A u32 goes out as one 4-byte write in big-endian order, so 0x01020304 becomes bytes 1, 2, 3,
  // 4.
  EXPECT_EQ((std::vector<std::string>{"begin", "write4", "end"}), out.calls);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), out.all);
}

TEST(StreamSerializeTest, StringIsLengthWriteThenBytesWriteUnderDotLenName) {
  Str o;
  o.s = "abc";
  RecordingOutStream out;
  NameRecorder s(&out, Serialize::CONTEXT_LOCAL);
  EXPECT_EQ(0, s.action(&o));
  ASSERT_EQ(2u, out.writes.size());
  // A string is written as a 4-byte big-endian length, 3 for "abc", followed by its bytes in a
  // separate write with no terminator.
  EXPECT_EQ((Bytes{0, 0, 0, 3}), out.writes[0]);
  EXPECT_EQ(bytes("abc"), out.writes[1]);
  EXPECT_EQ((std::vector<std::string>{"s.len"}), s.names);
}

TEST(StreamSerializeTest, TerminatedBufferIsWrittenCountedAndReadBackOwned) {
  struct Term : public SerializableObject {
    BufferCarrier<unsigned char> c;
    void serialize(SerializeAction* a) override { a->process("t", &c, '\0'); }
  } w, r;
  u_char text[] = "ab";  // with its NUL
  // A length of 0 with a terminator makes the writer scan for the NUL. The count it writes, 3,
  // includes the NUL, and the writer also stores that length back into the carrier.
  w.c.set_buf(text, 0, false);
  RecordingOutStream out;
  ASSERT_EQ(0, StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&w));
  EXPECT_EQ((Bytes{0, 0, 0, 3, 'a', 'b', 0}), out.all);
  EXPECT_EQ(3u, w.c.len());

  MemInStream in(out.all);
  ASSERT_EQ(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
  ASSERT_EQ(3u, r.c.len());
  // The reader allocates a fresh block that the carrier owns, which is why the test frees it.
  EXPECT_TRUE(r.c.pass_ownership());
  EXPECT_EQ(0, memcmp(r.c.buf(), "ab", 3));
  free(r.c.buf());
}

// A terminated field whose stored block does not end in the terminator (a
// damaged file) fails, and the carrier keeps its value.
TEST(StreamSerializeTest, TerminatedBufferWithoutItsTerminatorFails) {
  struct Term : public SerializableObject {
    BufferCarrier<unsigned char> c;
    u_int8_t after = 7;
    void serialize(SerializeAction* a) override {
      a->process("t", &c, '\0');
      a->process("after", &after);
    }
  };
  // Each block fails a different check: two bytes with no NUL, a NUL that is not last, and an
  // empty block that cannot hold a terminator. The trailing 9 would only reach after if reading
  // carried on past the failure.
  const Bytes cases[] = {
      Bytes{0, 0, 0, 2, 'a', 'b', 9},     // no terminator
      Bytes{0, 0, 0, 3, 'a', 0, 'b', 9},  // terminator not last
      Bytes{0, 0, 0, 0, 9},               // nothing stored
  };
  u_char keep[] = "kept";
  for (const Bytes& in_bytes : cases) {
    Term r;
    r.c.set_buf(keep, 5, false);
    MemInStream in(in_bytes);
    EXPECT_NE(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
    // The caller's block, its length and its not-owned flag all survive, so the failed read
    // neither replaced the block nor took ownership of it.
    EXPECT_EQ(keep, r.c.buf());
    EXPECT_EQ(5u, r.c.len());
    EXPECT_FALSE(r.c.pass_ownership());
    EXPECT_EQ(7u, r.after);
  }
}

TEST(StreamSerializeTest, BytesEqualMarshalWithoutOptions) {
  u_char cb[3] = {9, 8, 7};
  AllForms o;
  fill(&o, cb, sizeof(cb));
  RecordingOutStream out;
  ASSERT_EQ(0, StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&o));

  ExpandableBuffer mbuf;
  // With options 0, Marshal's bytes must equal the stream writer's output for every form AllForms
  // uses.
  ASSERT_EQ(0, Marshal(Serialize::CONTEXT_LOCAL, &mbuf, 0).action(&o));
  ASSERT_EQ(mbuf.len(), out.all.size());
  EXPECT_EQ(0, memcmp(mbuf.raw_buf(), out.all.data(), mbuf.len()));
}

TEST(StreamSerializeTest, RoundTripOfEveryForm) {
  u_char cb[300];
  // i*7 truncated to a byte gives a pattern that a shifted or truncated copy would not match.
  for (size_t i = 0; i < sizeof(cb); ++i) cb[i] = static_cast<u_char>(i * 7);
  AllForms w;
  fill(&w, cb, sizeof(cb));
  RecordingOutStream out;
  ASSERT_EQ(0, StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&w));

  AllForms r;
  MemInStream in(out.all);
  ASSERT_EQ(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
  EXPECT_EQ(w.u64, r.u64);
  EXPECT_EQ(w.u32, r.u32);
  EXPECT_EQ(w.u16, r.u16);
  EXPECT_EQ(w.u8, r.u8);
  EXPECT_EQ(w.flag, r.flag);
  EXPECT_EQ(0, memcmp(w.fixed, r.fixed, 5));
  ASSERT_EQ(sizeof(cb), r.counted.len());
  EXPECT_TRUE(r.counted.pass_ownership());
  EXPECT_EQ(0, memcmp(cb, r.counted.buf(), sizeof(cb)));
  EXPECT_EQ(w.str, r.str);
  EXPECT_EQ(w.inner.x, r.inner.x);
  EXPECT_EQ(w.inner.name, r.inner.name);
  EXPECT_EQ(w.s32, r.s32);
  EXPECT_EQ(w.s8, r.s8);
}

TEST(StreamSerializeTest, EmptyStringAndBufferAndNonZeroBool) {
  struct E : public SerializableObject {
    std::string s = "old";
    BufferCarrier<unsigned char> c;
    bool b = false;
    void serialize(SerializeAction* a) override {
      a->process("s", &s);
      a->process("c", &c);
      a->process("b", &b);
    }
  } r;
  // Two zero lengths come first, for the string and the counted buffer, and then 0x55 for the
  // bool. Any nonzero byte reads as true, and an empty counted buffer ends up with a null buf.
  MemInStream in(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x55});
  ASSERT_EQ(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
  EXPECT_EQ("", r.s);
  EXPECT_EQ(nullptr, r.c.buf());
  EXPECT_EQ(0u, r.c.len());
  EXPECT_TRUE(r.b);
}

struct TwoU32 : public SerializableObject {
  u_int32_t a = 11, b = 22;
  void serialize(SerializeAction* act) override {
    act->process("a", &a);
    act->process("b", &b);
  }
};

TEST(StreamSerializeTest, ReadFailingAtSecondFieldKeepsItsOldValue) {
  MemInStream in(Bytes{0, 0, 0, 1, 0, 0, 0, 2});
  // The first read fills a with 1 and the second read fails, so b keeps its old 22.
  in.fail_at = 2;
  TwoU32 r;
  EXPECT_NE(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
  EXPECT_EQ(1u, r.a);
  EXPECT_EQ(22u, r.b);
}

TEST(StreamSerializeTest, FailedWriteStopsLaterFields) {
  TwoU32 w;
  RecordingOutStream out;
  out.fail_at = 1;
  EXPECT_NE(0, StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&w));
  // After the first write fails, field b is never written, but end() is still called.
  EXPECT_EQ((std::vector<std::string>{"begin", "write4", "end"}), out.calls);
}

// Over a real file whose disk fills up, or whose write fails: the action
// reports the failure and writes no field after it.
TEST(StreamSerializeTest, FailedWritesOfAFileClientFailTheAction) {
  struct Case {
    const char* what;
    int fail_nth;   // the nth write fails (0: none)
    long room;      // bytes that fit (-1: no limit)
    int expect;     // action() == 0?
    size_t stored;  // bytes in the file afterwards
  };
  // Two u32 fields make 8 bytes, 11 and 22 in big-endian. A room of 6 lets the first field and two
  // bytes of the second through, so the file is left with a partial second field.
  const Case cases[] = {
      {"no fault", 0, -1, 0, 8},
      {"first write fails", 1, -1, -1, 0},
      {"disk full inside the second field", 0, 6, -1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.file("out");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    test::FaultyIOClient client(fd);
    if (c.fail_nth != 0) client.fail_write(c.fail_nth);
    if (c.room >= 0) client.fill_disk_after(static_cast<size_t>(c.room));
    test::IOClientOutStream out(&client);
    TwoU32 w;
    int r = StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&w);
    EXPECT_EQ(c.expect == 0, r == 0) << r;
    close(fd);
    std::string got;
    ASSERT_TRUE(test::read_file(path, &got));
    EXPECT_EQ(c.stored, got.size());
    // The expected content is a prefix of those 8 bytes, where 0x0b is 11 and 0x16 is 22.
    EXPECT_EQ(std::string("\0\0\0\x0b\0\0\0\x16", 8).substr(0, c.stored), got);
  }
}

// A damaged length must not be trusted: the read fails when the stream runs
// out, and the action never asks for (or allocates) much more than a piece.
TEST(StreamSerializeTest, LengthBeyondTheStreamFailsWithoutHugeAllocation) {
  struct Cases {
    Bytes input;
  } cases[] = {
      {Bytes{0xff, 0xff, 0xff, 0xf0, 'x', 'y'}},
      {Bytes{0x7f, 0xff, 0xff, 0xff}},
      {Bytes{0x00, 0x10, 0x00, 0x00, 1, 2, 3}},  // 1 MiB claimed, 3 there
  };
  // The claimed lengths are 0xfffffff0, 0x7fffffff and 0x00100000 (1 MiB), and each stream holds
  // at most 3 bytes after its length.
  for (const Cases& c : cases) {
    Str rs;
    rs.s = "unchanged";
    MemInStream in1(c.input);
    EXPECT_NE(0, StreamUnserialize(&in1, Serialize::CONTEXT_LOCAL).action(&rs));
    EXPECT_EQ("unchanged", rs.s);
    // No single read asks for more than READ_PIECE, so a false length is consumed piece by piece
    // until the data runs out.
    for (size_t n : in1.reads) EXPECT_LE(n, StreamUnserialize::READ_PIECE);

    struct Buf : public SerializableObject {
      BufferCarrier<unsigned char> c;
      void serialize(SerializeAction* a) override { a->process("c", &c); }
    } rb;
    MemInStream in2(c.input);
    EXPECT_NE(0, StreamUnserialize(&in2, Serialize::CONTEXT_LOCAL).action(&rb));
    // A failed counted read leaves the carrier without a block.
    EXPECT_EQ(nullptr, rb.c.buf());
    for (size_t n : in2.reads) EXPECT_LE(n, StreamUnserialize::READ_PIECE);
  }
}

TEST(StreamSerializeTest, LargeCountedDataIsReadInPiecesAndComplete) {
  Str w;
  // The string is three full pieces plus 123 bytes, so the last piece is partial. With the 4-byte
  // length read, that takes at least five reads.
  w.s.resize(3 * StreamUnserialize::READ_PIECE + 123);
  for (size_t i = 0; i < w.s.size(); ++i) w.s[i] = static_cast<char>(i * 31 + 5);
  RecordingOutStream out;
  ASSERT_EQ(0, StreamSerialize(&out, Serialize::CONTEXT_LOCAL).action(&w));
  Str r;
  MemInStream in(out.all);
  ASSERT_EQ(0, StreamUnserialize(&in, Serialize::CONTEXT_LOCAL).action(&r));
  EXPECT_EQ(w.s, r.s);
  EXPECT_GT(in.reads.size(), 4u);
}

}  // namespace
}  // namespace nubix
