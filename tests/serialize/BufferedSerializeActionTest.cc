// Slices of a BufferedSerializeAction in fixed and growable mode, and the
// single warning of a full fixed array.
#include "nubix/serialize/BufferedSerializeAction.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// Exposes the protected slice interface; the field forms are not used.
class Slicer : public BufferedSerializeAction {
 public:
  Slicer(u_char* buf, size_t len) : BufferedSerializeAction(MARSHAL, CONTEXT_LOCAL, buf, len, 0) {}
  explicit Slicer(ExpandableBuffer* eb) : BufferedSerializeAction(MARSHAL, CONTEXT_LOCAL, eb, 0) {}
  using BufferedSerializeAction::buf;
  using BufferedSerializeAction::length;
  using BufferedSerializeAction::next_slice;
  using BufferedSerializeAction::offset;
  void process(const char*, u_int64_t*) override {}
  void process(const char*, u_int32_t*) override {}
  void process(const char*, u_int16_t*) override {}
  void process(const char*, u_int8_t*) override {}
  void process(const char*, bool*) override {}
  void process(const char*, u_char*, u_int32_t) override {}
  void process(const char*, BufferCarrier<unsigned char>*) override {}
  void process(const char*, BufferCarrier<unsigned char>*, u_char) override {}
  void process(const char*, std::string*) override {}
  using BufferedSerializeAction::process;
};

size_t count_warnings() {
  // The warning goes under the action's own path, at the warning level.
  return static_cast<size_t>(test::LogWatch::count_all(
      "] /zeb/serialize/BufferedSerializeAction warn: serialization buffer not large enough\n"));
}

TEST(BufferedSerializeActionTest, FixedArrayFillsExactlyThenFailsOnceWithOneWarning) {
  u_char arr[8];
  Slicer s(arr, sizeof(arr));
  EXPECT_EQ(arr, s.buf());
  EXPECT_EQ(8u, s.length());
  EXPECT_EQ(arr, s.next_slice(4));
  EXPECT_EQ(arr + 4, s.next_slice(4));  // ends exactly at the end: fine
  EXPECT_EQ(arr + 8, s.next_slice(0));
  EXPECT_FALSE(s.error());
  const size_t before = count_warnings();
  EXPECT_EQ(nullptr, s.next_slice(1));
  EXPECT_TRUE(s.error());
  EXPECT_EQ(before + 1, count_warnings());
  // Later slices fail silently, even ones that would fit.
  EXPECT_EQ(nullptr, s.next_slice(1));
  EXPECT_EQ(nullptr, s.next_slice(0));
  EXPECT_EQ(before + 1, count_warnings());
  EXPECT_EQ(8u, s.offset());
}

TEST(BufferedSerializeActionTest, OversizedFirstSliceLeavesOffsetAtZero) {
  u_char arr[8];
  Slicer s(arr, sizeof(arr));
  EXPECT_EQ(nullptr, s.next_slice(9));
  EXPECT_TRUE(s.error());
  EXPECT_EQ(0u, s.offset());
  // A size that would wrap the offset arithmetic fails the same way.
  Slicer t(arr, sizeof(arr));
  t.next_slice(4);
  EXPECT_EQ(nullptr, t.next_slice(~static_cast<size_t>(0) - 2));
  EXPECT_EQ(4u, t.offset());
}

TEST(BufferedSerializeActionTest, GrowableModeDiscardsOldDataAndNeverFails) {
  ExpandableBuffer eb(16);
  memcpy(eb.tail_buf(5), "stale", 5);
  eb.incr_len(5);
  Slicer s(&eb);
  EXPECT_EQ(0u, eb.len());
  EXPECT_EQ(16u, eb.buf_len());  // storage kept
  EXPECT_EQ(0u, s.offset());
  size_t total = 0;
  for (size_t n : {3, 0, 100, 1, 5000}) {
    u_char* p = s.next_slice(n);
    ASSERT_NE(nullptr, p);
    memset(p, 0xab, n);
    total += n;
    EXPECT_EQ(total, s.offset());
  }
  EXPECT_FALSE(s.error());
  EXPECT_EQ(total, eb.len());
  EXPECT_GE(s.length(), total);
  EXPECT_EQ(reinterpret_cast<u_char*>(eb.raw_buf()), s.buf());
}

TEST(BufferedSerializeActionTest, GrowableModeWithoutStorageHasNullStart) {
  ExpandableBuffer eb;
  Slicer s(&eb);
  EXPECT_EQ(nullptr, s.buf());
  EXPECT_EQ(0u, s.length());
  EXPECT_EQ(nullptr, s.next_slice(0));  // no position yet
  EXPECT_FALSE(s.error());
  EXPECT_NE(nullptr, s.next_slice(1));
}

}  // namespace
}  // namespace nubix
