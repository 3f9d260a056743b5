// SMTPUtils::extract_address over a table of header values and arguments.
#include <gtest/gtest.h>

#include <string>

#include "nubix/smtp/SMTPUtils.h"

namespace nubix {
namespace {

struct Case {
  std::string text;
  bool found;
  const char* address;
};

TEST(SMTPUtilsTest, ExtractAddressTable) {
  const Case cases[] = {
      {"John Doe <john@example.com>", true, "john@example.com"},
      {"<a_b@x.y>", true, "a_b@x.y"},
      {"plain@example.com", true, "plain@example.com"},
      {"first.last@example.com", true, "first.last@example.com"},
      {"user@my-host.example.com", true, "user@my-host.example.com"},
      {"user+tag@sub.example.co.uk", true, "user+tag@sub.example.co.uk"},
      {"-odd-@example.com", true, "-odd-@example.com"},
      {"\"Doe, John\" <john@example.com>", true, "john@example.com"},
      {"(comment) user@example.com (another)", true, "user@example.com"},
      {"user@example.com.", true, "user@example.com"},
      {"a@b.c and d@e.f", true, "a@b.c"},
      {"x@y.z\r\nRCPT TO:<evil@e.f>", true, "x@y.z"},
      {"list: a@b.c,d@e.f", true, "a@b.c"},
      // A quoted local part is outside the pattern; so is a bare host.
      {"\"quoted name\"@example.com", false, nullptr},
      {"user@localhost", false, nullptr},
      {"no address here", false, nullptr},
      {"", false, nullptr},
      {"@@@...@@@", false, nullptr},
      {"a@b..c", false, nullptr},
      {"<>", false, nullptr},
      {std::string("\0a@b.c", 6), false, nullptr},
      {std::string("a@b.c\0", 6), true, "a@b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string addr = "untouched";
    EXPECT_EQ(c.found, SMTPUtils::extract_address(c.text, &addr));
    EXPECT_EQ(c.found ? c.address : "untouched", addr);
  }
}

TEST(SMTPUtilsTest, LongHostileTextsAreCheap) {
  // Each of these took seconds to minutes when matched in one piece.
  const std::string texts[] = {
      std::string(200000, 'a'),
      [] { std::string s; for (int i = 0; i < 100000; ++i) s += "a."; return s + "@"; }(),
      [] { std::string s; for (int i = 0; i < 100000; ++i) s += "a@"; return s; }(),
      [] { std::string s; for (int i = 0; i < 20000; ++i) s += "a.b@c "; return s; }(),
  };
  for (const std::string& t : texts) {
    std::string addr;
    EXPECT_FALSE(SMTPUtils::extract_address(t, &addr));
  }
  // An address after a long text is still found.
  std::string addr;
  EXPECT_TRUE(SMTPUtils::extract_address(std::string(200000, 'a') + " <u@v.w>", &addr));
  EXPECT_EQ("u@v.w", addr);
}

}  // namespace
}  // namespace nubix
