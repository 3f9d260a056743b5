// The engine against independent SMTP implementations: Python's smtplib and
// swaks as clients of the server side, an aiosmtpd server as the peer of
// the client side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/support/LogWatch.h"
#include "tests/smtp/PeerProcess.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::kLoopback;
using test::MailStore;
using test::PeerProcess;
using test::RecordingFactory;

const std::string kPython = NUBIX_PYTHON3;
const std::string kSwaks = NUBIX_SWAKS;
const std::string kPeers = NUBIX_SMTP_PEERS_DIR;

class PeerClientsTest : public ::testing::Test {
 protected:
  // Binds to port 0 on loopback, so the kernel picks a free port that port() reads back for the
  // child processes; a failed start aborts the test before it runs.
  void SetUp() override {
    SMTPServerParams p;
    p.domain_ = "mx.test";
    p.idle_ms_ = 10000;
    server_.reset(new SMTPServer(&factory_, p));
    ASSERT_EQ(0, server_->start(kLoopback, 0));
  }
  void TearDown() override { server_->stop(); }

  std::string port() const { return std::to_string(server_->port()); }

  // store_ comes before factory_ because factory_ takes its address when built, and members are
  // built in the order they are declared.
  MailStore store_;
  RecordingFactory factory_{&store_};
  std::unique_ptr<SMTPServer> server_;
};

TEST_F(PeerClientsTest, SmtplibSendsToSeveralRecipients) {
  test::ChildResult r =
      test::run_child({kPython, kPeers + "/smtplib_client.py", port(), "several"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("a@x.test", got[0].from_);
  EXPECT_EQ((std::vector<std::string>{"b@y.test", "c@y.test", "d@z.test"}), got[0].to_);
  // The stored body still begins with the dot: the client dot-stuffs that line on the wire and the
  // server takes the extra dot off again.
  EXPECT_EQ("From: a@x.test\r\nTo: b@y.test\r\nSubject: several\r\n\r\n"
            ".starts with a dot\r\nline two\r\n",
            got[0].msg_);
  EXPECT_EQ("e@x.test", got[1].from_);
  EXPECT_EQ("Subject: second\r\n\r\nsecond message\r\n", got[1].msg_);
}

TEST_F(PeerClientsTest, SmtplibPipelines) {
  test::ChildResult r =
      test::run_child({kPython, kPeers + "/smtplib_client.py", port(), "pipeline"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ((std::vector<std::string>{"q@y.test", "r@y.test"}), got[0].to_);
  EXPECT_EQ("Subject: piped\r\n\r\npiped body\r\n", got[0].msg_);
}

TEST_F(PeerClientsTest, SmtplibBadInputGetsNothingThrough) {
  test::ChildResult r =
      test::run_child({kPython, kPeers + "/smtplib_client.py", port(), "badinput"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::vector<std::string>{"real@y.test"}, got[0].to_);
}

// A quoted local part and an address literal are accepted; a double dot in the local part and a
// domain label that starts with a hyphen must be refused with 553, which swaks prints after its
// "<**" marker.
TEST_F(PeerClientsTest, SwaksAddressesByTheGrammar) {
  const struct {
    const char* from;
    const char* to;
    bool taken;
  } cases[] = {
      {"s@x.test", "\"t u\"@y.test", true},
      {"s..t@x.test", "t@y.test", false},
      {"s@x.test", "t@-y.test", false},
      {"s@[192.0.2.1]", "t@y.test", true},
  };
  size_t taken = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from) + " -> " + k.to);
    test::ChildResult r = test::run_child({kSwaks, "--server", "127.0.0.1", "--port", port(),
                                           "--helo", "client.test", "--from", k.from, "--to",
                                           k.to, "--body", "text"});
    // swaks exits with 0 only when the message went through, so the exit code shows whether this
    // case was taken.
    EXPECT_EQ(k.taken, r.exit_code == 0) << r.out << r.err;
    if (!k.taken) {
      EXPECT_NE(std::string::npos, r.out.find("<** 553")) << r.out;
    }
    // The running total is checked after each case, so a refused address that still left a message
    // behind fails at its own case.
    taken += k.taken ? 1 : 0;
    EXPECT_EQ(taken, store_.count());
  }
  EXPECT_EQ("\"t u\"@y.test", store_.taken()[0].to_[0]);
}

TEST_F(PeerClientsTest, SwaksSendsWithAndWithoutPipelining) {
  for (bool pipe : {true, false}) {
    std::vector<std::string> argv = {kSwaks, "--server", "127.0.0.1", "--port", port(),
                                     "--helo", "client.test", "--from", "s@x.test",
                                     "--to", "t@y.test,u@y.test", "--header", "Subject: swaks",
                                     "--body", ".dotted\nsecond line"};
    // The same message goes once with pipelining and once without; the check below the loop
    // expects one stored copy of each.
    if (pipe) argv.push_back("--pipeline");
    test::ChildResult r = test::run_child(argv);
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    if (pipe) {
      EXPECT_NE(std::string::npos, r.out.find("PIPELINING")) << r.out;
    }
  }
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(2u, got.size());
  for (const BasicSMTPMsg& m : got) {
    EXPECT_EQ("s@x.test", m.from_);
    EXPECT_EQ((std::vector<std::string>{"t@y.test", "u@y.test"}), m.to_);
    EXPECT_NE(std::string::npos, m.msg_.find("Subject: swaks\r\n")) << m.msg_;
    // swaks sends the body's "\n" line breaks as CRLF; the line ".dotted" must come through with
    // exactly one dot.
    EXPECT_NE(std::string::npos, m.msg_.find("\r\n.dotted\r\nsecond line\r\n")) << m.msg_;
  }
}

// Turns each pair of hex digits into one byte, e.g. "6162" gives "ab"; a lone trailing digit is
// skipped, and a non-hex pair makes std::stoi throw. "-" gives the empty string.
std::string unhex(const std::string& h) {
  if (h == "-") return std::string();
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One "MSG <from> <to,to> <text>" line of the sink.
struct SinkMsg {
  std::string from;
  std::vector<std::string> to;
  std::string text;
};

// Splits on every single space and keeps empty fields; because the loop runs while pos <= size, a
// trailing space adds an empty last field. For example, "MSG 61 62,63 64" yields from "a", to
// {"b", "c"} and text "d". Any line without exactly four fields, or whose first field is not
// "MSG", is rejected.
bool parse_sink(const std::string& line, SinkMsg* m) {
  std::vector<std::string> f;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (f.size() != 4 || f[0] != "MSG") return false;
  m->from = unhex(f[1]);
  // Recipients are separated by commas and each is hex-decoded on its own; an empty field adds no
  // recipient.
  for (size_t p = 0; p < f[2].size();) {
    size_t c = f[2].find(',', p);
    if (c == std::string::npos) c = f[2].size();
    m->to.push_back(unhex(f[2].substr(p, c - p)));
    p = c + 1;
  }
  m->text = unhex(f[3]);
  return true;
}

class SinkTest : public ::testing::Test {
 protected:
  // The sink's first line must be "port N"; the digits after those five characters are its
  // listening port. Any other first line aborts the test.
  void SetUp() override {
    std::string l = sink_.line();
    ASSERT_EQ(0u, l.find("port ")) << "aiosmtpd did not start: " << l;
    port_ = static_cast<u_int16_t>(std::stoi(l.substr(5)));
  }

  // The sink process starts when the fixture is built, before SetUp reads its first line.
  PeerProcess sink_{{kPython, kPeers + "/smtp_sink.py"}};
  u_int16_t port_ = 0;
};

TEST_F(SinkTest, ClientDeliversToAiosmtpd) {
  BasicSMTPMsg msg;
  msg.from_ = "a@x.test";
  msg.to_ = {"b@y.test", "c@y.test", "d@z.test"};
  // Lines that start with a dot, a line that is only a dot, and UTF-8 bytes test dot-stuffing and
  // 8-bit transfer; the sink's copy must match byte for byte.
  msg.msg_ = "Subject: to aiosmtpd\r\n\r\n.dot\r\n.\r\n\xc3\xa9t\xc3\xa9\r\nend\r\n";
  BasicSMTPSender sender("client.test", &msg);
  SMTPClient client;
  ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, port_));
  // Only true if the sink offered 8BITMIME in its EHLO reply.
  EXPECT_TRUE(client.server_8bitmime());
  SinkMsg got;
  ASSERT_TRUE(parse_sink(sink_.line(), &got));
  EXPECT_EQ(msg.from_, got.from);
  EXPECT_EQ(msg.to_, got.to);
  EXPECT_EQ(msg.msg_, got.text);

  // A bounce: the null reverse-path.
  BasicSMTPMsg bounce("<>", "b@y.test", "bounced\r\n");
  BasicSMTPSender bsender("client.test", &bounce);
  // The same SMTPClient object sends a second message; its result reflects this send only.
  ASSERT_EQ(SMTPClient::SENT, client.send(&bsender, kLoopback, port_));
  SinkMsg b;
  ASSERT_TRUE(parse_sink(sink_.line(), &b));
  EXPECT_EQ("<>", b.from);  // aiosmtpd names the null reverse-path as this engine does
  EXPECT_EQ("bounced\r\n", b.text);
}

TEST_F(SinkTest, RefusedRecipientDoesNotStopTheOthers) {
  BasicSMTPMsg msg("a@x.test", "b@y.test", "text\r\n");
  msg.to_.push_back("nobody@y.test");
  msg.to_.push_back("c@y.test");
  BasicSMTPSender sender("client.test", &msg);
  SMTPClient client;
  // The watch is created before the send so it catches the log line about the 550.
  test::LogWatch w;
  // The send as a whole still counts as SENT because two of the three recipients were accepted;
  // recipients() gives each address's own outcome, in the order they were given.
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, port_));
  EXPECT_TRUE(w.contains("unexpected error 550"));
  const std::vector<SMTPClient::Recipient>& r = client.recipients();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(SMTPClient::SENT, r[0].result_);
  EXPECT_EQ(250, r[0].code_);
  EXPECT_EQ("nobody@y.test", r[1].address_);
  EXPECT_EQ(SMTPClient::PERMFAIL, r[1].result_);
  EXPECT_EQ(550, r[1].code_);
  EXPECT_EQ("No such user here", r[1].text_);
  EXPECT_EQ(SMTPClient::SENT, r[2].result_);
  // The sink took it for the two others.
  SinkMsg got;
  ASSERT_TRUE(parse_sink(sink_.line(), &got));
  EXPECT_EQ((std::vector<std::string>{"b@y.test", "c@y.test"}), got.to);
  EXPECT_EQ("text\r\n", got.text);
}

}  // namespace
}  // namespace nubix
