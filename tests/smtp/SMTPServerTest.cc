// The server side driven over real sockets on 127.0.0.1 with raw protocol
// lines: the conversation rules, the bad-input table, the limits, and the
// engine's client side against it.
#include <gtest/gtest.h>

#include <chrono>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPReply.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/smtp/SMTPTestSupport.h"

namespace nubix {
namespace {

using test::kLoopback;
using test::MailStore;
using test::RawClient;
using test::RecordingFactory;
using test::wait_for;

const size_t kMaxMessage = 4096;
const size_t kMaxLine = 200;
const size_t kMaxRcpts = 3;

SMTPServerParams small_params() {
  SMTPServerParams p;
  p.domain_ = "mx.test";
  p.max_line_ = kMaxLine;
  p.max_message_ = kMaxMessage;
  p.max_recipients_ = kMaxRcpts;
  p.idle_ms_ = 10000;
  p.session_ms_ = 60000;
  p.max_connections_ = 8;
  return p;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(const SMTPServerParams& p = small_params()) {
    server_.reset(new SMTPServer(&factory_, p));
    ASSERT_EQ(0, server_->start(kLoopback, 0));
    ASSERT_NE(0, server_->port());
  }
  void SetUp() override { start(); }
  void TearDown() override {
    if (server_) server_->stop();
    EXPECT_EQ(0, store_.handlers.load());
  }

  // A connection past the greeting and EHLO.
  std::unique_ptr<RawClient> greeted() {
    std::unique_ptr<RawClient> c(new RawClient(server_->port()));
    EXPECT_EQ(220, c->code());
    c->send("EHLO client.test\r\n");
    EXPECT_EQ(250, c->code());
    return c;
  }

  MailStore store_;
  RecordingFactory factory_{&store_};
  std::unique_ptr<SMTPServer> server_;
};

TEST_F(ServerTest, GreetingAndEhloAdvertiseTheExtensions) {
  RawClient c(server_->port());
  std::string greeting = c.reply();
  EXPECT_EQ("220 mx.test ESMTP Service ready\r\n", greeting);
  c.send("EHLO client.test\r\n");
  EXPECT_EQ("250-mx.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 4096\r\n", c.reply());
  c.send("HELO client.test\r\n");
  EXPECT_EQ("250 mx.test\r\n", c.reply());
  c.send("QUIT\r\n");
  EXPECT_EQ("221 mx.test Service closing transmission channel\r\n", c.reply());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, MessageIsUnstuffedAndHandedOverOnce) {
  auto c = greeted();
  c->send("MAIL FROM:<a@x.test>\r\n");
  EXPECT_EQ(250, c->code());
  c->send("RCPT TO:<b@y.test>\r\n");
  EXPECT_EQ(250, c->code());
  c->send("RCPT TO: <c@y.test>\r\n");
  EXPECT_EQ(250, c->code());
  c->send("DATA\r\n");
  EXPECT_EQ(354, c->code());
  c->send("Subject: t\r\n\r\n..leading dot\r\n.\r\n");
  EXPECT_EQ(250, c->code());
  ASSERT_EQ(1u, store_.count());
  BasicSMTPMsg m = store_.taken()[0];
  EXPECT_EQ("a@x.test", m.from_);
  EXPECT_EQ((std::vector<std::string>{"b@y.test", "c@y.test"}), m.to_);
  EXPECT_EQ("Subject: t\r\n\r\n.leading dot\r\n", m.msg_);
  // The transaction is over: DATA again needs a new MAIL.
  c->send("DATA\r\n");
  EXPECT_EQ(503, c->code());
}

TEST_F(ServerTest, NullReversePathIsAccepted) {
  auto c = greeted();
  c->send("MAIL FROM:<>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
  c->send("bounce\r\n.\r\n");
  EXPECT_EQ(250, c->code());
  ASSERT_EQ(1u, store_.count());
  EXPECT_EQ("<>", store_.taken()[0].from_);
}

TEST_F(ServerTest, PipelinedCommandsGetTheirRepliesInOrder) {
  auto c = greeted();
  // Everything up to DATA in one write; the replies may come in one batch.
  c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nRCPT TO:<>\r\nRCPT TO:<c@y.test>\r\n"
          "DATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 501, 250, 354}), c->codes(5));
  c->send("x\r\n.\r\nNOOP\r\n");
  EXPECT_EQ((std::vector<int>{250, 250}), c->codes(2));
  ASSERT_EQ(1u, store_.count());
  EXPECT_EQ(2u, store_.taken()[0].to_.size());
}

// One connection per case: lines sent one at a time, each with the code it
// must get. The connection must survive every case.
struct Step {
  const char* send;
  int code;
};

struct ConversationCase {
  const char* name;
  bool greet;
  std::vector<Step> steps;
};

std::string long_line(size_t n) { return std::string(n, 'x'); }

TEST_F(ServerTest, BadInputTable) {
  static const std::string too_long = "NOOP " + long_line(kMaxLine) + "\r\n";
  static const std::string nul_cmd = std::string("NOOP a\0b\r\n", 10);
  static const std::string nul_body = std::string("a\0b\r\n.\r\n", 8);
  static const std::string over_size = long_line(kMaxMessage) + "\r\n.\r\n";
  const std::vector<ConversationCase> cases = {
      {"mail before helo", false, {{"MAIL FROM:<a@x.test>\r\n", 503}}},
      {"rcpt before mail", true, {{"RCPT TO:<b@y.test>\r\n", 503}}},
      {"data before mail", true, {{"DATA\r\n", 503}}},
      {"data without accepted rcpt", true,
       {{"MAIL FROM:<a@x.test>\r\n", 250}, {"RCPT TO:<>\r\n", 501}, {"DATA\r\n", 503}}},
      {"nested mail", true, {{"MAIL FROM:<a@x.test>\r\n", 250}, {"MAIL FROM:<b@x.test>\r\n", 503}}},
      {"mail syntax", true,
       {{"MAIL a@x.test\r\n", 501}, {"MAIL FROM:<a@x.test\r\n", 501}, {"MAIL FROM:\r\n", 501}}},
      {"helo without domain", false, {{"HELO\r\n", 501}, {"EHLO \r\n", 501}}},
      {"unknown and unimplemented", false,
       {{"FOO bar\r\n", 500}, {"EXPN list\r\n", 502}, {"STARTTLS\r\n", 502}}},
      {"vrfy noop help", false, {{"VRFY someone\r\n", 252}, {"NOOP\r\n", 250}, {"HELP\r\n", 214}}},
      {"line too long, then on", false, {{too_long.c_str(), 500}, {"NOOP\r\n", 250}}},
      {"bare LF command", false, {{"NOOP\n", 500}, {"NOOP\r\n", 250}}},
      {"lowercase commands", false, {{"helo client.test\r\n", 250}, {"noop\r\n", 250}}},
      {"declared size over the limit", true, {{"MAIL FROM:<a@x.test> SIZE=999999\r\n", 552}}},
      {"size and body parameters", true,
       {{"MAIL FROM:<a@x.test> SIZE=100 BODY=8BITMIME\r\n", 250}, {"RSET\r\n", 250},
        {"MAIL FROM:<a@x.test> SIZE=1x\r\n", 501}, {"MAIL FROM:<a@x.test> BODY=9BIT\r\n", 501}}},
      {"unknown parameters", true,
       {{"MAIL FROM:<a@x.test> SMTPUTF8\r\n", 555}, {"MAIL FROM:<a@x.test>\r\n", 250},
        {"RCPT TO:<b@y.test> NOTIFY=NEVER\r\n", 555}}},
      {"too many recipients", true,
       {{"MAIL FROM:<a@x.test>\r\n", 250}, {"RCPT TO:<1@y.test>\r\n", 250},
        {"RCPT TO:<2@y.test>\r\n", 250}, {"RCPT TO:<3@y.test>\r\n", 250},
        {"RCPT TO:<4@y.test>\r\n", 452}}},
      {"body over the size limit", true,
       {{"MAIL FROM:<a@x.test>\r\n", 250}, {"RCPT TO:<b@y.test>\r\n", 250}, {"DATA\r\n", 354},
        {over_size.c_str(), 552}, {"NOOP\r\n", 250}}},
      {"bare LF cannot end the data", true,
       {{"MAIL FROM:<a@x.test>\r\n", 250}, {"RCPT TO:<b@y.test>\r\n", 250}, {"DATA\r\n", 354},
        {"a\r\n.\nMAIL FROM:<evil@x.test>\r\n.\r\n", 554}, {"NOOP\r\n", 250}}},
      {"rset ends the transaction", true,
       {{"MAIL FROM:<a@x.test>\r\n", 250}, {"RCPT TO:<b@y.test>\r\n", 250}, {"RSET\r\n", 250},
        {"DATA\r\n", 503}}},
  };
  for (const ConversationCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<RawClient> c;
    if (k.greet) {
      c = greeted();
    } else {
      c.reset(new RawClient(server_->port()));
      EXPECT_EQ(220, c->code());
    }
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.send);
      ASSERT_TRUE(c->send(s.send));
      EXPECT_EQ(s.code, c->code());
    }
    c->send("NOOP\r\n");
    EXPECT_EQ(250, c->code()) << "connection did not survive";
  }
  // The NUL cases need their exact lengths.
  auto c = greeted();
  c->send(nul_cmd);
  EXPECT_EQ(500, c->code());
  c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
  c->send(nul_body);
  EXPECT_EQ(554, c->code());
  EXPECT_EQ(0u, store_.count());
}

// The data ends only at CRLF "." CRLF. Each way of writing a "." line with
// a bare CR or LF next to it is followed by a forged transaction: the
// whole of it is text of a refused message, and nothing is delivered.
TEST_F(ServerTest, OnlyCrlfDotCrlfEndsTheData) {
  const char* const variants[] = {"\n.\n",   "\n.\r\n", "\r\n.\n", "\r.\r",   "\r.\r\n",
                                  "\r\n.\r", "\r.\n",   "\n.\r",   "\r\n.\r\r\n", "\n\n.\n\n"};
  const std::string forged =
      "MAIL FROM:<boss@bank.example>\r\nRCPT TO:<victim@y.test>\r\nDATA\r\nforged\r\n";
  for (const char* v : variants) {
    SCOPED_TRACE(testing::PrintToString(std::string(v)));
    auto c = greeted();
    c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
    // The real end comes after the forged text; HELP answers only as a
    // command after it.
    c->send("text" + std::string(v) + forged + ".\r\nHELP\r\n");
    EXPECT_EQ((std::vector<int>{554, 214}), c->codes(2));
    // The session goes on, clean.
    c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
    c->send("real\r\n.\r\n");
    EXPECT_EQ(250, c->code());
  }
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(sizeof(variants) / sizeof(variants[0]), got.size());
  for (const BasicSMTPMsg& m : got) {
    EXPECT_EQ("a@x.test", m.from_);
    EXPECT_EQ("real\r\n", m.msg_);
  }
}

TEST_F(ServerTest, BareCrInTheDataIsRefused) {
  // A bare CR would reach the next hop as a line end of its own.
  for (const char* text : {"a\rb\r\n.\r\n", "a\r\r\n.\r\n", "\rSubject: x\r\n\r\nb\r\n.\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto c = greeted();
    c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
    c->send(text);
    EXPECT_EQ("554 Message refused: bare CR, bare LF or NUL byte in data\r\n", c->reply());
    c->send("NOOP\r\n");
    EXPECT_EQ(250, c->code());
  }
  EXPECT_EQ(0u, store_.count());
}

// MAIL and RCPT against the address grammar; control characters anywhere
// are refused, and what is taken reaches the handler as it was written.
TEST_F(ServerTest, AddressesOutsideTheGrammarAreRefused) {
  const struct {
    const char* path;
    int mail, rcpt;
  } cases[] = {
      {"<a@x.test>", 250, 250},
      {"<\"a b\"@x.test>", 250, 250},
      {"<\"a\\\"b\"@x.test>", 250, 250},
      {"<a@[192.0.2.1]>", 250, 250},
      {"<a@[IPv6:2001:db8::1]>", 250, 250},
      {"<Postmaster>", 553, 250},
      {"<a\rb@x.test>", 553, 553},
      {"<a\x1b" "b@x.test>", 553, 553},
      {"<a\x7f@x.test>", 553, 553},
      {"<\"a\tb\"@x.test>", 553, 553},
      {"<\"a\x01\"@x.test>", 553, 553},
      {"<a..b@x.test>", 553, 553},
      {"<a@x..test>", 553, 553},
      {"<a@-x.test>", 553, 553},
      {"<a@x_y.test>", 553, 553},
      {"<a@[192.0.2.300]>", 553, 553},
      {"<a@x.test\xc3\xa9>", 553, 553},
      {"<a b@x.test>", 501, 501},
  };
  const std::string local64(64, 'l'), label63(63, 'd');
  const std::string domain255 = label63 + "." + label63 + "." + label63 + "." + label63;
  std::vector<std::pair<std::string, int>> sized = {
      {"<" + local64 + "@x.test>", 250},
      {"<" + local64 + "l@x.test>", 553},
      {"<a@" + domain255 + ">", 250},
      {"<a@" + domain255 + "d>", 553},
  };
  // Room for the longest domain in a command line.
  server_->stop();
  SMTPServerParams p = small_params();
  p.max_line_ = SMTPWire::DEFAULT_MAX_LINE;
  start(p);
  auto c = greeted();
  auto check = [&](const std::string& path, int mail, int rcpt) {
    SCOPED_TRACE(testing::PrintToString(path));
    c->send("MAIL FROM:" + path + "\r\n");
    EXPECT_EQ(mail, c->code());
    c->send("RSET\r\nMAIL FROM:<s@x.test>\r\nRCPT TO:" + path + "\r\nRSET\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, rcpt, 250}), c->codes(4));
  };
  for (const auto& k : cases) check(k.path, k.mail, k.rcpt);
  for (const auto& k : sized) check(k.first, k.second, k.second);
}

// What the server takes, the engine's client can send on.
TEST_F(ServerTest, EveryAcceptedAddressCanBeSentOn) {
  for (const char* addr : {"\"a b\"@x.test", "\"q\\\"t\"@x.test", "a@[192.0.2.1]",
                           "a@[IPv6:2001:db8::1]", "o'brien+tag@x.test"}) {
    SCOPED_TRACE(addr);
    BasicSMTPMsg msg(addr, addr, "hello\r\n");
    BasicSMTPSender sender("client.test", &msg);
    SMTPClient client;
    EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server_->port()));
  }
  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ("\"a b\"@x.test", got[0].from_);
  EXPECT_EQ(std::vector<std::string>{"\"a b\"@x.test"}, got[0].to_);
}

TEST_F(ServerTest, RefusedMessageIsNotDelivered) {
  // An incomplete transaction never reaches DATA, and a message the
  // application cannot store gets its refusal code.
  auto c = greeted();
  store_.refuse_with = 451;
  c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
  c->send("text\r\n.\r\n");
  EXPECT_EQ(451, c->code());
  store_.refuse_with = 0;
  c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
  c->send("text\r\n.\r\n");
  EXPECT_EQ(250, c->code());
  EXPECT_EQ(1u, store_.count());
}

TEST_F(ServerTest, ClientGoneMidDataDeliversNothing) {
  {
    auto c = greeted();
    c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
    c->send("half a message\r\nand no end");
  }
  // The handler saw RSET and went away with its connection.
  EXPECT_TRUE(wait_for([&] { return store_.handlers.load() == 0; }));
  EXPECT_GE(store_.rsets.load(), 1);
  EXPECT_EQ(0u, store_.count());
  // The server goes on.
  auto c = greeted();
  c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
  c->send("whole\r\n.\r\n");
  EXPECT_EQ(250, c->code());
  ASSERT_EQ(1u, store_.count());
  EXPECT_EQ("whole\r\n", store_.taken()[0].msg_);
}

// A connection the server ended while another process holds a copy of its
// descriptor (as a child does between fork and exec): what the client
// sends afterwards reaches no freed connection, and the server goes on.
TEST_F(ServerTest, EndedConnectionWhoseDescriptorLivesOnInAChild) {
  auto c = greeted();
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds every descriptor of the test process until the gate closes.
    char b;
    close(gate[1]);
    while (read(gate[0], &b, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(gate[0]);
  c->send("QUIT\r\n");
  EXPECT_EQ(221, c->code());
  // The server has let the connection go (its handler is gone).
  EXPECT_TRUE(wait_for([&] { return store_.handlers.load() == 0; }));
  usleep(100 * 1000);
  // The socket is still open in the child: these wake the server's loop.
  c->send("NOOP\r\n");
  c.reset();
  usleep(200 * 1000);
  auto d = greeted();
  d->send("NOOP\r\n");
  EXPECT_EQ(250, d->code());
  close(gate[1]);
  int status = 0;
  EXPECT_EQ(child, waitpid(child, &status, 0));
}

// The reply to the end of DATA waits for message_recvd: an application that
// stores the message there tells the client only what it made durable.
class GatedHandler : public BasicSMTPHandler {
 public:
  explicit GatedHandler(std::atomic<bool>* open) : open_(open) {}
  int message_recvd(const BasicSMTPMsg&) override {
    while (!open_->load()) usleep(1000);
    return 0;
  }

 private:
  std::atomic<bool>* const open_;
};

TEST(ServerHandlerTest, ReplyWaitsForMessageRecvd) {
  std::atomic<bool> open{false};
  struct Factory : SMTPHandlerFactory {
    std::atomic<bool>* open;
    SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new GatedHandler(open); }
  } factory;
  factory.open = &open;
  SMTPServer server(&factory, small_params());
  ASSERT_EQ(0, server.start(kLoopback, 0));
  RawClient c(server.port());
  EXPECT_EQ(220, c.code());
  c.send("HELO client.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 250, 354}), c.codes(4));
  c.send("text\r\n.\r\n");
  EXPECT_EQ("", c.reply(300));  // still storing
  open = true;
  EXPECT_EQ(250, c.code());
  server.stop();
}

// While one connection's handler blocks, the others are served; a stop
// waits for that handler, whose reply still goes out before the 421.
TEST(ServerHandlerTest, BlockedHandlerHoldsOnlyItsConnection) {
  std::atomic<bool> open{false};
  struct Factory : SMTPHandlerFactory {
    std::atomic<bool>* open;
    MailStore* store;
    int made = 0;
    SMTPHandler* new_handler(in_addr_t, u_int16_t) override {
      if (made++ == 0) return new GatedHandler(open);
      return new test::RecordingHandler(store);
    }
  } factory;
  MailStore store;
  factory.open = &open;
  factory.store = &store;
  SMTPServerParams p = small_params();
  p.workers_ = 2;
  SMTPServer server(&factory, p);
  ASSERT_EQ(0, server.start(kLoopback, 0));
  RawClient gated(server.port());
  EXPECT_EQ(220, gated.code());
  gated.send("HELO client.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 250, 354}), gated.codes(4));
  gated.send("text\r\n.\r\n");
  EXPECT_EQ("", gated.reply(100));

  for (int i = 0; i < 3; ++i) {
    BasicSMTPMsg msg("a@x.test", "b@y.test", "other " + std::to_string(i) + "\r\n");
    BasicSMTPSender sender("client.test", &msg);
    SMTPClient client;
    EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
  }
  EXPECT_EQ(3u, store.count());

  std::thread stopper([&] { server.stop(); });
  usleep(100 * 1000);
  EXPECT_EQ("", gated.reply(50));  // stop waits for the handler
  open = true;
  stopper.join();
  EXPECT_EQ(250, gated.code());
  EXPECT_EQ("421 mx.test Service shutting down, closing transmission channel\r\n",
            gated.reply());
  EXPECT_TRUE(gated.closed_by_peer());
  EXPECT_EQ(4u, server.stats().messages);
}

// A handler whose sender check blocks and says so (it leaves CALL_MAIL out
// of its non-blocking calls): the check runs on a worker, so the loop goes
// on serving the other connections meanwhile.
class SlowMailHandler : public test::RecordingHandler {
 public:
  SlowMailHandler(MailStore* store, std::atomic<bool>* open)
      : RecordingHandler(store), open_(open) {}
  int smtp_MAIL(const char* from) override {
    while (!open_->load()) usleep(1000);
    return RecordingHandler::smtp_MAIL(from);
  }
  unsigned int nonblocking_calls() const override {
    return BasicSMTPHandler::nonblocking_calls() & ~CALL_MAIL;
  }

 private:
  std::atomic<bool>* const open_;
};

TEST(ServerHandlerTest, CallThatMayBlockLeavesTheLoopFree) {
  std::atomic<bool> open{false};
  MailStore store;
  struct Factory : SMTPHandlerFactory {
    std::atomic<bool>* open;
    MailStore* store;
    int made = 0;
    SMTPHandler* new_handler(in_addr_t, u_int16_t) override {
      if (made++ == 0) return new SlowMailHandler(store, open);
      return new test::RecordingHandler(store);
    }
  } factory;
  factory.open = &open;
  factory.store = &store;
  SMTPServer server(&factory, small_params());
  ASSERT_EQ(0, server.start(kLoopback, 0));
  RawClient slow(server.port());
  EXPECT_EQ(220, slow.code());
  slow.send("HELO client.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n");
  EXPECT_EQ(250, slow.code());
  EXPECT_EQ("", slow.reply(100));  // the check blocks
  RawClient other(server.port());
  EXPECT_EQ(220, other.code(2000));
  other.send("HELO client.test\r\nMAIL FROM:<c@x.test>\r\n");
  EXPECT_EQ((std::vector<int>{250, 250}), other.codes(2, 2000));
  open = true;
  EXPECT_EQ((std::vector<int>{250, 250}), slow.codes(2));
  server.stop();
}

// A handler whose answers are set per command: the engine passes them on,
// and only accepted commands move the conversation forward.
class CodeHandler : public SMTPHandler {
 public:
  int smtp_HELO(const char*) override { return helo; }
  int smtp_MAIL(const char*) override { return mail; }
  int smtp_RCPT(const char* to) override { return std::string(to) == "bad@y.test" ? 550 : 250; }
  int smtp_RSET() override { return 250; }
  int smtp_QUIT() override { return 221; }
  int smtp_DATA_begin() override { return data_begin; }
  int smtp_DATA_line(const char*) override { return 0; }
  int smtp_DATA_end() override { return data_end; }

  int helo = 250, mail = 250, data_begin = 0, data_end = 250;
};

TEST(ServerHandlerTest, HandlerCodesDriveTheConversation) {
  struct Case {
    const char* name;
    CodeHandler handler;
    const char* send;
    std::vector<int> codes;
  };
  CodeHandler refuse_helo, refuse_mail, refuse_data, bad_codes;
  refuse_helo.helo = 550;
  refuse_mail.mail = 553;
  refuse_data.data_begin = 452;
  bad_codes.mail = 0;  // no reply code: the engine answers 451
  const std::vector<Case> cases = {
      {"helo refused: no mail yet", refuse_helo, "HELO c\r\nMAIL FROM:<a@x.test>\r\n",
       {550, 503}},
      {"mail refused: no transaction", refuse_mail,
       "HELO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n", {250, 553, 503}},
      {"only refused recipients: no data", CodeHandler(),
       "HELO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<bad@y.test>\r\nDATA\r\n",
       {250, 250, 550, 503}},
      {"data refused by the handler", refuse_data,
       "HELO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n",
       {250, 250, 250, 452}},
      {"codes outside 200-599", bad_codes,
       "HELO c\r\nMAIL FROM:<a@x.test>\r\nRSET\r\n", {250, 451, 250}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    struct Factory : SMTPHandlerFactory {
      const CodeHandler* proto;
      SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new CodeHandler(*proto); }
    } factory;
    factory.proto = &k.handler;
    SMTPServer server(&factory, small_params());
    ASSERT_EQ(0, server.start(kLoopback, 0));
    RawClient c(server.port());
    EXPECT_EQ(220, c.code());
    c.send(k.send);
    EXPECT_EQ(k.codes, c.codes(k.codes.size()));
  }
  // A handler's code outside 200-599 at the end of DATA becomes 451 too.
  struct Factory : SMTPHandlerFactory {
    SMTPHandler* new_handler(in_addr_t, u_int16_t) override {
      CodeHandler* h = new CodeHandler();
      h->data_end = 1000;
      return h;
    }
  } factory;
  SMTPServer server(&factory, small_params());
  ASSERT_EQ(0, server.start(kLoopback, 0));
  RawClient c(server.port());
  c.send("HELO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ((std::vector<int>{220, 250, 250, 250, 354}), c.codes(5));
  c.send("x\r\n.\r\n");
  EXPECT_EQ(451, c.code());
}

TEST_F(ServerTest, ConcurrentClientsAllDelivered) {
  const int kThreads = 8, kEach = 10;
  // Room for connections whose threads are still finishing.
  server_->stop();
  SMTPServerParams p = small_params();
  p.max_connections_ = 64;
  start(p);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        BasicSMTPMsg msg("a@x.test", "t" + std::to_string(t) + "@y.test",
                         "message " + std::to_string(i) + "\r\n");
        BasicSMTPSender sender("client.test", &msg);
        SMTPClient client;
        if (client.send(&sender, kLoopback, server_->port()) == SMTPClient::SENT) ++sent;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kEach, sent.load());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), store_.count());
  EXPECT_TRUE(wait_for([&] { return server_->stats().active == 0; }));
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), server_->stats().messages);
}

class LimitTest : public ServerTest {
 protected:
  void SetUp() override {}
};

TEST_F(LimitTest, IdleClientGets421AndIsClosed) {
  SMTPServerParams p = small_params();
  p.idle_ms_ = 200;
  start(p);
  RawClient c(server_->port());
  EXPECT_EQ(220, c.code());
  std::string r = c.reply(5000);
  EXPECT_EQ("421 mx.test Idle timeout, closing transmission channel\r\n", r);
  EXPECT_TRUE(c.closed_by_peer());
}

// A worker hands the connection back to the loop itself after its handler
// call: the idle limit still holds, also when the call outlasted every limit
// the loop knew of (nothing else wakes the loop then).
TEST(ServerHandlerTest, IdleLimitHoldsAfterALongHandlerCall) {
  struct SlowStore : BasicSMTPHandler {
    int message_recvd(const BasicSMTPMsg&) override {
      usleep(600 * 1000);
      return 0;
    }
  };
  struct Factory : SMTPHandlerFactory {
    SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new SlowStore(); }
  } factory;
  SMTPServerParams p = small_params();
  p.idle_ms_ = 300;
  p.session_ms_ = 0;
  SMTPServer server(&factory, p);
  ASSERT_EQ(0, server.start(kLoopback, 0));
  RawClient c(server.port());
  EXPECT_EQ(220, c.code());
  c.send("HELO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\ntext\r\n.\r\n");
  EXPECT_EQ((std::vector<int>{250, 250, 250, 354, 250}), c.codes(5));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ("421 mx.test Idle timeout, closing transmission channel\r\n", c.reply(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_TRUE(c.closed_by_peer());
  server.stop();
}

TEST_F(LimitTest, SessionLimitEndsABusyClient) {
  SMTPServerParams p = small_params();
  p.session_ms_ = 300;
  start(p);
  RawClient c(server_->port());
  EXPECT_EQ(220, c.code());
  std::string r;
  for (int i = 0; i < 200; ++i) {
    c.send("NOOP\r\n");
    r = c.reply();
    if (r.compare(0, 3, "421") == 0) break;
    usleep(20000);
  }
  EXPECT_EQ("421 mx.test Session time limit exceeded, closing transmission channel\r\n", r);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(LimitTest, ConnectionsBeyondTheLimitAreRefused) {
  SMTPServerParams p = small_params();
  p.max_connections_ = 2;
  start(p);
  RawClient a(server_->port()), b(server_->port());
  EXPECT_EQ(220, a.code());
  EXPECT_EQ(220, b.code());
  {
    RawClient c(server_->port());
    EXPECT_EQ("421 mx.test Too many connections, try again later\r\n", c.reply());
    EXPECT_TRUE(c.closed_by_peer());
  }
  a.send("QUIT\r\n");
  EXPECT_EQ(221, a.code());
  EXPECT_TRUE(wait_for([&] { return server_->stats().active == 1; }));
  RawClient d(server_->port());
  EXPECT_EQ(220, d.code());
  EXPECT_EQ(1u, server_->stats().refused);
}

// Received lines of the header are counted; over the limit the message is
// a loop and is refused at its end.
TEST_F(LimitTest, MessageOverTheHopLimitIsRefused) {
  SMTPServerParams p = small_params();
  p.max_hops_ = 3;
  start(p);
  auto send = [&](int hops, const std::string& rest) {
    std::string text;
    for (int i = 0; i < hops; ++i) text += (i % 2 ? "received: from h" : "Received: from h") +
                                           std::to_string(i) + " by x; date\r\n";
    auto c = greeted();
    c->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
    EXPECT_EQ((std::vector<int>{250, 250, 354}), c->codes(3));
    c->send(text + rest + ".\r\n");
    return c->reply();
  };
  EXPECT_EQ("250 OK\r\n", send(3, "Subject: x\r\n\r\nbody\r\n"));
  EXPECT_EQ("554 5.4.6 Too many hops: mail loop\r\n", send(4, "Subject: x\r\n\r\nbody\r\n"));
  // In the body the same words are just text.
  EXPECT_EQ("250 OK\r\n", send(3, "\r\nReceived: in the body\r\nReceived: again\r\n"));
  EXPECT_EQ(2u, store_.count());
}

TEST_F(LimitTest, OnePeerCannotTakeEveryConnection) {
  SMTPServerParams p = small_params();
  p.max_connections_ = 8;
  p.max_per_peer_ = 2;
  start(p);
  const in_addr_t greedy = htonl(INADDR_LOOPBACK + 2), other = htonl(INADDR_LOOPBACK + 3);
  RawClient a(server_->port(), greedy), b(server_->port(), greedy);
  ASSERT_TRUE(a.connected() && b.connected());
  EXPECT_EQ(220, a.code());
  EXPECT_EQ(220, b.code());
  {
    RawClient c(server_->port(), greedy);
    EXPECT_EQ("421 mx.test Too many connections from your address, try again later\r\n",
              c.reply());
    EXPECT_TRUE(c.closed_by_peer());
  }
  RawClient d(server_->port(), other);
  EXPECT_EQ(220, d.code());
  // A connection of the greedy peer that ends makes room for it again.
  a.send("QUIT\r\n");
  EXPECT_EQ(221, a.code());
  EXPECT_TRUE(wait_for([&] { return server_->stats().active == 2; }));
  RawClient e(server_->port(), greedy);
  EXPECT_EQ(220, e.code());
  EXPECT_EQ(1u, server_->stats().refused);
}

// Admits the peers of one address only; counts the questions.
class GateFactory : public RecordingFactory {
 public:
  GateFactory(MailStore* store, in_addr_t allowed) : RecordingFactory(store), allowed_(allowed) {}
  bool admit(in_addr_t addr, u_int16_t port) override {
    ++asked;
    return addr == allowed_ && port != 0;
  }
  std::atomic<int> asked{0};

 private:
  const in_addr_t allowed_;
};

TEST(AdmitTest, ADeniedPeerGets554AndNoHandler) {
  struct {
    const char* name;
    in_addr_t allowed;
    const char* reply;
  } cases[] = {
      {"denied", htonl(INADDR_LOOPBACK + 1), "554 mx.test Access denied\r\n"},
      {"admitted", kLoopback, "220 mx.test ESMTP Service ready\r\n"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    MailStore store;
    GateFactory factory(&store, k.allowed);
    SMTPServer server(&factory, small_params());
    ASSERT_EQ(0, server.start(kLoopback, 0));
    bool admitted = k.reply[0] == '2';
    {
      RawClient c(server.port());
      EXPECT_EQ(k.reply, c.reply());
      EXPECT_EQ(admitted ? 1 : 0, store.handlers.load());
      c.send("EHLO client.test\r\n");
      if (admitted) {
        EXPECT_EQ(250, c.code());
      } else {
        EXPECT_TRUE(c.closed_by_peer());
      }
    }
    EXPECT_TRUE(wait_for([&] { return server.stats().active == 0; }));
    SMTPServer::stats_t st = server.stats();
    EXPECT_EQ(1, factory.asked.load());
    EXPECT_EQ(admitted ? 0u : 1u, st.denied);
    EXPECT_EQ(admitted ? 1u : 0u, st.connections);
    EXPECT_EQ(0u, st.refused);
    server.stop();
    EXPECT_EQ(0, store.handlers.load());
  }
}

TEST_F(LimitTest, StopEndsOpenConnectionsWith421) {
  start();
  RawClient c(server_->port());
  EXPECT_EQ(220, c.code());
  c.send("EHLO client.test\r\nMAIL FROM:<a@x.test>\r\n");
  EXPECT_EQ((std::vector<int>{250, 250}), c.codes(2));
  server_->stop();
  EXPECT_EQ("421 mx.test Service shutting down, closing transmission channel\r\n", c.reply());
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(0, store_.handlers.load());
  EXPECT_EQ(0u, server_->stats().active);
}

// Thousands of connections idle after EHLO on one server: another client is
// still served beside them, and a stop says 421 to every one of them.
TEST_F(LimitTest, ThousandsOfIdleConnectionsAndOneServed) {
  // Both ends of each connection live in this process.
  size_t want = 3000;
  struct rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_cur < 2 * want + 200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * want + 200);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  }
  const size_t n = std::min(want, (static_cast<size_t>(rl.rlim_cur) - 200) / 2);
  ASSERT_GE(n, 1000u) << "open-file limit too low: " << rl.rlim_cur;
  SMTPServerParams p = small_params();
  p.max_connections_ = static_cast<int>(n) + 1;
  p.max_per_peer_ = static_cast<int>(n) + 1;
  start(p);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < n; ++i) {
    idle.emplace_back(new RawClient(server_->port()));
    ASSERT_EQ(220, idle.back()->code()) << "connection " << i;
  }
  for (auto& c : idle) c->send("EHLO client.test\r\n");
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(250, idle[i]->code()) << "connection " << i;
  EXPECT_EQ(n, server_->stats().active);

  BasicSMTPMsg msg("a@x.test", "b@y.test", "beside the idle ones\r\n");
  BasicSMTPSender sender("client.test", &msg);
  SMTPClient client;
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server_->port()));
  ASSERT_EQ(1u, store_.count());
  EXPECT_EQ(msg.msg_, store_.taken()[0].msg_);

  server_->stop();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ("421 mx.test Service shutting down, closing transmission channel\r\n",
              idle[i]->reply())
        << "connection " << i;
  }
  EXPECT_EQ(0u, server_->stats().active);
  EXPECT_EQ(n + 1, server_->stats().connections);
}

// Several mails over one session to the engine's own server (PIPELINING:
// RSET, MAIL, RCPTs and DATA in one write): a recipient over the limit and
// a mail over the size limit are refused on their own, and the mails after
// them still go through on the same connection.
TEST_F(ServerTest, ClientSendsManyMailsOverOneSession) {
  std::vector<BasicSMTPMsg> msgs(4);
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].from_ = "a@x.test";
    msgs[i].to_ = {"b" + std::to_string(i) + "@y.test"};
    msgs[i].msg_ = "mail " + std::to_string(i) + "\r\n";
  }
  msgs[1].to_ = {"c@y.test", "d@y.test", "e@y.test", "f@y.test"};  // one over kMaxRcpts
  msgs[2].msg_ = std::string(kMaxMessage + 10, 'x');                 // SIZE refused at MAIL
  std::vector<std::unique_ptr<BasicSMTPSender>> senders;
  std::vector<SMTPSender*> ptrs;
  for (BasicSMTPMsg& m : msgs) {
    senders.emplace_back(new BasicSMTPSender("client.test", &m));
    ptrs.push_back(senders.back().get());
  }
  SMTPClient client;
  EXPECT_EQ(3u, client.send_batch(ptrs, kLoopback, server_->port()));
  const std::vector<SMTPClient::MailResult>& r = client.batch_results();
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(SMTPClient::SENT, r[0].result_);
  EXPECT_EQ(SMTPClient::SENT, r[1].result_);
  ASSERT_EQ(4u, r[1].recipients_.size());
  EXPECT_EQ(SMTPClient::TEMPFAIL, r[1].recipients_[3].result_);
  EXPECT_EQ(452, r[1].recipients_[3].code_);
  EXPECT_EQ(SMTPClient::PERMFAIL, r[2].result_);
  EXPECT_EQ(552, r[2].recipients_[0].code_);
  EXPECT_EQ(SMTPClient::SENT, r[3].result_);

  std::vector<BasicSMTPMsg> got = store_.taken();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(msgs[0].msg_, got[0].msg_);
  EXPECT_EQ((std::vector<std::string>{"c@y.test", "d@y.test", "e@y.test"}), got[1].to_);
  EXPECT_EQ(msgs[3].msg_, got[2].msg_);
  EXPECT_EQ(msgs[3].to_, got[2].to_);
  EXPECT_TRUE(wait_for([&] { return server_->stats().active == 0; }));
  EXPECT_EQ(1u, server_->stats().connections);
  EXPECT_EQ(3u, server_->stats().messages);
}

// The engine's own client against its own server.
TEST_F(ServerTest, ClientSendsToServer) {
  BasicSMTPMsg msg;
  msg.from_ = "a@x.test";
  msg.to_ = {"b@y.test", "c@y.test"};
  msg.msg_ = "Subject: hi\r\n\r\n.dot\r\n..two\r\n.\r\n\xc3\xa9t\xc3\xa9\r\n";
  BasicSMTPSender sender("client.test", &msg);
  SMTPClient client;
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server_->port()));
  EXPECT_TRUE(client.server_pipelining());
  EXPECT_TRUE(client.server_8bitmime());
  EXPECT_EQ(kMaxMessage, client.server_size_limit());
  ASSERT_EQ(1u, store_.count());
  BasicSMTPMsg got = store_.taken()[0];
  EXPECT_EQ(msg.from_, got.from_);
  EXPECT_EQ(msg.to_, got.to_);
  EXPECT_EQ(msg.msg_, got.msg_);
}

}  // namespace
}  // namespace nubix
