// The client's STARTTLS and AUTH against an aiosmtpd next hop run as a
// child (tests/smtp/peers/tls_sink.py) with certificates made by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/io/TLSContext.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/util/ClientCredentials.h"
#include "nubix/util/SASL.h"
#include "tests/smtp/PeerProcess.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::kLoopback;
using test::PeerProcess;
using test::TestCerts;

// Both values come from macros the build must define; without them this file does not compile.
const std::string kPython = NUBIX_PYTHON3;
const std::string kPeers = NUBIX_SMTP_PEERS_DIR;
const std::string kUser = "relay-user";
// The password holds a colon, and the credentials file written in the AUTH test puts it after
// "user:", so that test passes only if everything after the first colon is kept.
const std::string kPassword = "s3cret-Pa55:word";

// One next hop: a peer script (the sink unless said otherwise) with its
// options, and what it printed.
class Hop {
 public:
  // The peer's first line is expected to be "port N"; when it is not (or nothing comes within
  // PeerProcess::line's 10 s), port_ stays 0 and the tests print start_line_ in their ASSERT_NE
  // message.
  explicit Hop(const std::vector<std::string>& options,
               const std::string& script = "tls_sink.py")
      : proc_(argv(script, options)) {
    std::string l = proc_.line();
    // For "port 2525", substr(5) is "2525" and port_ becomes 2525; std::stoi throws if no number
    // follows "port ".
    if (l.compare(0, 5, "port ") == 0) port_ = static_cast<u_int16_t>(std::stoi(l.substr(5)));
    start_line_ = l;
  }

  u_int16_t port() const { return port_; }
  const std::string& start_line() const { return start_line_; }

  // Its lines up to and with the closed-th "CLOSED" (fewer when it stops
  // printing first).
  std::vector<std::string> until_closed(int closed = 1) {
    std::vector<std::string> lines;
    // One call drains exactly one connection's output when closed is 1, so a hop reused across
    // cases hands each case only its own lines.
    while (closed > 0) {
      std::string l = proc_.line();
      // PeerProcess::line returns "" on timeout or end of output, so an empty line the peer
      // printed would also end the loop early.
      if (l.empty()) break;
      lines.push_back(l);
      if (l == "CLOSED") --closed;
    }
    return lines;
  }

 private:
  static std::vector<std::string> argv(const std::string& script,
                                       const std::vector<std::string>& options) {
    // execv does no PATH search, so argv[0] must be the interpreter's full path and the script is
    // passed as its first argument.
    std::vector<std::string> a = {kPython, kPeers + "/" + script};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }

  PeerProcess proc_;
  u_int16_t port_ = 0;
  std::string start_line_;
};

// A line shorter than prefix compares unequal, so it is never counted.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

// Only used to put everything a hop printed into failure messages.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// A local IPv4 address off the loopback network, or 0.
in_addr_t outside_address() {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  in_addr_t found = 0;
  for (struct ifaddrs* i = all; i != nullptr && found == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr_t a = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    // Checks the top octet as well as the flag, so a 127.x address on an interface not marked
    // loopback is still skipped.
    if ((ntohl(a) >> 24) != 127) found = a;
  }
  freeifaddrs(all);
  return found;
}

// The CA, certificates and the two client contexts are made once for the whole suite and shared by
// every test; they are raw static pointers freed in TearDownTestSuite.
class SMTPClientTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As App does for a daemon: OpenSSL writes to the socket with write(2),
    // and a hop that closed first must not end the process.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new test::TempDir();
    certs_ = new TestCerts(dir_->path());
    std::string why;
    // why is not checked here and is overwritten by the second call; a failed context shows up as
    // a null pointer in SetUp.
    verifying_ = TLSContext::new_client(true, certs_->ca, &why);
    trusting_ = TLSContext::new_client(false, std::string(), &why);
  }
  static void TearDownTestSuite() {
    delete verifying_;
    delete trusting_;
    delete certs_;
    delete dir_;
  }
  // SetUpTestSuite cannot fail a test, so every test checks here that the certificates and both
  // contexts exist before using them.
  void SetUp() override {
    ASSERT_EQ("", certs_->error());
    ASSERT_NE(nullptr, verifying_);
    ASSERT_NE(nullptr, trusting_);
  }

  // With a certificate and key the sink offers STARTTLS; without options it speaks plain SMTP
  // only.
  static std::vector<std::string> tls_options() {
    return {"--cert", certs_->local_cert, "--key", certs_->local_key};
  }
  // Adding the user and password makes the hop offer AUTH and accept those credentials.
  static std::vector<std::string> auth_options() {
    std::vector<std::string> o = tls_options();
    o.insert(o.end(), {"--user", kUser, "--password", kPassword});
    return o;
  }

  // A 10 s reply limit and 5 s connect limit bound each test if a hop hangs.
  static SMTPClientParams params(SMTPClientParams::tls_t mode, TLSContext* ctx) {
    SMTPClientParams p;
    p.reply_ms_ = 10000;
    p.connect_ms_ = 5000;
    p.tls_ = mode;
    p.tls_context_ = ctx;
    return p;
  }

  // n goes into the subject, so the mails of a batch differ.
  static BasicSMTPMsg message(int n = 0) {
    return BasicSMTPMsg("a@x.test", "b@y.test",
                        "Subject: hop " + std::to_string(n) + "\r\n\r\ntext\r\n");
  }

  static test::TempDir* dir_;
  static TestCerts* certs_;
  static TLSContext* verifying_;  // trusts the test CA, checks names
  static TLSContext* trusting_;   // takes any certificate
};

test::TempDir* SMTPClientTLSTest::dir_ = nullptr;
TestCerts* SMTPClientTLSTest::certs_ = nullptr;
TLSContext* SMTPClientTLSTest::verifying_ = nullptr;
TLSContext* SMTPClientTLSTest::trusting_ = nullptr;

// NONE must stay in clear even when STARTTLS is offered, OPPORTUNISTIC must use TLS only when
// offered, and REQUIRED must give up on a hop that does not offer it.
TEST_F(SMTPClientTLSTest, EachModeAgainstHopsWithAndWithoutStartTLS) {
  Hop plain({});
  Hop tls(tls_options());
  ASSERT_NE(0, plain.port()) << plain.start_line();
  ASSERT_NE(0, tls.port()) << tls.start_line();
  struct Case {
    SMTPClientParams::tls_t mode;
    Hop* hop;
    int result;
    bool in_tls;
  } cases[] = {
      {SMTPClientParams::NONE, &tls, SMTPClient::SENT, false},
      {SMTPClientParams::OPPORTUNISTIC, &plain, SMTPClient::SENT, false},
      {SMTPClientParams::OPPORTUNISTIC, &tls, SMTPClient::SENT, true},
      {SMTPClientParams::REQUIRED, &tls, SMTPClient::SENT, true},
      {SMTPClientParams::REQUIRED, &plain, SMTPClient::TEMPFAIL, false},
  };
  for (const Case& c : cases) {
    // The mode is printed as its number, since tls_t has no names to print.
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) +
                 (c.hop == &tls ? " with STARTTLS" : " without STARTTLS"));
    SMTPClient client(params(c.mode, verifying_));
    BasicSMTPMsg msg = message();
    BasicSMTPSender sender("client.test", &msg);
    ASSERT_EQ(c.result, client.send(&sender, kLoopback, c.hop->port()));
    EXPECT_EQ(c.in_tls, client.tls_active());
    std::vector<std::string> lines = c.hop->until_closed();
    if (c.result == SMTPClient::SENT) {
      // The hop prints "MAIL tls=1" or "tls=0", so this proves which side of the handshake MAIL
      // was sent on.
      EXPECT_EQ(1, count_prefix(lines, std::string("MAIL tls=") + (c.in_tls ? "1" : "0")))
          << joined(lines);
      EXPECT_EQ(1, count_prefix(lines, "MSG ")) << joined(lines);
    } else {
      // Not a word of the mail went out in clear.
      EXPECT_EQ(0, count_prefix(lines, "MAIL")) << joined(lines);
      // The message has one recipient, so exactly one outcome is expected, carrying the reason.
      ASSERT_EQ(1u, client.recipients().size());
      EXPECT_EQ("TLS required but the server does not offer STARTTLS",
                client.recipients()[0].text_);
    }
  }
}

// Three hops whose certificates fail verification in different ways; the expired one is paired
// with local_key.
TEST_F(SMTPClientTLSTest, CertificatesThatDoNotVerifyAreRefused) {
  Hop other({"--cert", certs_->other_cert, "--key", certs_->other_key});
  Hop untrusted({"--cert", certs_->selfsigned_cert, "--key", certs_->selfsigned_key});
  Hop expired({"--cert", certs_->expired_cert, "--key", certs_->local_key});
  struct Case {
    const char* what;
    Hop* hop;
    SMTPClientParams::tls_t mode;
    const char* text;  // the recipient's text begins so
  } cases[] = {
      {"another name", &other, SMTPClientParams::REQUIRED,
       "TLS required but the TLS handshake with 127.0.0.1 failed: "},
      {"untrusted chain", &untrusted, SMTPClientParams::REQUIRED,
       "TLS required but the TLS handshake with 127.0.0.1 failed: "},
      {"expired", &expired, SMTPClientParams::REQUIRED,
       "TLS required but the TLS handshake with 127.0.0.1 failed: "},
      // Offered and failed: no falling back to plain text.
      {"untrusted, opportunistic", &untrusted, SMTPClientParams::OPPORTUNISTIC,
       "the TLS handshake with 127.0.0.1 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hops were built before the loop, so each case checks its own hop started before relying
    // on its port.
    ASSERT_NE(0, c.hop->port()) << c.hop->start_line();
    SMTPClient client(params(c.mode, verifying_));
    BasicSMTPMsg msg = message();
    BasicSMTPSender sender("client.test", &msg);
    EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, c.hop->port()));
    EXPECT_FALSE(client.tls_active());
    ASSERT_EQ(1u, client.recipients().size());
    // find() == 0 means the text begins with c.text; what follows it is the TLS library's reason,
    // which is not fixed.
    EXPECT_EQ(0u, client.recipients()[0].text_.find(c.text)) << client.recipients()[0].text_;
    std::vector<std::string> lines = c.hop->until_closed();
    EXPECT_EQ(0, count_prefix(lines, "MAIL")) << joined(lines);
  }

  // The certificate for another name is good when that is the name asked
  // for.
  SMTPClientParams p = params(SMTPClientParams::REQUIRED, verifying_);
  p.tls_peer_name_ = TestCerts::OTHER_NAME;
  SMTPClient client(p);
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, other.port()));
  EXPECT_TRUE(client.tls_active());
}

TEST_F(SMTPClientTLSTest, RequiredWithoutAVerifyingContextSendsNothing) {
  Hop tls(tls_options());
  ASSERT_NE(0, tls.port()) << tls.start_line();
  // REQUIRED must refuse both with no context at all and with one that accepts any certificate.
  TLSContext* contexts[] = {nullptr, trusting_};
  for (TLSContext* ctx : contexts) {
    SMTPClient client(params(SMTPClientParams::REQUIRED, ctx));
    BasicSMTPMsg msg = message();
    BasicSMTPSender sender("client.test", &msg);
    EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, tls.port()));
    EXPECT_EQ(0u, client.recipients()[0].text_.find("TLS required but "));
  }
  // It did not even connect: the next line is the connection below.
  SMTPClient client(params(SMTPClientParams::OPPORTUNISTIC, trusting_));
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, tls.port()));
  std::vector<std::string> lines = tls.until_closed();
  // One OPEN for three client.send calls shows that the two REQUIRED attempts never connected.
  EXPECT_EQ(1, count_prefix(lines, "OPEN")) << joined(lines);
  EXPECT_EQ(1, count_prefix(lines, "MAIL tls=1")) << joined(lines);
}

TEST_F(SMTPClientTLSTest, ReplyForgedBeforeTheHandshakeIsDropped) {
  // The hop sends "554 ..." right after its 220 to STARTTLS: a client that
  // kept it would take it for the answer to its EHLO inside TLS.
  Hop hop({certs_->local_cert, certs_->local_key}, "inject_hop.py");
  // inject_hop.py takes the certificate and key as plain arguments, not as --cert and --key.
  ASSERT_NE(0, hop.port()) << hop.start_line();
  SMTPClient client(params(SMTPClientParams::REQUIRED, verifying_));
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  // SENT with one "MSG " line is only possible if the reply sent before the handshake was
  // discarded rather than taken as the EHLO answer.
  EXPECT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, hop.port()))
      << client.recipients()[0].text_;
  EXPECT_TRUE(client.tls_active());
  std::vector<std::string> lines = hop.until_closed();
  EXPECT_EQ(1, count_prefix(lines, "MSG ")) << joined(lines);
}

TEST_F(SMTPClientTLSTest, StalledHandshakeEndsWithinTheReplyLimit) {
  // With "stall" the hop offers STARTTLS but never finishes the handshake.
  Hop hop({certs_->local_cert, certs_->local_key, "stall"}, "inject_hop.py");
  ASSERT_NE(0, hop.port()) << hop.start_line();
  SMTPClientParams p = params(SMTPClientParams::OPPORTUNISTIC, verifying_);
  // 300 ms instead of 10 s, so the 5 s bound below shows the reply limit also ends the handshake.
  p.reply_ms_ = 300;
  SMTPClient client(p);
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&sender, kLoopback, hop.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(0u, client.recipients()[0].text_.find("the TLS handshake with 127.0.0.1 failed: "))
      << client.recipients()[0].text_;
  // The hop saw the client close exactly once.
  EXPECT_EQ(1, count_prefix(hop.until_closed(), "CLOSED"));
}

TEST_F(SMTPClientTLSTest, AuthPlainOrLoginInsideTLSWithoutTheSecretInTheLog) {
  // The log check below only means something if the client's debug lines are actually logged.
  ASSERT_TRUE(log_enabled(LOG_DEBUG, "/nubix/smtp/client"));
  test::TempDir dir;
  const std::string file = dir.file("relay.auth");
  ASSERT_TRUE(test::write_file(file, kUser + ":" + kPassword + "\n"));
  // The file is made owner-only before load() reads it.
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  ClientCredentials creds;
  std::string why;
  ASSERT_EQ(0, creds.load(file, &why)) << why;

  std::vector<std::string> login_only = auth_options();
  // --no-plain leaves LOGIN as the only mechanism, so the client must pick it.
  login_only.push_back("--no-plain");
  Hop both(auth_options());
  Hop login(login_only);
  struct Case {
    Hop* hop;
    bool from_file;
    const char* mechanism;
  } cases[] = {{&both, false, "PLAIN"}, {&login, true, "LOGIN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    ASSERT_NE(0, c.hop->port()) << c.hop->start_line();
    SMTPClientParams p = params(SMTPClientParams::REQUIRED, verifying_);
    if (c.from_file) {
      p.credentials_ = &creds;
    } else {
      p.auth_user_ = kUser;
      p.auth_password_ = kPassword;
    }
    SMTPClient client(p);
    BasicSMTPMsg msg = message();
    BasicSMTPSender sender("client.test", &msg);
    // Made just before send so that since() holds only this conversation.
    test::LogWatch w;
    ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, c.hop->port()));
    EXPECT_EQ(c.mechanism, client.auth_mechanism());
    std::vector<std::string> lines = c.hop->until_closed();
    EXPECT_EQ(1, count_prefix(lines, std::string("AUTH ") + c.mechanism + " ok")) << joined(lines);
    EXPECT_EQ(1, count_prefix(lines, "MAIL tls=1 auth=" + kUser)) << joined(lines);

    // The conversation was logged line by line, the secret in no form.
    const std::string log = w.since();
    EXPECT_NE(std::string::npos, log.find("> EHLO client.test")) << log;
    // Each form the secret could take on the wire: the raw password, its base64 as in LOGIN, the
    // whole PLAIN blob with an empty authorization identity, and the base64 user name as in LOGIN.
    for (const std::string& secret :
         {kPassword, SASL::base64_encode(kPassword), SASL::encode_plain("", kUser, kPassword),
          SASL::base64_encode(kUser)}) {
      EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
    }
  }
}

// The hop answers AUTH with c.reply; a 5xx reply must fail every mail of the batch for good and a
// 4xx for now, each carrying the code and text without the code.
TEST_F(SMTPClientTLSTest, RefusedAuthDecidesEveryMailOfTheBatch) {
  struct Case {
    const char* reply;
    int result;
    int code;
    const char* text;
  } cases[] = {
      {"535 5.7.8 Credentials refused by hop.test", SMTPClient::PERMFAIL, 535,
       "5.7.8 Credentials refused by hop.test"},
      {"454 4.7.0 Try again later", SMTPClient::TEMPFAIL, 454, "4.7.0 Try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> o = tls_options();
    // The hop is given a password other than the client's, so the refusal is expected.
    o.insert(o.end(), {"--user", kUser, "--password", "another password", "--auth-fail", c.reply});
    Hop hop(o);
    ASSERT_NE(0, hop.port()) << hop.start_line();
    SMTPClientParams p = params(SMTPClientParams::REQUIRED, verifying_);
    p.auth_user_ = kUser;
    p.auth_password_ = kPassword;
    SMTPClient client(p);
    BasicSMTPMsg msgs[3] = {message(0), message(1), message(2)};
    std::vector<std::unique_ptr<BasicSMTPSender>> senders;
    std::vector<SMTPSender*> batch;
    for (BasicSMTPMsg& m : msgs) {
      senders.emplace_back(new BasicSMTPSender("client.test", &m));
      batch.push_back(senders.back().get());
    }
    test::LogWatch w;
    // send_batch returns how many mails were sent: none here.
    EXPECT_EQ(0u, client.send_batch(batch, kLoopback, hop.port()));
    ASSERT_EQ(3u, client.batch_results().size());
    for (const SMTPClient::MailResult& r : client.batch_results()) {
      EXPECT_EQ(c.result, r.result_);
      ASSERT_EQ(1u, r.recipients_.size());
      EXPECT_EQ(c.code, r.recipients_[0].code_);
      EXPECT_EQ(c.text, r.recipients_[0].text_);
    }
    std::vector<std::string> lines = hop.until_closed();
    // AUTH was tried once for the whole batch, not once per mail, and no MAIL followed.
    EXPECT_EQ(1, count_prefix(lines, "AUTH PLAIN fail")) << joined(lines);
    EXPECT_EQ(0, count_prefix(lines, "MAIL")) << joined(lines);
    EXPECT_FALSE(w.contains(kPassword));
  }
}

TEST_F(SMTPClientTLSTest, AuthInClearOnlyOnLoopback) {
  const in_addr_t outside = outside_address();
  // The hop listens on every address and offers AUTH without TLS, so only the client's own rule
  // decides whether it authenticates.
  Hop hop({"--host", "0.0.0.0", "--user", kUser, "--password", kPassword, "--auth-in-clear"});
  ASSERT_NE(0, hop.port()) << hop.start_line();
  SMTPClientParams p = params(SMTPClientParams::OPPORTUNISTIC, verifying_);
  p.auth_user_ = kUser;
  p.auth_password_ = kPassword;
  SMTPClient client(p);
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  // Over loopback the client sends AUTH PLAIN in clear and the mail goes through.
  ASSERT_EQ(SMTPClient::SENT, client.send(&sender, kLoopback, hop.port()));
  EXPECT_FALSE(client.tls_active());
  EXPECT_EQ("PLAIN", client.auth_mechanism());
  std::vector<std::string> lines = hop.until_closed();
  EXPECT_EQ(1, count_prefix(lines, "MAIL tls=0 auth=" + kUser)) << joined(lines);

  // The loopback half has run by now; only the refusal off loopback needs an outside address.
  if (outside == 0) GTEST_SKIP() << "no address off the loopback network";
  // A fresh sender for the same message, since the first one has been used.
  BasicSMTPSender again("client.test", &msg);
  EXPECT_EQ(SMTPClient::TEMPFAIL, client.send(&again, outside, hop.port()));
  EXPECT_EQ("AUTH not sent: the connection to the server is not protected by TLS",
            client.recipients()[0].text_);
  lines = hop.until_closed();
  EXPECT_EQ(0, count_prefix(lines, "AUTH")) << joined(lines);
  EXPECT_EQ(0, count_prefix(lines, "MAIL")) << joined(lines);
}

// One connection must carry all the mails under one handshake and one AUTH; a second client
// sharing the context must then resume that session.
TEST_F(SMTPClientTLSTest, BatchKeepsOneTLSSessionAndTheNextConnectionResumesIt) {
  Hop hop(auth_options());
  ASSERT_NE(0, hop.port()) << hop.start_line();
  // A context of this test's own: nothing kept for this hop yet.
  std::string why;
  // A context of its own keeps sessions stored by earlier tests in the shared contexts from making
  // the first connection look resumed.
  std::unique_ptr<TLSContext> ctx(TLSContext::new_client(true, certs_->ca, &why));
  ASSERT_NE(nullptr, ctx) << why;
  SMTPClientParams p = params(SMTPClientParams::REQUIRED, ctx.get());
  p.auth_user_ = kUser;
  p.auth_password_ = kPassword;
  // 20 mails make one OPEN against 20 "MAIL" lines a clear sign the connection was reused.
  const size_t kMails = 20;
  std::vector<BasicSMTPMsg> msgs;
  for (size_t i = 0; i < kMails; ++i) msgs.push_back(message(static_cast<int>(i)));
  std::vector<std::unique_ptr<BasicSMTPSender>> senders;
  std::vector<SMTPSender*> batch;
  for (BasicSMTPMsg& m : msgs) {
    senders.emplace_back(new BasicSMTPSender("client.test", &m));
    batch.push_back(senders.back().get());
  }
  SMTPClient client(p);
  EXPECT_EQ(kMails, client.send_batch(batch, kLoopback, hop.port()));
  EXPECT_TRUE(client.tls_active());
  EXPECT_FALSE(client.tls_resumed());
  std::vector<std::string> lines = hop.until_closed();
  EXPECT_EQ(1, count_prefix(lines, "OPEN")) << joined(lines);
  EXPECT_EQ(1, count_prefix(lines, "AUTH PLAIN ok")) << joined(lines);
  EXPECT_EQ(static_cast<int>(kMails), count_prefix(lines, "MAIL tls=1 auth=" + kUser))
      << joined(lines);
  EXPECT_EQ(static_cast<int>(kMails), count_prefix(lines, "MSG ")) << joined(lines);

  // later shares p and thus ctx, which is where the resumed session comes from.
  SMTPClient later(p);
  BasicSMTPMsg msg = message();
  BasicSMTPSender sender("client.test", &msg);
  ASSERT_EQ(SMTPClient::SENT, later.send(&sender, kLoopback, hop.port()));
  EXPECT_TRUE(later.tls_resumed());
  lines = hop.until_closed();
  EXPECT_EQ(1, count_prefix(lines, "MAIL tls=1 auth=" + kUser)) << joined(lines);
}

}  // namespace
}  // namespace nubix
