// The client side against a scripted server on 127.0.0.1 that answers each
// command by a table, so that every reply a real server may give can be
// put in its way; and the text preparation on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/LogWatch.h"

namespace nubix {
namespace {

using test::kLoopback;

// Keys are command prefixes (plus "GREETING" and "."), values the raw replies with their CR LF.
typedef std::map<std::string, std::string> Script;

// Serves one connection: the greeting, then for each line the reply of the
// longest command prefix in the table ("" matches anything), and after the
// text of DATA the reply under ".". A reply "" closes the connection; a
// prefix missing from the table gets no answer at all.
class ScriptedServer {
 public:
  // memset leaves sin_port 0, so the kernel picks a free loopback port; getsockname reads it back
  // before the thread starts, so port() is valid at once.
  explicit ScriptedServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = kLoopback;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(listen_, 4);
    socklen_t len = sizeof(sin);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutdown() on the listening socket makes a serve() still waiting in poll() return at
  // once, so the join does not sit out the 5 s wait.
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }

  u_int16_t port() const { return port_; }
  // The lines received (text lines of DATA included), after the thread ended.
  std::vector<std::string> lines() {
    ::shutdown(listen_, SHUT_RDWR);
    // serve() writes lines_ on its own thread, so it is read only after join; a connection in
    // progress ends when the client closes, on a "" reply or after 5 s without input.
    if (thread_.joinable()) thread_.join();
    return lines_;
  }
  // Goes through lines(), so it joins the server thread: call it only once the client is done.
  bool received(const std::string& prefix) {
    for (const std::string& l : lines()) {
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

 private:
  // Waits up to 5 s for one connection and serves only that one.
  void serve() {
    struct pollfd p = {listen_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf;
    bool in_data = false;
    // The greeting is looked up as if "GREETING" were a line, so a missing entry sends no greeting
    // at all.
    if (say(fd, answer("GREETING"))) {
      for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          struct pollfd q = {fd, POLLIN, 0};
          char c[4096];
          // A poll timeout gives n = 0 and is treated like the client closing.
          ssize_t n = ::poll(&q, 1, 5000) > 0 ? ::recv(fd, c, sizeof(c), 0) : 0;
          if (n <= 0) goto done;
          buf.append(c, static_cast<size_t>(n));
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        lines_.push_back(line);
        std::string r;
        if (in_data) {
          // Text lines are recorded but not answered; a dot-stuffed line such as "..hidden" is not
          // ".", so only the lone dot ends the text.
          if (line != ".") continue;
          in_data = false;
          r = answer(".");
        } else {
          r = answer(line);
          // Text mode starts only when DATA got a 354, so after a refused DATA the next line is
          // treated as a command.
          if (line == "DATA" && r.compare(0, 3, "354") == 0) in_data = true;
        }
        if (!say(fd, r)) break;
      }
    }
  done:
    ::close(fd);
  }

  std::string answer(const std::string& line) {
    const std::string* best = nullptr;
    size_t best_len = 0;
    for (const auto& kv : replies_) {
      if (line.compare(0, kv.first.size(), kv.first) == 0 &&
          (!best || kv.first.size() >= best_len)) {
        best = &kv.second;
        best_len = kv.first.size();
      }
    }
    // A script value of "-" is taken the same way, as no answer.
    return best ? *best : std::string("-");
  }

  // False when the script closes the connection here.
  bool say(int fd, const std::string& r) {
    if (r == "-") return true;  // no answer
    if (r.empty()) return false;
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    return true;
  }

  std::map<std::string, std::string> replies_;
  int listen_;
  u_int16_t port_;
  std::thread thread_;
  std::vector<std::string> lines_;
};

// Fixed answers for the client's questions; every code handed to smtp_error is recorded in order.
class RecordingSender : public SMTPSender {
 public:
  void get_HELO_domain(std::string* d) override { *d = domain; }
  void get_MAIL_from(std::string* f) override { *f = from; }
  void get_RCPT_list(std::vector<std::string>* to) override {
    to->insert(to->end(), rcpts.begin(), rcpts.end());
  }
  void get_RECEIVED(std::string* r) override { *r = received; }
  // Hands out a pointer to text, so the sender must outlive the send.
  void get_DATA(const std::string** d) override { *d = &text; }
  int smtp_error(int code) override {
    errors.push_back(code);
    return -1;
  }

  std::string domain = "client.test";
  std::string from = "a@x.test";
  std::vector<std::string> rcpts = {"b@y.test", "bad@y.test", "c@y.test"};
  std::string received;
  std::string text = "Subject: s\r\n\r\nbody\r\n";
  std::vector<int> errors;
};

// Three EHLO replies: PIPELINING and SIZE, the same plus 8BITMIME, and a single line with no
// extensions at all.
const char* const kEhloPipe = "250-srv\r\n250-PIPELINING\r\n250 SIZE 100000\r\n";
const char* const kEhlo8Bit = "250-srv\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";
const char* const kEhloPlain = "250 srv\r\n";

// Every step succeeds; cases override single keys.
std::map<std::string, std::string> good_server(const char* ehlo) {
  return {{"GREETING", "220 srv ready\r\n"}, {"EHLO", ehlo},  {"HELO", "250 srv\r\n"},
          {"MAIL", "250 ok\r\n"},            {"RCPT", "250 ok\r\n"}, {"DATA", "354 go\r\n"},
          {".", "250 queued\r\n"},           {"QUIT", "221 bye\r\n"}};
}

// One scripted situation and what the client must make of it.
struct ClientCase {
  const char* name;
  std::map<std::string, std::string> changes;  // over good_server()
  int result;
  std::vector<int> errors;  // codes passed to smtp_error
  bool data_sent;           // the text reached the server
  // Per recipient (b, bad, c): result and code.
  std::vector<std::pair<int, int>> rcpts;
};

// Every case runs once against a pipelining server and once against a plain one, with the same
// expected outcome either way.
TEST(SMTPClientTest, RepliesTable) {
  const int S = SMTPClient::SENT, T = SMTPClient::TEMPFAIL, P = SMTPClient::PERMFAIL;
  const std::vector<ClientCase> cases = {
      {"all good", {}, S, {}, true, {{S, 250}, {S, 250}, {S, 250}}},
      {"greeting refused", {{"GREETING", "554 go away\r\n"}}, P, {554}, false,
       {{P, 554}, {P, 554}, {P, 554}}},
      {"greeting busy", {{"GREETING", "421 busy\r\n"}}, T, {421}, false,
       {{T, 421}, {T, 421}, {T, 421}}},
      {"no EHLO: HELO instead", {{"EHLO", "502 what\r\n"}}, S, {}, true,
       {{S, 250}, {S, 250}, {S, 250}}},
      {"HELO refused too", {{"EHLO", "500 what\r\n"}, {"HELO", "501 no\r\n"}}, P, {501}, false,
       {{P, 501}, {P, 501}, {P, 501}}},
      {"EHLO busy", {{"EHLO", "421 later\r\n"}}, T, {421}, false,
       {{T, 421}, {T, 421}, {T, 421}}},
      {"sender refused", {{"MAIL", "451 try later\r\n"}}, T, {451}, false,
       {{T, 451}, {T, 451}, {T, 451}}},
      {"one recipient refused: the others get the message",
       {{"RCPT TO:<bad@", "550 no such user\r\n"}}, S, {550}, true,
       {{S, 250}, {P, 550}, {S, 250}}},
      {"one recipient deferred", {{"RCPT TO:<bad@", "450 busy\r\n"}}, S, {450}, true,
       {{S, 250}, {T, 450}, {S, 250}}},
      {"every recipient refused: no DATA", {{"RCPT", "550 nobody\r\n"}}, P, {550, 550, 550},
       false, {{P, 550}, {P, 550}, {P, 550}}},
      {"refused and deferred: try again", {{"RCPT", "550 nobody\r\n"},
       {"RCPT TO:<bad@", "452 full\r\n"}}, T, {550, 452, 550}, false,
       {{P, 550}, {T, 452}, {P, 550}}},
      {"DATA refused", {{"DATA", "554 no thanks\r\n"}}, P, {554}, false,
       {{P, 554}, {P, 554}, {P, 554}}},
      {"text refused for now", {{".", "451 disk full\r\n"}}, T, {451}, true,
       {{T, 451}, {T, 451}, {T, 451}}},
      {"text refused, one recipient refused before",
       {{".", "552-too\r\n552 big\r\n"}, {"RCPT TO:<bad@", "553 bad\r\n"}}, P, {553, 552}, true,
       {{P, 552}, {P, 553}, {P, 552}}},
      {"connection dropped after EHLO", {{"MAIL", ""}}, T, {}, false,
       {{T, 0}, {T, 0}, {T, 0}}},
      {"garbage reply", {{"MAIL", "hello there\r\n"}}, T, {}, false, {{T, 0}, {T, 0}, {T, 0}}},
  };
  for (const char* ehlo : {kEhloPipe, kEhloPlain}) {
    for (const ClientCase& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (ehlo == kEhloPipe ? " (pipelining)" : " (plain)"));
      std::map<std::string, std::string> script = good_server(ehlo);
      // Overrides and adds keys, so a case can change one reply or add a longer prefix for one
      // recipient.
      for (const auto& kv : k.changes) script[kv.first] = kv.second;
      ScriptedServer server(script);
      RecordingSender sender;
      SMTPClient client;
      EXPECT_EQ(k.result, client.send(&sender, kLoopback, server.port()));
      EXPECT_EQ(k.errors, sender.errors);
      // "body" is the text's only body line, so this tells whether the text reached the server.
      EXPECT_EQ(k.data_sent, server.received("body"));
      std::vector<std::pair<int, int>> got;
      for (const SMTPClient::Recipient& r : client.recipients()) {
        got.push_back(std::make_pair(r.result_, r.code_));
      }
      // Every recipient carries an outcome even when the whole mail failed before RCPT: it takes
      // the failing reply's code, or 0 when no reply came.
      EXPECT_EQ(k.rcpts, got);
    }
  }
}

// A multi-line reply keeps its text with the code stripped and lines joined by "\n": "550-5.1.1 no
// such" and "550 user here" become "5.1.1 no such\nuser here".
TEST(SMTPClientTest, RecipientOutcomesCarryTheReplyText) {
  Script script = good_server(kEhloPipe);
  script["RCPT TO:<bad@"] = "550-5.1.1 no such\r\n550 user here\r\n";
  script["."] = "250 2.0.0 queued as 42\r\n";
  ScriptedServer server(script);
  RecordingSender sender;
  SMTPClient client;
  ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
  const std::vector<SMTPClient::Recipient>& r = client.recipients();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ("bad@y.test", r[1].address_);
  EXPECT_EQ("5.1.1 no such\nuser here", r[1].text_);
  // A recipient that was accepted carries the reply to the text.
  EXPECT_EQ("2.0.0 queued as 42", r[0].text_);
  EXPECT_EQ(250, client.data_code());
  EXPECT_EQ("2.0.0 queued as 42", client.data_text());
  // DATA went out after the refusal, for the two others.
  std::vector<std::string> lines = server.lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "DATA"));
}

TEST(SMTPClientTest, WhatTheServerReceives) {
  // 8BITMIME is offered, so the 8-bit text may go out and BODY=8BITMIME is expected.
  ScriptedServer server(good_server(kEhlo8Bit));
  RecordingSender sender;
  sender.from = "<>";
  sender.rcpts = {"b@y.test"};
  sender.received = "Received: from client.test by relay.test";
  // A lone LF, a line starting with a dot and a last line without line end, all to be normalized
  // by the client, which also puts the trace line first.
  sender.text = "Subject: s\n\n.hidden\r\nbody\xc3\xa9";
  SMTPClient client;
  ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
  std::vector<std::string> lines = server.lines();
  std::vector<std::string> want = {
      "EHLO client.test",
      "MAIL FROM:<> SIZE=74 BODY=8BITMIME",  // 42 + 12 + 2 + 10 + 8 bytes as sent
      "RCPT TO:<b@y.test>",
      "DATA",
      "Received: from client.test by relay.test",
      "Subject: s",
      "",
      "..hidden",
      "body\xc3\xa9",
      ".",
      "QUIT",
  };
  EXPECT_EQ(want, lines);
}

// Several mails over one connection to a server without PIPELINING: one
// command at a time, RSET between the mails, one QUIT.
TEST(SMTPClientBatchTest, OneCommandAtATimeWithRsetBetween) {
  // good_server has no RSET entry and therefore no answer for it; without this line the client
  // would wait on RSET until its reply limit.
  std::map<std::string, std::string> script = good_server(kEhloPlain);
  script["RSET"] = "250 ok\r\n";
  ScriptedServer server(script);
  RecordingSender one, two;
  one.rcpts = {"b@y.test"};
  one.text = "first\r\n";
  two.from = "z@x.test";
  two.rcpts = {"c@y.test", "d@y.test"};
  two.text = "second\r\n";
  SMTPClient client;
  // send_batch returns the number of mails sent: both.
  ASSERT_EQ(2u, client.send_batch({&one, &two}, kLoopback, server.port()));
  std::vector<std::string> want = {
      "EHLO client.test", "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>", "DATA", "first", ".",
      "RSET", "MAIL FROM:<z@x.test>", "RCPT TO:<c@y.test>", "RCPT TO:<d@y.test>", "DATA",
      "second", ".", "QUIT",
  };
  EXPECT_EQ(want, server.lines());
  ASSERT_EQ(2u, client.batch_results().size());
  for (const SMTPClient::MailResult& m : client.batch_results()) {
    EXPECT_EQ(SMTPClient::SENT, m.result_);
    EXPECT_EQ(250, m.data_code_);
  }
  EXPECT_EQ(2u, client.batch_results()[1].recipients_.size());
}

// The connection breaks at the second mail: the first stays sent, the
// second and third fail for now, each with results for its recipients.
TEST(SMTPClientBatchTest, BrokenConnectionIsReportedPerMail) {
  std::map<std::string, std::string> script = good_server(kEhloPipe);
  script["RSET"] = "250 ok\r\n";
  // A reply of "" makes the server close the connection when the second mail's MAIL arrives.
  script["MAIL FROM:<cut@x.test>"] = "";  // closes the connection
  ScriptedServer server(script);
  RecordingSender one, two, three;
  for (RecordingSender* s : {&one, &two, &three}) s->rcpts = {"b@y.test", "c@y.test"};
  two.from = "cut@x.test";
  SMTPClient client;
  // Only the first mail counts as sent.
  EXPECT_EQ(1u, client.send_batch({&one, &two, &three}, kLoopback, server.port()));
  const std::vector<SMTPClient::MailResult>& r = client.batch_results();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(SMTPClient::SENT, r[0].result_);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(2u, r[i].recipients_.size()) << i;
    for (const SMTPClient::Recipient& rc : r[i].recipients_) {
      EXPECT_EQ(i == 0 ? SMTPClient::SENT : SMTPClient::TEMPFAIL, rc.result_) << i;
      if (i > 0) {
        EXPECT_FALSE(rc.text_.empty()) << i;
      }
    }
  }
  EXPECT_EQ(SMTPClient::TEMPFAIL, r[1].result_);
  EXPECT_EQ(SMTPClient::TEMPFAIL, r[2].result_);
  // The second mail never reached DATA, so it has no code for it.
  EXPECT_EQ(0, r[1].data_code_);
}

TEST(SMTPClientTest, ParametersOnlyWhenOffered) {
  // The 8-bit text is 5 bytes plus the CR LF added by the client, 7 in all, the same size as
  // "seven".
  const char* const eight = "\xc3\xa9t\xc3\xa9";  // 5 bytes and CRLF, 8-bit
  const struct {
    const char* ehlo;
    const char* text;
    const char* mail;
  } cases[] = {
      {"250-srv\r\n250 PIPELINING\r\n", "seven", "MAIL FROM:<a@x.test>"},
      {"250-srv\r\n250 8BITMIME\r\n", eight, "MAIL FROM:<a@x.test> BODY=8BITMIME"},
      {"250-srv\r\n250 8BITMIME\r\n", "seven", "MAIL FROM:<a@x.test>"},
      {"250-srv\r\n250 SIZE\r\n", "seven", "MAIL FROM:<a@x.test> SIZE=7"},
      {"250-srv\r\n250-size 5000\r\n250 8bitmime\r\n", eight,
       "MAIL FROM:<a@x.test> SIZE=7 BODY=8BITMIME"},
  };
  // SIZE and BODY go out only when the EHLO reply offers them, keywords in any case; "SIZE"
  // without a number still gets SIZE=7.
  for (const auto& c : cases) {
    Script script = good_server(c.ehlo);
    ScriptedServer server(script);
    RecordingSender sender;
    sender.rcpts = {"b@y.test"};
    sender.text = c.text;
    SMTPClient client;
    EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
    std::vector<std::string> lines = server.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.mail)) << c.mail;
  }
}

TEST(SMTPClientTest, EightBitTextNeedsEightBitMime) {
  // A server without 8BITMIME must not get 8-bit text, in the text or in
  // the trace line: the message fails for good, before MAIL.
  for (bool in_trace : {false, true}) {
    ScriptedServer server(good_server(kEhloPipe));
    RecordingSender sender;
    // The 8-bit bytes go into either the trace line or the text, and each on its own must make the
    // mail fail.
    if (in_trace) {
      sender.received = "Received: from h\xc3\xa9 by x";
    } else {
      sender.text = "Subject: s\r\n\r\nna\xc3\xafve\r\n";
    }
    SMTPClient client;
    EXPECT_EQ(SMTPClient::PERMFAIL, client.send(&sender, kLoopback, server.port()));
    for (const SMTPClient::Recipient& r : client.recipients()) {
      EXPECT_EQ(SMTPClient::PERMFAIL, r.result_);
      EXPECT_NE(std::string::npos, r.text_.find("8BITMIME")) << r.text_;
    }
    EXPECT_FALSE(server.received("MAIL"));
    // The client still greeted the server to see its extensions, and then closed with QUIT.
    EXPECT_TRUE(server.received("QUIT"));
  }
}

// A server that never ends its reply: it writes continuation lines until
// the client goes away, or one line per tick_ms. Counts the lines written.
class EndlessServer {
 public:
  // With tick_ms 0 it floods up to 200000 lines; with a tick it writes at most 100 lines, one per
  // tick.
  explicit EndlessServer(int tick_ms) : tick_ms_(tick_ms) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = kLoopback;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(listen_, 4);
    socklen_t len = sizeof(sin);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  u_int16_t port() const { return port_; }
  // Joins first, since serve() counts on its own thread; it ends when a send fails after the
  // client closes, or at its cap.
  size_t lines() {
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  // No poll here: accept blocks until the client connects or the destructor shuts the socket down.
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // "220-" marks every line as a continuation, so the reply never ends; each line is 4 + 60 + 2
    // = 66 bytes.
    const std::string line = "220-" + std::string(60, 'x') + "\r\n";
    // Bounded, so that a client without limits ends the test too.
    for (int i = 0; i < 200000; ++i) {
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) break;
      ++lines_;
      if (tick_ms_ > 0) usleep(tick_ms_ * 1000);
      if (tick_ms_ > 0 && lines_ >= 100) break;
    }
    ::close(fd);
  }

  const int tick_ms_;
  int listen_;
  u_int16_t port_;
  std::thread thread_;
  size_t lines_ = 0;
};

TEST(SMTPClientTest, EndlessReplyIsCutShort) {
  {
    // A flood: the client stops at its line limit.
    EndlessServer server(0);
    RecordingSender sender;
    SMTPClient client;
    test::LogWatch w;
    EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, server.port()));
    EXPECT_TRUE(w.contains("reply over its limit of lines or bytes"));
    for (const SMTPClient::Recipient& r : client.recipients()) {
      EXPECT_EQ(SMTPClient::TEMPFAIL, r.result_);
    }
  }
  {
    // Bytes: fewer lines than the limit, but too long together.
    EndlessServer server(0);
    RecordingSender sender;
    SMTPClientParams p;
    // At 66 bytes a line, 15 lines are 990 bytes and the 16th passes 1000, well before any line
    // limit.
    p.max_reply_bytes_ = 1000;
    SMTPClient client(p);
    EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, server.port()));
  }
  {
    // A trickle: every line comes in time, the whole reply does not.
    EndlessServer server(20);
    RecordingSender sender;
    SMTPClientParams p;
    // At one line per 20 ms, about 10 lines arrive in 200 ms; staying under 50 shows the client
    // left once the whole reply was late.
    p.reply_ms_ = 200;
    SMTPClient client(p);
    test::LogWatch w;
    EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, server.port()));
    EXPECT_TRUE(w.contains("no whole reply in time"));
    EXPECT_LT(server.lines(), 50u);
  }
}

TEST(SMTPClientTest, UnsendableTextIsRefusedBeforeConnecting) {
  ScriptedServer server(good_server(kEhloPipe));
  // A CR LF that would add a command, a space, and a NUL kept by the explicit length of 10: each
  // must fail for good without connecting.
  const std::string bad[] = {"a@x.test>\r\nRCPT TO:<evil@e.test", "a b@x.test",
                             std::string("a\0b@x.test", 10)};
  for (const std::string& from : bad) {
    RecordingSender sender;
    sender.from = from;
    SMTPClient client;
    EXPECT_EQ(SMTPClient::PERMFAIL, client.send(&sender, kLoopback, server.port()));
  }
  RecordingSender sender;
  sender.rcpts = {"b@y.test\r\nDATA"};
  SMTPClient client;
  EXPECT_EQ(SMTPClient::PERMFAIL, client.send(&sender, kLoopback, server.port()));
  // No recipients at all is refused for good as well.
  sender.rcpts.clear();
  EXPECT_EQ(SMTPClient::PERMFAIL, client.send(&sender, kLoopback, server.port()));
  // The server never got a connection from any of these sends.
  EXPECT_TRUE(server.lines().empty());
}

TEST(SMTPClientTest, NoServerOrNoReplyIsTemporary) {
  u_int16_t closed;
  {
    // Braces, because "gone(Script())" would declare a function; destroying the server frees the
    // port, so connecting to it is refused.
    ScriptedServer gone{Script()};
    closed = gone.port();
  }
  RecordingSender sender;
  SMTPClient client;
  EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, closed));
  // No reply was ever read, so there is no code.
  EXPECT_EQ(0, client.last_code());

  // Only the greeting is scripted, so EHLO gets no answer and the 200 ms reply limit decides.
  ScriptedServer silent(Script{{"GREETING", "220 srv\r\n"}});  // never answers EHLO
  SMTPClientParams p;
  p.reply_ms_ = 200;
  SMTPClient impatient(p);
  EXPECT_EQ(SMTPClient::TEMPFAIL, impatient.send(&sender, kLoopback, silent.port()));
  // Neither a refused connection nor a timeout is passed to smtp_error.
  EXPECT_TRUE(sender.errors.empty());
}

// stuff() turns lone LF and lone CR into CR LF, doubles a dot at the start of any line, adds CR LF
// after a last line without one, and leaves empty input empty.
TEST(SMTPClientTest, StuffMakesLinesSafe) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"x", "x\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {".\r\n", "..\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"x.y\r\n..z", "x.y\r\n...z\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    SMTPClient::stuff(c.in, &out);
    EXPECT_EQ(c.out, out) << c.in;
  }
}

}  // namespace
}  // namespace nubix
