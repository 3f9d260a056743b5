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

namespace nubix {
namespace {

using test::kLoopback;

typedef std::map<std::string, std::string> Script;

// Serves one connection: the greeting, then for each line the reply of the
// longest command prefix in the table ("" matches anything), and after the
// text of DATA the reply under ".". A reply "" closes the connection; a
// prefix missing from the table gets no answer at all.
class ScriptedServer {
 public:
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
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }

  u_int16_t port() const { return port_; }
  // The lines received (text lines of DATA included), after the thread ended.
  std::vector<std::string> lines() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return lines_;
  }
  bool received(const std::string& prefix) {
    for (const std::string& l : lines()) {
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

 private:
  void serve() {
    struct pollfd p = {listen_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf;
    bool in_data = false;
    if (say(fd, answer("GREETING"))) {
      for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          struct pollfd q = {fd, POLLIN, 0};
          char c[4096];
          ssize_t n = ::poll(&q, 1, 5000) > 0 ? ::recv(fd, c, sizeof(c), 0) : 0;
          if (n <= 0) goto done;
          buf.append(c, static_cast<size_t>(n));
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        lines_.push_back(line);
        std::string r;
        if (in_data) {
          if (line != ".") continue;
          in_data = false;
          r = answer(".");
        } else {
          r = answer(line);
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

class RecordingSender : public SMTPSender {
 public:
  void get_HELO_domain(std::string* d) override { *d = domain; }
  void get_MAIL_from(std::string* f) override { *f = from; }
  void get_RCPT_list(std::vector<std::string>* to) override {
    to->insert(to->end(), rcpts.begin(), rcpts.end());
  }
  void get_RECEIVED(std::string* r) override { *r = received; }
  void get_DATA(const std::string** d) override { *d = &text; }
  int smtp_error(int code) override {
    errors.push_back(code);
    return error_result;
  }

  std::string domain = "client.test";
  std::string from = "a@x.test";
  std::vector<std::string> rcpts = {"b@y.test", "bad@y.test", "c@y.test"};
  std::string received;
  std::string text = "Subject: s\r\n\r\nbody\r\n";
  std::vector<int> errors;
  int error_result = -1;
};

const char* const kEhloPipe = "250-srv\r\n250-PIPELINING\r\n250 SIZE 100000\r\n";
const char* const kEhloPlain = "250 srv\r\n";

std::map<std::string, std::string> good_server(const char* ehlo) {
  return {{"GREETING", "220 srv ready\r\n"}, {"EHLO", ehlo},  {"HELO", "250 srv\r\n"},
          {"MAIL", "250 ok\r\n"},            {"RCPT", "250 ok\r\n"}, {"DATA", "354 go\r\n"},
          {".", "250 queued\r\n"},           {"QUIT", "221 bye\r\n"}};
}

struct ClientCase {
  const char* name;
  std::map<std::string, std::string> changes;  // over good_server()
  int error_result;                            // what smtp_error returns
  int result;
  std::vector<int> errors;  // codes passed to smtp_error
  bool data_sent;           // the text reached the server
};

TEST(SMTPClientTest, RepliesTable) {
  const std::vector<ClientCase> cases = {
      {"all good", {}, -1, SMTPClient::SENT, {}, true},
      {"greeting refused", {{"GREETING", "554 go away\r\n"}}, -1, SMTPClient::PERMFAIL, {554},
       false},
      {"greeting busy", {{"GREETING", "421 busy\r\n"}}, -1, SMTPClient::TEMPFAIL, {421}, false},
      {"no EHLO: HELO instead", {{"EHLO", "502 what\r\n"}}, -1, SMTPClient::SENT, {}, true},
      {"HELO refused too", {{"EHLO", "500 what\r\n"}, {"HELO", "501 no\r\n"}}, -1,
       SMTPClient::PERMFAIL, {501}, false},
      {"EHLO busy", {{"EHLO", "421 later\r\n"}}, -1, SMTPClient::TEMPFAIL, {421}, false},
      {"sender refused", {{"MAIL", "451 try later\r\n"}}, -1, SMTPClient::TEMPFAIL, {451}, false},
      {"one recipient refused, sender goes on", {{"RCPT TO:<bad@", "550 no such user\r\n"}}, 0,
       SMTPClient::SENT, {550}, true},
      {"one recipient refused, sender gives up", {{"RCPT TO:<bad@", "550 no such user\r\n"}}, -1,
       SMTPClient::PERMFAIL, {550}, false},
      {"every recipient refused", {{"RCPT", "550 nobody\r\n"}}, 0, SMTPClient::PERMFAIL,
       {550, 550, 550}, false},
      {"DATA refused", {{"DATA", "554 no thanks\r\n"}}, -1, SMTPClient::PERMFAIL, {554}, false},
      {"text refused for now", {{".", "451 disk full\r\n"}}, -1, SMTPClient::TEMPFAIL, {451},
       true},
      {"multi-line refusal", {{".", "552-too\r\n552 big\r\n"}}, -1, SMTPClient::PERMFAIL, {552},
       true},
      {"connection dropped after EHLO", {{"MAIL", ""}}, -1, SMTPClient::TEMPFAIL, {}, false},
      {"garbage reply", {{"MAIL", "hello there\r\n"}}, -1, SMTPClient::TEMPFAIL, {}, false},
  };
  for (const char* ehlo : {kEhloPipe, kEhloPlain}) {
    for (const ClientCase& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (ehlo == kEhloPipe ? " (pipelining)" : " (plain)"));
      std::map<std::string, std::string> script = good_server(ehlo);
      for (const auto& kv : k.changes) script[kv.first] = kv.second;
      ScriptedServer server(script);
      RecordingSender sender;
      sender.error_result = k.error_result;
      SMTPClient client;
      EXPECT_EQ(k.result, client.send(&sender, kLoopback, server.port()));
      // Without pipelining the client stops asking after a recipient that
      // ends the attempt; with it, every RCPT was already sent.
      std::vector<int> errors = k.errors;
      EXPECT_EQ(errors, sender.errors);
      EXPECT_EQ(k.data_sent, server.received("body"));
      if (k.result == SMTPClient::SENT) {
        EXPECT_EQ(k.errors.size(), client.refused().size());
      }
    }
  }
}

TEST(SMTPClientTest, WhatTheServerReceives) {
  ScriptedServer server(good_server(kEhloPipe));
  RecordingSender sender;
  sender.from = "<>";
  sender.rcpts = {"b@y.test"};
  sender.received = "Received: from client.test by relay.test";
  sender.text = "Subject: s\n\n.hidden\r\nbody\xc3\xa9";
  SMTPClient client;
  ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
  std::vector<std::string> lines = server.lines();
  std::vector<std::string> want = {
      "EHLO client.test",
      "MAIL FROM:<> SIZE=74",  // 42 + 12 + 2 + 10 + 8 bytes as sent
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

TEST(SMTPClientTest, ParametersOnlyWhenOffered) {
  const struct {
    const char* ehlo;
    const char* mail;
  } cases[] = {
      {"250-srv\r\n250 PIPELINING\r\n", "MAIL FROM:<a@x.test>"},
      {"250-srv\r\n250 8BITMIME\r\n", "MAIL FROM:<a@x.test> BODY=8BITMIME"},
      {"250-srv\r\n250 SIZE\r\n", "MAIL FROM:<a@x.test> SIZE=7"},
      {"250-srv\r\n250-size 5000\r\n250 8bitmime\r\n", "MAIL FROM:<a@x.test> SIZE=7 BODY=8BITMIME"},
  };
  for (const auto& c : cases) {
    Script script = good_server(c.ehlo);
    ScriptedServer server(script);
    RecordingSender sender;
    sender.rcpts = {"b@y.test"};
    sender.text = "\xc3\xa9t\xc3\xa9";  // 5 bytes and CRLF, 8-bit
    SMTPClient client;
    EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, server.port()));
    std::vector<std::string> lines = server.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.mail)) << c.mail;
  }
}

TEST(SMTPClientTest, UnsendableTextIsRefusedBeforeConnecting) {
  ScriptedServer server(good_server(kEhloPipe));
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
  sender.rcpts.clear();
  EXPECT_EQ(SMTPClient::PERMFAIL, client.send(&sender, kLoopback, server.port()));
  EXPECT_TRUE(server.lines().empty());
}

TEST(SMTPClientTest, NoServerOrNoReplyIsTemporary) {
  u_int16_t closed;
  {
    ScriptedServer gone{Script()};
    closed = gone.port();
  }
  RecordingSender sender;
  SMTPClient client;
  EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, closed));
  EXPECT_EQ(0, client.last_code());

  ScriptedServer silent(Script{{"GREETING", "220 srv\r\n"}});  // never answers EHLO
  SMTPClientParams p;
  p.reply_ms_ = 200;
  SMTPClient impatient(p);
  EXPECT_EQ(SMTPClient::TEMPFAIL, impatient.send(&sender, kLoopback, silent.port()));
  EXPECT_TRUE(sender.errors.empty());
}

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
