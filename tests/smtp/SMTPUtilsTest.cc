// SMTPUtils::extract_address over a table of header values and arguments.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "nubix/smtp/SMTPUtils.h"
#include "nubix/util/Regex.h"

namespace nubix {
namespace {

// One table row: the input text, whether extract_address should find an address, and the address
// expected (nullptr when none is found or only the POSIX result is compared).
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

// The leftmost-longest match of a POSIX matcher run on the whole text.
bool posix_match(const std::string& text, std::string* address) {
  // The pattern compiled as POSIX extended syntax is the reference; a nonzero match result is
  // taken as no match.
  Regex pat(SMTPUtils::ADDRESS_PATTERN, REG_EXTENDED);
  if (pat.match(text.c_str(), 0) != 0) return false;
  const regmatch_t& m = pat.get_match(0);
  // rm_so and rm_eo are offsets into the text, so the address is rm_eo - rm_so bytes from rm_so;
  // c_str() makes the matcher stop at the first NUL byte.
  address->assign(text, static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
  return true;
}

TEST(SMTPUtilsTest, LongRunsStillGiveTheirAddress) {
  std::string repeated;
  // 81 copies of "a.b@" are 324 characters; the leftmost match is local part "a.b" and domain
  // "a.b", ending before the next "@".
  for (int i = 0; i < 81; ++i) repeated += "a.b@";
  const Case cases[] = {
      {"joe@example.com" + std::string(306, '+'), true, "joe@example.com"},
      {repeated, true, "a.b@a.b"},
      {std::string(400, 'x') + "@example.com", true, nullptr},
      {"<" + std::string(5000, 'a') + "@b.c" + std::string(5000, '-') + ">", true, nullptr},
  };
  for (const Case& c : cases) {
    std::string want, got;
    // Every row must match under POSIX, so a failure here is a bad row, not an extract_address
    // fault.
    ASSERT_TRUE(posix_match(c.text, &want));
    if (c.address != nullptr) {
      EXPECT_EQ(c.address, want);
    }
    EXPECT_EQ(c.found, SMTPUtils::extract_address(c.text, &got));
    EXPECT_EQ(want, got);
  }
}

TEST(SMTPUtilsTest, SameAnswerAsThePosixMatcher) {
  // Short texts over the characters that matter, against the matcher the
  // pattern is defined by.
  const char alphabet[] = "ab_.+-@@..  x<>\"";
  // A fixed seed makes every run draw the same 50000 texts, so a failure reproduces.
  std::mt19937 rng(20261216);
  // The alphabet has 16 characters plus its NUL, so picks run 0 to 15; "@", "." and space appear
  // twice and are drawn twice as often.
  std::uniform_int_distribution<size_t> len(0, 24), pick(0, sizeof(alphabet) - 2);
  for (int i = 0; i < 50000; ++i) {
    std::string text(len(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    // On no match both sides must stay "none", so extract_address must not write on failure.
    std::string want = "none", got = "none";
    bool found = posix_match(text, &want);
    ASSERT_EQ(found, SMTPUtils::extract_address(text, &got)) << text;
    ASSERT_EQ(want, got) << text;
  }
}

}  // namespace
}  // namespace nubix
