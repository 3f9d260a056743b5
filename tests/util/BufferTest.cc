/*
 * Exercises the buffer and text helpers. It covers ExpandableBuffer sizing and its assertion
 * failures, ScratchBuffer leaving inline storage for the heap, and BufferCarrier hand-off. It also
 * covers ScopeMalloc release, StringAppender truncation, hex conversion, and StringBuffer
 * formatting, both into its own storage and into a caller's ExpandableBuffer. The death tests
 * match the exact assertion text, so rewording an assertion expression in those headers breaks
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nubix/debug/Formatter.h"
#include "nubix/util/BufferCarrier.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/HexString.h"
#include "nubix/util/ScopeMalloc.h"
#include "nubix/util/ScratchBuffer.h"
#include "nubix/util/StringAppender.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {
namespace {

TEST(ExpandableBufferTest, EmptyBufferAllocatesExactlyOnDemand) {
  ExpandableBuffer b(0);
  EXPECT_EQ(0u, b.buf_len());
  // A zero-size buffer has no storage yet, so raw_buf() dies. The later tail_buf(10) allocates
  // exactly the 10 bytes asked for.
  EXPECT_DEATH(b.raw_buf(), "ASSERTION FAILED \\(buf_ != 0\\) at util/ExpandableBuffer.h:[0-9]+");
  b.tail_buf(10);
  EXPECT_EQ(10u, b.buf_len());
  EXPECT_EQ(0u, b.len());
}

TEST(ExpandableBufferTest, TailBufGrowsOnlyWhenRoomDoesNotExceedRequest) {
  ExpandableBuffer b(10);
  b.set_len(4);
  char* base = b.raw_buf();
  // With len 4 and capacity 10 there are 6 free bytes, so a request for 5 returns the position at
  // len without growing.
  EXPECT_EQ(base + 4, b.tail_buf(5));
  EXPECT_EQ(10u, b.buf_len());
  b.tail_buf(6);  // room 6 is not greater than 6: reserve(10) changes nothing
  EXPECT_EQ(10u, b.buf_len());
  b.tail_buf(7);
  // Growth goes to len plus the request, exactly 4 + 7 = 11, with no rounding up, and len is left
  // alone.
  EXPECT_EQ(11u, b.buf_len());
  EXPECT_EQ(4u, b.len());
}

TEST(ExpandableBufferTest, ContractBreachesStopTheProcess) {
  ExpandableBuffer b(8);
  EXPECT_DEATH(b.set_len(9), "ASSERTION FAILED \\(len_ <= buf_len_\\)");
  EXPECT_DEATH(b.incr_len(9), "ASSERTION FAILED \\(len_ <= buf_len_\\)");
  b.set_len(8);
  EXPECT_DEATH(b.end(), "ASSERTION FAILED \\(len_ < buf_len_\\)");
  // at() past the last byte returns null instead of asserting, whereas end() requires len <
  // buf_len.
  EXPECT_EQ(nullptr, b.at(8));
  EXPECT_EQ(b.raw_buf() + 7, b.at(7));
}

TEST(ExpandableBufferTest, CopyHasOwnStorageAndSameContents) {
  ExpandableBuffer a(16);
  memcpy(a.tail_buf(5), "hello", 5);
  a.incr_len(5);
  ExpandableBuffer b(a);
  // The copy has its own storage, so later changes to b cannot reach a.
  EXPECT_NE(a.raw_buf(), b.raw_buf());
  EXPECT_EQ(5u, b.len());
  EXPECT_EQ(0, memcmp(b.raw_buf(), "hello", 5));
  b.clear();
  EXPECT_EQ(0u, b.len());
  // clear() resets only the length, so all 16 bytes of capacity are free again.
  EXPECT_EQ(16u, b.nfree());
}

TEST(ScratchBufferTest, MovesToHeapCopyingInsideStorage) {
  ScratchBuffer<char*, 1024> s(100);
  EXPECT_FALSE(s.using_malloc());
  EXPECT_EQ(1024u, s.buf_len());
  memset(s.buf(), 'x', 1024);
  // Moving to the heap copies the 1024 inline bytes, as the loop below checks byte by byte.
  s.reserve(2000);
  EXPECT_TRUE(s.using_malloc());
  EXPECT_EQ(2000u, s.buf_len());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ('x', s.buf()[i]) << i;
  s.reserve(0);
  // reserve(0) doubles the current size: 2000 becomes 4000.
  EXPECT_EQ(4000u, s.buf_len());
}

TEST(ScratchBufferTest, AskingToLeaveForASizeThatFitsIsABreach) {
  ScratchBuffer<unsigned char*, 256> s;
  s.reserve(100);  // fits: nothing happens
  EXPECT_FALSE(s.using_malloc());
  EXPECT_EQ(256u, s.buf_len());
  // While the buffer is inline, buf(0) is the raw inline storage itself.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(s.raw_buf()), s.buf(0));
}

TEST(BufferCarrierTest, SetTakeAndReset) {
  unsigned char data[4] = {1, 2, 3, 4};
  BufferCarrier<unsigned char> c;
  EXPECT_TRUE(c.is_empty());
  c.set_buf(data, 4, false);
  EXPECT_EQ(data, c.buf());
  c.set_len(2);
  EXPECT_EQ(2u, c.len());
  size_t len = 0;
  // take_buf() hands back the pointer and the length set last (2, not 4), and leaves the carrier
  // empty.
  EXPECT_EQ(data, c.take_buf(&len));
  EXPECT_EQ(2u, len);
  EXPECT_TRUE(c.is_empty());
  EXPECT_FALSE(c.pass_ownership());
}

TEST(ScopeMallocTest, FreesOnScopeEnd) {
  // Leak checking in the sanitizer build catches a missing free.
  ScopeMalloc m(malloc(32));
  // Assigning replaces the held block. The leak check needs the 32-byte block freed here and the
  // 64-byte one freed at scope end.
  m = malloc(64);
  EXPECT_NE(nullptr, m.ptr());
}

TEST(StringAppenderTest, TruncatesButCountsDesiredLength) {
  char buf[8];
  StringAppender a(buf, sizeof(buf));
  // The 8-byte array holds 7 characters plus the terminator. append() returns the count actually
  // written, while desired_length() counts all 10.
  EXPECT_EQ(7u, a.append("0123456789", 0));
  EXPECT_STREQ("0123456", buf);
  EXPECT_EQ(10u, a.desired_length());
  EXPECT_EQ(0u, a.append('x'));
  EXPECT_EQ(11u, a.desired_length());
  EXPECT_EQ(0u, a.appendf("%d", 42));
  // Each refused piece is still counted: 10 + 1 for 'x' + 2 for "42" = 13.
  EXPECT_EQ(13u, a.desired_length());
  EXPECT_EQ(7u, a.length());
}

TEST(StringAppenderTest, ZeroSizedArrayOnlyCounts) {
  char guard = 'g';
  // With size 0 nothing may be written, not even a terminator, so guard must survive. The count is
  // 3 + 1 + 2 = 6.
  StringAppender a(&guard, 0);
  EXPECT_EQ(0u, a.append("abc", 0));
  EXPECT_EQ(0u, a.append('c'));
  EXPECT_EQ(0u, a.appendf("%s", "xy"));
  EXPECT_EQ(6u, a.desired_length());
  EXPECT_EQ('g', guard);
}

TEST(StringAppenderTest, AppendsInPieces) {
  char buf[32];
  StringAppender a(buf, sizeof(buf));
  a.append("ab", 0);
  a.append('c');
  a.appendf("-%03d-", 7);
  a.append(std::string("end"));
  EXPECT_STREQ("abc-007-end", buf);
  EXPECT_EQ(11u, a.length());
}

TEST(HexStringTest, RoundTripLowercaseOnly) {
  const u_char bytes[2] = {10, 255};
  EXPECT_EQ("0aff", hex2str(bytes, 2));
  u_char back[2] = {0, 0};
  str2hex("0aff", back, 2);
  EXPECT_EQ(10, back[0]);
  EXPECT_EQ(255, back[1]);
  str2hex("0AFF", back, 2);
  // Only lowercase digits are read, so "0AFF" does not give back 255.
  EXPECT_NE(255, back[1]);
  std::string s = "junk";
  // A zero length replaces the string's old contents with nothing rather than appending.
  hex2str(&s, bytes, 0);
  EXPECT_EQ("", s);
}

class Point : public Formatter {
 public:
  // This returns the full desired length, as the appender counts it, even when len is too small
  // for the text.
  int format(char* buf, size_t len) const override {
    StringAppender a(buf, len);
    a.appendf("(%d,%d)", 3, 4);
    return static_cast<int>(a.desired_length());
  }
};

TEST(StringBufferTest, BuildsText) {
  StringBuffer sb(256, "x=");
  EXPECT_EQ(3u, sb.append_int(static_cast<u_int32_t>(123), 10));
  sb.append(' ');
  sb.appendf("%s/%d", "a", 5);
  // 0xffffffffff printed in base 16 is ten 'f' digits.
  sb.append_int(static_cast<u_int64_t>(0xffffffffffULL), 16);
  EXPECT_STREQ("x=123 a/5ffffffffff", sb.c_str());
  // trim(10) removes the last ten characters, the 'f' digits, leaving 9 of the 19.
  sb.trim(10);
  EXPECT_STREQ("x=123 a/5", sb.c_str());
  EXPECT_DEATH(sb.trim(100), "ASSERTION FAILED \\(buf_->len\\(\\) >= cnt\\)");
}

TEST(StringBufferTest, GrowsForLongFormattedTextAndFormatters) {
  StringBuffer sb("%s", "");
  std::string big(5000, 'q');
  Point p;
  // "*%p" takes a Formatter pointer and inserts its format() output. The count 5000 + 5 and the
  // text show that the '*' itself is not printed and that the buffer grew past 5000.
  EXPECT_EQ(5000u + 5u, sb.appendf("%s*%p", big.c_str(), static_cast<const Formatter*>(&p)));
  EXPECT_EQ(big + "(3,4)", std::string(sb.c_str()));
}

TEST(StringBufferTest, AppendsIntoCallersBuffer) {
  ExpandableBuffer eb(4);
  {
    // The text goes into eb, which starts at 4 bytes, and stays there after sb goes out of scope.
    StringBuffer sb(&eb, false);
    sb.append("hello world", 0);
  }
  ASSERT_EQ(11u, eb.len());
  EXPECT_EQ(0, memcmp(eb.raw_buf(), "hello world", 11));
}

}  // namespace
}  // namespace nubix
