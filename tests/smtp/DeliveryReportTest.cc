// DeliveryReport: the RFC 3464 report's structure, its status codes, and
// what hostile replies and headers can do to it.
#include "nubix/smtp/DeliveryReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nubix {
namespace {

// A report for one failed recipient; the original message includes a body line that the report
// must leave out.
DeliveryReport sample() {
  DeliveryReport r;
  r.reporting_mta_ = "mx.example.org";
  r.postmaster_ = "MAILER-DAEMON@mx.example.org";
  r.to_ = "alice@example.net";
  r.message_id_ = "17.1@mx.example.org";
  r.original_id_ = "17";
  // Times are seconds since the epoch; date_ is what the Date header is built from.
  r.arrival_ = 1700000000;
  r.date_ = 1700000600;
  r.original_ = "From: alice@example.net\r\nSubject: hello\r\n\r\nsecret body\r\n";
  DeliveryReport::Recipient a;
  a.address_ = "bob@example.com";
  a.code_ = 550;
  a.reply_ = "5.1.1 User unknown";
  r.rcpts_.push_back(a);
  return r;
}

// The parts of a multipart/report, split at its boundary.
std::vector<std::string> parts(const std::string& text, std::string* boundary) {
  size_t b = text.find("boundary=\"");
  EXPECT_NE(std::string::npos, b);
  // 10 is the length of boundary=" up to and including the opening quote.
  size_t e = text.find('"', b + 10);
  *boundary = text.substr(b + 10, e - b - 10);
  std::vector<std::string> out;
  const std::string sep = "\r\n--" + *boundary;
  size_t at = text.find(sep);
  while (at != std::string::npos) {
    size_t next = text.find(sep, at + sep.size());
    // The separator that has no later one is the closing delimiter, checked below.
    if (next == std::string::npos) break;
    out.push_back(text.substr(at + sep.size(), next - at - sep.size()));
    at = next;
  }
  // The closing delimiter is the separator followed by "--\r\n", 4 characters longer.
  EXPECT_EQ(0u, text.compare(at, sep.size() + 4, sep + "--\r\n")) << "no closing boundary";
  return out;
}

TEST(DeliveryReportTest, HasTheThreePartsOfADeliveryStatusReport) {
  std::string text = sample().text();
  std::string boundary;
  std::vector<std::string> p = parts(text, &boundary);
  ASSERT_EQ(3u, p.size()) << text;
  EXPECT_NE(std::string::npos, text.find("Content-Type: multipart/report; "
                                         "report-type=delivery-status;\r\n"));
  EXPECT_EQ(0u, text.find("From: Mail Delivery System <MAILER-DAEMON@mx.example.org>\r\n"
                          "To: <alice@example.net>\r\n"));
  EXPECT_NE(std::string::npos, text.find("Auto-Submitted: auto-replied\r\n"));
  EXPECT_NE(std::string::npos, text.find("Date: Tue, 14 Nov 2023 22:23:20 +0000\r\n"));
  EXPECT_NE(std::string::npos, p[0].find("Content-Type: text/plain; charset=us-ascii"));
  EXPECT_NE(std::string::npos, p[0].find("<bob@example.com>: 550 5.1.1 User unknown"));
  EXPECT_NE(std::string::npos,
            p[1].find("Content-Type: message/delivery-status\r\n\r\n"
                      "Reporting-MTA: dns; mx.example.org\r\n"));
  EXPECT_NE(std::string::npos,
            p[1].find("\r\n\r\nFinal-Recipient: rfc822; bob@example.com\r\nAction: failed\r\n"
                      "Status: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 User unknown\r\n"));
  EXPECT_NE(std::string::npos, p[2].find("Content-Type: text/rfc822-headers\r\n\r\n"
                                         "From: alice@example.net\r\nSubject: hello\r\n"));
  // Only the original's headers are included, not the text after its blank line.
  EXPECT_EQ(std::string::npos, text.find("secret body"));
  // Every line ends in CRLF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST(DeliveryReportTest, StatusCodes) {
  struct {
    int code;
    const char* reply;
    const char* status;
  } cases[] = {
      {550, "5.1.1 User unknown", "5.1.1"},
      {550, "User unknown", "5.0.0"},
      {451, "4.3.0 try later", "4.3.0"},
      {452, "Mailbox full", "4.0.0"},
      {554, "4.1.1 class does not match the code", "5.0.0"},
      {550, "5.1 not a status", "5.0.0"},
      {550, "5.1.1234 too long a part", "5.0.0"},
      {0, "4.4.7 delivery time expired", "4.4.7"},
      {0, "", "5.0.0"},
  };
  // A d.d.d status at the start of the reply is used when its class matches the code's first digit
  // (or there is no code); otherwise the code's class plus ".0.0" is used, e.g. 554 with "4.1.1"
  // gives 5.0.0, and an empty reply with no code gives 5.0.0.
  for (auto& c : cases) {
    EXPECT_EQ(c.status, DeliveryReport::status_of(c.code, c.reply)) << c.code << " " << c.reply;
  }
}

TEST(DeliveryReportTest, HostileRepliesAndHeadersCannotAddLinesOrParts) {
  DeliveryReport r = sample();
  std::string boundary;
  parts(r.text(), &boundary);
  // The reply holds CRLFs, a blank line and a copy of the real boundary, which could end a part if
  // written unchanged.
  r.rcpts_[0].reply_ = "5.1.1 no\r\nX-Injected: yes\r\n\r\n--" + boundary + "\r\nbad";
  r.rcpts_[0].address_ = "bob@example.com\r\nAction: delivered";
  // A bare CR and a closing boundary inside the original's headers must neither start a line nor
  // end the report.
  r.original_ = "Subject: a\rX-Bare-CR: yes\r\n--" + boundary + "--\r\nX-After: still header\r\n\r\n";
  std::string text = r.text();
  std::vector<std::string> p = parts(text, &boundary);
  // Still three parts, and no injected text starts a line of its own.
  EXPECT_EQ(3u, p.size()) << text;
  EXPECT_EQ(std::string::npos, text.find("\r\nX-Injected"));
  EXPECT_EQ(std::string::npos, text.find("\r\nAction: delivered"));
  EXPECT_EQ(std::string::npos, text.find("\rX-Bare-CR"));
  // The original header after the fake boundary is still written as a line of its own.
  EXPECT_NE(std::string::npos, text.find("\r\nX-After: still header\r\n"));
}

// A delayed recipient changes the subject, gives Action: delayed, and takes its status from the
// reply.
TEST(DeliveryReportTest, DelayedRecipientsMakeAWarning) {
  DeliveryReport r = sample();
  r.rcpts_[0].delayed_ = true;
  r.rcpts_[0].code_ = 451;
  r.rcpts_[0].reply_ = "4.2.0 busy";
  std::string text = r.text();
  EXPECT_NE(std::string::npos, text.find("Subject: Delayed Mail (still being retried)\r\n"));
  EXPECT_NE(std::string::npos, text.find("Action: delayed\r\nStatus: 4.2.0\r\n"));
}

}  // namespace
}  // namespace nubix
