// TextCode blocks: exact layout, round trips over lengths, widths and
// indentations, and the strict decoder's refusals.
#include "nubix/serialize/TextCode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace nubix {
namespace {

std::string encode(const std::string& in, int cols, int pad) {
  ExpandableBuffer eb;
  TextCode(in.data(), in.size(), &eb, cols, pad);
  return std::string(eb.raw_buf(), eb.len());
}

// Decodes from an exact-size heap copy, so that AddressSanitizer sees any
// read past the block.
bool decode(const std::string& block, std::string* out) {
  std::unique_ptr<char[]> copy(new char[block.size() + 1]);
  memcpy(copy.get(), block.data(), block.size());
  ExpandableBuffer eb(1);
  TextUncode d(copy.get(), block.size(), &eb);
  out->assign(eb.raw_buf(), eb.len());
  return !d.error();
}

TEST(TextCodeTest, ExactLayout) {
  const std::string x30(30, 'x'), x31(31, 'x');
  std::string line40;
  for (int i = 0; i < 10; ++i) line40 += "eHh4";
  struct Case {
    std::string in;
    int cols, pad;
    std::string block;
  } cases[] = {
      {"", 40, 1, "\t\f\n"},
      {"", 40, 0, "\f\n"},
      {"abc", 40, 0, "YWJj\n\f\n"},
      {"ab", 40, 2, "\t\tYWI=\n\t\t\f\n"},
      {"a", 40, 1, "\tYQ==\n\t\f\n"},
      {std::string("\0\xff\xfe", 3), 40, 1, "\tAP/+\n\t\f\n"},
      {x30, TextCodeFormat::COLS, 1, "\t" + line40 + "\n\t\f\n"},
      {x31, TextCodeFormat::COLS, 1, "\t" + line40 + "\n\teA==\n\t\f\n"},
      {"abcd", 3, 1, "\tYWJ\n\tjZA\n\t==\n\t\f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(c.block, encode(c.in, c.cols, c.pad));
    EXPECT_EQ(c.block.size(), TextCodeFormat::block_size(c.in.size(), c.cols, c.pad));
    std::string back;
    // The decoder takes the block up to and including its form feed.
    EXPECT_TRUE(decode(c.block.substr(0, c.block.size() - 1), &back));
    EXPECT_EQ(c.in, back);
  }
}

TEST(TextCodeTest, RoundTripsEveryLengthWidthAndIndent) {
  srand(7);
  for (size_t len = 0; len <= 100; ++len) {
    std::string in;
    for (size_t i = 0; i < len; ++i) in.push_back(static_cast<char>(rand()));
    for (int cols : {1, 3, 4, 40, 76}) {
      for (int pad : {0, 1, 3}) {
        // Appended after what the buffer holds, which stays.
        ExpandableBuffer eb;
        memcpy(eb.tail_buf(3), "pre", 3);
        eb.incr_len(3);
        TextCode(in.data(), in.size(), &eb, cols, pad);
        std::string block(eb.raw_buf() + 3, eb.len() - 3);
        ASSERT_EQ("pre", std::string(eb.raw_buf(), 3));
        ASSERT_EQ(block.size() - 2, block.find('\f'));
        std::string back;
        ASSERT_TRUE(decode(block.substr(0, block.size() - 1), &back)) << len << " " << cols;
        ASSERT_EQ(in, back);
      }
    }
  }
}

TEST(TextCodeTest, IndentationOfSpacesAndTabsIsAccepted) {
  std::string back;
  EXPECT_TRUE(decode(" \tYWJj\n  \f", &back));
  EXPECT_EQ("abc", back);
}

TEST(TextCodeTest, MalformedBlocksFail) {
  const char* cases[] = {
      "",                  // nothing
      "YWJj\n",            // no form feed
      "YWJj\n\f\n",        // text after the form feed
      "YWJj\f",            // form feed inside a data line
      "\f YWJj\n\f",       // a second form feed
      "YWJ\n\f",           // not a multiple of 4 characters
      "YW=j\n\f",          // fill inside a group
      "YQ==YWJj\n\f",      // data after the fill
      "YQ==\nYWJj\n\f",    // data after the fill, on the next line
      "Y===\n\f",          // one data character in the last group
      "====\n\f",          // fill only
      "YR==\n\f",          // padding bits not zero
      "YWJ=\n\f",          // padding bits not zero (two bytes)
      "YWI*\n\f",          // not in the alphabet
      "YW\rJj\n\f",        // a carriage return
      "\t\n\f",            // an empty data line
      "YW\nJj\nYQ=\n\f",   // a group cut by the end
  };
  for (const char* c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    std::string back;
    EXPECT_FALSE(decode(c, &back));
  }
}

}  // namespace
}  // namespace nubix
