// SMTPAddress: the one grammar the server judges MAIL / RCPT by and the
// client checks before sending.
#include <gtest/gtest.h>

#include <string>

#include "nubix/smtp/SMTPAddress.h"

namespace nubix {
namespace {

// Each entry pairs an address with the verdict valid_mailbox must give; a failure prints the
// address through PrintToString, so NULs and control bytes in it stay visible in the message.
TEST(SMTPAddressTest, MailboxGrammar) {
  // Both strings sit exactly at a limit: a local part of 64 octets is accepted, and the case that
  // adds one more 'l' (65) must be refused.
  const std::string local64(64, 'l'), label63(63, 'd');
  // Four 63-octet labels joined by three dots give 4*63 + 3 = 255 octets, the longest domain
  // accepted; appending "d" makes 256, which the table expects to fail.
  const std::string domain255 = label63 + "." + label63 + "." + label63 + "." + label63;
  // The last case is built with an explicit length of 15 so that the NUL and "x]" after the
  // literal stay in the string; from a plain literal only the valid-looking part up to the NUL
  // would reach the check.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a@x", true},
      {"first.last+tag@sub.example.com", true},
      {"!#$%&'*+-/=?^_`{|}~@x.test", true},
      {"\"a b\"@x.test", true},
      {"\"a\\\"b\\\\c\"@x.test", true},
      {"\"a@b\"@x.test", true},
      {"\"\"@x.test", true},
      {"a@[192.0.2.1]", true},
      {"a@[IPv6:2001:db8::1]", true},
      {"a@[tag:anything-printable]", true},
      {"a@x-y.test", true},
      {"a@1.2.3.4", true},
      {local64 + "@x.test", true},
      {"a@" + domain255, true},
      // Lengths.
      {local64 + "l@x.test", false},
      {"a@" + domain255 + "d", false},
      // Dot-strings and domains.
      {"", false},
      {"a", false},
      {"@x.test", false},
      {"a@", false},
      {".a@x.test", false},
      {"a.@x.test", false},
      {"a..b@x.test", false},
      {"a b@x.test", false},
      {"a(b)@x.test", false},
      {"a@-x.test", false},
      {"a@x-.test", false},
      {"a@x..test", false},
      {"a@.x.test", false},
      {"a@x.test.", false},
      {"a@x_y.test", false},
      {"a@@x.test", false},
      // Quoted strings.
      {"\"a@x.test", false},
      {"\"a\"b@x.test", false},
      {"\"a\\\"@x.test", false},
      {"\"a\tb\"@x.test", false},
      // Address literals.
      {"a@[192.0.2.256]", false},
      {"a@[192.0.2]", false},
      {"a@[IPv6:2001:db8::g]", false},
      {"a@[IPv6:]", false},
      {"a@[tag:a]b]", false},
      {"a@[]", false},
      {"a@192.0.2.1]", false},
      {std::string("a@[192.0.2.1\0x]", 15), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, SMTPAddress::valid_mailbox(c.text)) << testing::PrintToString(c.text);
  }
}

// Covers octets 0 to 31 and 127 to 255, so 32 + 129 = 161 octets, each tried in a dot-string, a
// quoted string, a domain label and a general address literal.
TEST(SMTPAddressTest, NoControlCharacterAnywhere) {
  // Every octet outside printable ASCII, in the local part, in a quoted
  // local part and in the domain.
  for (int o = 0; o < 256; ++o) {
    if (o >= 32 && o <= 126) continue;
    const std::string c(1, static_cast<char>(o));
    // The "[tag:...]" form checks that the free text of a general address literal is held to
    // printable ASCII too.
    for (const std::string& addr : {"a" + c + "b@x.test", "\"a" + c + "b\"@x.test",
                                    "a@x" + c + ".test", "a@[tag:" + c + "]"}) {
      EXPECT_FALSE(SMTPAddress::valid_mailbox(addr)) << testing::PrintToString(addr);
    }
  }
}

// The empty path and "<>" are both the null reverse path, and a bare "PostMaster" in any case is
// accepted only as a forward path; the explicit length of 12 keeps the NUL and "x" after
// "postmaster".
TEST(SMTPAddressTest, PathsAndDomains) {
  EXPECT_TRUE(SMTPAddress::valid_reverse_path(""));
  EXPECT_TRUE(SMTPAddress::valid_reverse_path("<>"));
  EXPECT_FALSE(SMTPAddress::valid_reverse_path("postmaster"));
  EXPECT_TRUE(SMTPAddress::valid_forward_path("PostMaster"));
  EXPECT_FALSE(SMTPAddress::valid_forward_path(""));
  EXPECT_FALSE(SMTPAddress::valid_forward_path(std::string("postmaster\0x", 12)));
  EXPECT_TRUE(SMTPAddress::valid_domain("client.test"));
  EXPECT_TRUE(SMTPAddress::valid_domain("[127.0.0.1]"));
  // A CR LF inside the HELO domain must be refused, or the text after it would go out as a command
  // of its own.
  EXPECT_FALSE(SMTPAddress::valid_domain("client.test\r\nMAIL FROM:<x@y>"));
  EXPECT_FALSE(SMTPAddress::valid_domain(""));
}

}  // namespace
}  // namespace nubix
