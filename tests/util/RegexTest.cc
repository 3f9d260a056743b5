// Regex: compile once, match, sub-match offsets, error codes and texts.
#include <gtest/gtest.h>

#include <string>

#include "nubix/util/Regex.h"

namespace nubix {
namespace {

TEST(RegexTest, MatchReportsSubMatchOffsets) {
  Regex re("([a-z]+)=([0-9]+)?(;)?", REG_EXTENDED);
  ASSERT_TRUE(re.valid());
  const char* text = "xx key=42 yy";
  ASSERT_EQ(0, re.match(text, 0));
  EXPECT_EQ(3u, re.num_matches());  // the trailing group did not take part
  // Offsets are byte positions in the whole text: "key=42" runs from 3 up to, but not including,
  // 9.
  EXPECT_EQ(3, re.get_match(0).rm_so);
  EXPECT_EQ(9, re.get_match(0).rm_eo);
  EXPECT_EQ("key", re.match_str(text, 1));
  EXPECT_EQ("42", re.match_str(text, 2));

  const char* text2 = "k=";
  // Here the digits group is also absent, so the count drops to 2: the whole match and the key.
  ASSERT_EQ(0, re.match(text2, 0));
  EXPECT_EQ(2u, re.num_matches());
  EXPECT_EQ("k=", re.match_str(text2, 0));
}

TEST(RegexTest, NoMatchGivesTheCodeAndItsText) {
  Regex re("^abc$", REG_EXTENDED);
  EXPECT_EQ(REG_NOMATCH, re.match("abcd", 0));
  // A failed match leaves no slots recorded.
  EXPECT_EQ(0u, re.num_matches());
  EXPECT_FALSE(re.regerror_str(REG_NOMATCH).empty());
  EXPECT_EQ(0, re.match("abc", 0));
  // Execution flags reach the matcher.
  EXPECT_EQ(REG_NOMATCH, re.match("abc", REG_NOTBOL));
}

TEST(RegexTest, CompileFlagsAndInvalidPatterns) {
  Regex icase("^hello", REG_EXTENDED | REG_ICASE);
  EXPECT_EQ(0, icase.match("HeLLo world", 0));

  Regex bad("(unclosed", REG_EXTENDED);
  EXPECT_FALSE(bad.valid());
  EXPECT_NE(0, bad.error());
  // A pattern that failed to compile returns its compile error from every match.
  EXPECT_EQ(bad.error(), bad.match("anything", 0));
  EXPECT_FALSE(bad.regerror_str(bad.error()).empty());
}

TEST(RegexDeathTest, SlotOutOfRangeIsACallerError) {
  Regex re("a", REG_EXTENDED);
  ASSERT_EQ(0, re.match("a", 0));
  // With only the whole match recorded, slot 1 is past the end; the message names both the slot
  // and the count.
  EXPECT_DEATH(re.get_match(1), "match slot 1 of 1");
}

}  // namespace
}  // namespace nubix
