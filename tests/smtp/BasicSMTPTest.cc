// BasicSMTPHandler and BasicSMTPSender called as the engine calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/smtp/BasicSMTP.h"
#include "tests/support/LogWatch.h"

namespace nubix {
namespace {

// Records every message handed over at the end of DATA and returns a chosen value, so the tests
// can see both the delivery and the reply mapping.
class KeepingHandler : public BasicSMTPHandler {
 public:
  int message_recvd(const BasicSMTPMsg& msg) override {
    got.push_back(msg);
    return answer;
  }
  std::vector<BasicSMTPMsg> got;
  int answer = 0;
};

TEST(BasicSMTPHandlerTest, CollectsOneTransaction) {
  KeepingHandler h;
  EXPECT_EQ(250, h.smtp_HELO("client.test"));
  EXPECT_EQ(250, h.smtp_MAIL("a"));
  EXPECT_EQ(250, h.smtp_RCPT("b"));
  EXPECT_EQ(250, h.smtp_RCPT("c"));
  EXPECT_EQ(0, h.smtp_DATA_begin());
  EXPECT_EQ(0, h.smtp_DATA_line("x"));
  // An empty data line still adds a line end.
  EXPECT_EQ(0, h.smtp_DATA_line(""));
  EXPECT_EQ(0, h.smtp_DATA_line("y"));
  EXPECT_EQ(250, h.smtp_DATA_end());
  ASSERT_EQ(1u, h.got.size());
  EXPECT_EQ("a", h.got[0].from_);
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), h.got[0].to_);
  // Each data line gets CRLF appended, so the three lines "x", "" and "y" join into
  // "x\r\n\r\ny\r\n".
  EXPECT_EQ("x\r\n\r\ny\r\n", h.got[0].msg_);
  // After DATA ends, the current message is reset to empty and no longer valid.
  EXPECT_FALSE(h.cur_msg().valid());
  EXPECT_TRUE(h.cur_msg().from_.empty() && h.cur_msg().to_.empty() && h.cur_msg().msg_.empty());
  EXPECT_EQ(221, h.smtp_QUIT());
}

TEST(BasicSMTPHandlerTest, RsetDiscardsTheOpenTransaction) {
  KeepingHandler h;
  h.smtp_MAIL("a");
  h.smtp_RCPT("b");
  // RSET drops sender a and recipient b, so only the second transaction is delivered.
  EXPECT_EQ(250, h.smtp_RSET());
  h.smtp_MAIL("d");
  h.smtp_RCPT("e");
  h.smtp_DATA_begin();
  h.smtp_DATA_line("t");
  EXPECT_EQ(250, h.smtp_DATA_end());
  ASSERT_EQ(1u, h.got.size());
  EXPECT_EQ("d", h.got[0].from_);
  EXPECT_EQ(std::vector<std::string>{"e"}, h.got[0].to_);
}

TEST(BasicSMTPHandlerTest, EmptyArgumentsAreRefusedAndChangeNothing) {
  KeepingHandler h;
  EXPECT_EQ(250, h.smtp_MAIL("a"));
  // An empty argument gets 501 and changes nothing: the sender stays a and no recipient is added.
  EXPECT_EQ(501, h.smtp_MAIL(""));
  EXPECT_EQ(501, h.smtp_RCPT(""));
  EXPECT_EQ("a", h.cur_msg().from_);
  EXPECT_TRUE(h.cur_msg().to_.empty());
  // A later MAIL replaces the sender.
  EXPECT_EQ(250, h.smtp_MAIL("<>"));
  EXPECT_EQ("<>", h.cur_msg().from_);
}

// A missing sender, recipient or text gets 554, message_recvd is not called, and the current
// message is cleared.
TEST(BasicSMTPHandlerTest, IncompleteTransactionIsRefusedNotAcknowledged) {
  struct Step {
    const char* from;
    const char* to;
    const char* line;
  };
  const Step steps[] = {
      {nullptr, "b", "x"},  // no sender
      {"a", nullptr, "x"},  // no recipient
      {"a", "b", nullptr},  // no text
  };
  for (const Step& s : steps) {
    KeepingHandler h;
    if (s.from) h.smtp_MAIL(s.from);
    if (s.to) h.smtp_RCPT(s.to);
    h.smtp_DATA_begin();
    if (s.line) h.smtp_DATA_line(s.line);
    EXPECT_EQ(554, h.smtp_DATA_end());
    EXPECT_TRUE(h.got.empty());
    EXPECT_FALSE(h.cur_msg().valid());
    EXPECT_TRUE(h.cur_msg().msg_.empty());
  }
}

TEST(BasicSMTPHandlerTest, MessageRecvdChoosesTheReply) {
  const struct {
    int answer;
    int reply;
  } cases[] = {{0, 250}, {451, 451}, {452, 452}, {554, 554}, {-1, 451}, {250, 250}, {42, 451}};
  // 0 gives 250; 250, 451, 452 and 554 pass through; any other value, such as -1 or 42, becomes
  // 451.
  for (const auto& c : cases) {
    KeepingHandler h;
    h.answer = c.answer;
    h.smtp_MAIL("a");
    h.smtp_RCPT("b");
    h.smtp_DATA_begin();
    h.smtp_DATA_line("x");
    EXPECT_EQ(c.reply, h.smtp_DATA_end()) << "message_recvd gave " << c.answer;
    EXPECT_EQ(1u, h.got.size());
    EXPECT_TRUE(h.cur_msg().msg_.empty());  // cleared either way
  }
}

TEST(BasicSMTPHandlerDeathTest, SecondDataBeginWhileTextIsPending) {
  KeepingHandler h;
  h.smtp_MAIL("a");
  h.smtp_DATA_begin();
  h.smtp_DATA_line("x");
  // Text left by an unfinished DATA trips the assertion on the next DATA_begin; the regex escapes
  // the parentheses of the assertion text.
  EXPECT_DEATH(h.smtp_DATA_begin(), "ASSERTION FAILED \\(cur_msg_.msg_.size\\(\\) == 0\\)");
}

// Makes the sender's protected getters and smtp_error public, so the tests can call them as the
// engine would.
class SenderProbe : public BasicSMTPSender {
 public:
  using BasicSMTPSender::BasicSMTPSender;
  using BasicSMTPSender::get_DATA;
  using BasicSMTPSender::get_HELO_domain;
  using BasicSMTPSender::get_MAIL_from;
  using BasicSMTPSender::get_RCPT_list;
  using BasicSMTPSender::smtp_error;
  using SMTPSender::get_RECEIVED;
};

TEST(BasicSMTPSenderTest, AnswersFromTheMessage) {
  BasicSMTPMsg msg("a@x.test", "b@y.test", "text\r\n");
  msg.to_.push_back("c@y.test");
  SenderProbe s("me.test", &msg);
  std::string v;
  s.get_HELO_domain(&v);
  EXPECT_EQ("me.test", v);
  s.get_MAIL_from(&v);
  EXPECT_EQ("a@x.test", v);
  std::vector<std::string> to = {"z"};
  s.get_RCPT_list(&to);
  // The message's recipients are put before what the vector already held.
  EXPECT_EQ((std::vector<std::string>{"b@y.test", "c@y.test", "z"}), to);
  std::string received = "kept";
  s.get_RECEIVED(&received);
  // get_RECEIVED leaves the string as it was.
  EXPECT_EQ("kept", received);
  const std::string* data = nullptr;
  s.get_DATA(&data);
  // get_DATA gives a pointer to the message's own text, not to a copy.
  EXPECT_EQ(&msg.msg_, data);
}

TEST(BasicSMTPSenderTest, ErrorIsLoggedAndFails) {
  BasicSMTPMsg msg;
  SenderProbe s("me.test", &msg);
  test::LogWatch w;
  // smtp_error logs the code under /nubix/smtp-sender and returns -1.
  EXPECT_EQ(-1, s.smtp_error(451));
  std::string log = w.since();
  EXPECT_NE(std::string::npos, log.find("/nubix/smtp-sender")) << log;
  EXPECT_NE(std::string::npos, log.find("unexpected error 451")) << log;
}

}  // namespace
}  // namespace nubix
