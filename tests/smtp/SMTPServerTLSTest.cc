// STARTTLS and AUTH on the server side: real clients (swaks, smtplib,
// openssl s_client) with certificates made by the test, and the hostile
// inputs: garbage or a cut handshake, a stalled one, commands pipelined
// behind STARTTLS, bad base64, password guessing.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubix/io/IO.h"
#include "nubix/io/TLSClient.h"
#include "nubix/io/TLSContext.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPServer.h"
#include "nubix/util/AuthThrottle.h"
#include "nubix/util/PasswordFile.h"
#include "nubix/util/SASL.h"
#include "tests/smtp/PeerProcess.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::kLoopback;
using test::LogWatch;
using test::MailStore;
using test::RawClient;
using test::TestCerts;

const std::string kPython = NUBIX_PYTHON3;
const std::string kSwaks = NUBIX_SWAKS;
const std::string kPeers = NUBIX_SMTP_PEERS_DIR;
const char* const kUser = "alice";
const char* const kPassword = "s3cret-Passw0rd";

// A yescrypt hash of password with a fresh salt.
std::string hash_of(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof(setting)) == nullptr) return "";
  std::unique_ptr<crypt_data> data(new crypt_data());
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(*data));
  return out != nullptr ? out : "";
}

// A handler that records messages and the user its session authenticated.
class AuthRecordingHandler : public test::RecordingHandler {
 public:
  AuthRecordingHandler(MailStore* store, std::vector<std::string>* users, std::mutex* mu)
      : RecordingHandler(store), users_(users), mu_(mu) {}
  void authenticated(const char* user) override {
    RecordingHandler::authenticated(user);
    std::lock_guard<std::mutex> g(*mu_);
    users_->push_back(user);
  }

 private:
  std::vector<std::string>* const users_;
  std::mutex* const mu_;
};

class Factory : public SMTPHandlerFactory {
 public:
  explicit Factory(MailStore* store) : store_(store) {}
  SMTPHandler* new_handler(in_addr_t, u_int16_t) override {
    return new AuthRecordingHandler(store_, &users_, &mu_);
  }
  std::vector<std::string> users() {
    std::lock_guard<std::mutex> g(mu_);
    return users_;
  }

 private:
  MailStore* const store_;
  std::mutex mu_;
  std::vector<std::string> users_;
};

// The TLS side of a RawClient after its STARTTLS was answered: the
// handshake (the certificate checked against the test CA), then protocol
// lines over TLS.
class TLSLines {
 public:
  TLSLines(TLSContext* ctx, int fd) : tls_(ctx, fd) { tls_.set_peer_name("localhost", 0); }
  int handshake() { return tls_.handshake(5000); }
  bool send(const std::string& s) {
    return tls_.timeout_writeall(s.data(), s.size(), 5000) == static_cast<int>(s.size());
  }
  // The next reply line by line up to its last; empty when none came.
  std::string reply() {
    std::string r;
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol + 2);
        buf_.erase(0, eol + 2);
        r += line;
        if (line.size() < 4 || line[3] != '-') return r;
        continue;
      }
      char c[4096];
      int n = tls_.timeout_read(c, sizeof(c), 5000);
      if (n <= 0) return r;
      buf_.append(c, static_cast<size_t>(n));
    }
  }
  int code() {
    std::string r = reply();
    return r.size() >= 3 ? atoi(r.c_str()) : 0;
  }

 private:
  TLSClient tls_;
  std::string buf_;
};

class ServerTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clients here write to connections the server may have closed.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new test::TempDir();
    certs_ = new TestCerts(dir_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_EQ("", certs_->error());
    std::string why;
    tls_.reset(TLSContext::new_server(certs_->local_cert, certs_->local_key, &why));
    ASSERT_NE(nullptr, tls_) << why;
    client_tls_.reset(TLSContext::new_client(true, certs_->ca, &why));
    ASSERT_NE(nullptr, client_tls_) << why;
    passwd_path_ = dir_->file("passwd");
    ASSERT_TRUE(test::write_file(passwd_path_, std::string("# test users\n") + kUser + ":" +
                                                   hash_of(kPassword) + "\n"));
    passwords_.reset(new PasswordFile(passwd_path_));
    ASSERT_EQ(0, passwords_->load());
    AuthThrottle::config_t tc;
    tc.max_failures = 5;
    tc.delay_ms = 1;
    tc.max_delay_ms = 5;
    throttle_.reset(new AuthThrottle(tc));
    auth_.reset(new SMTPAuthenticator(passwords_.get(), throttle_.get()));
    params_.domain_ = "mx.test";
    params_.idle_ms_ = 10000;
    params_.tls_ = tls_.get();
    params_.auth_ = auth_.get();
  }
  void TearDown() override {
    if (server_ != nullptr) server_->stop();
  }

  void start() {
    server_.reset(new SMTPServer(&factory_, params_));
    ASSERT_EQ(0, server_->start(kLoopback, 0));
  }
  std::string port() const { return std::to_string(server_->port()); }

  // A client greeted and past EHLO (its reply in *ehlo when asked for).
  std::unique_ptr<RawClient> greeted(in_addr_t from = 0, std::string* ehlo = nullptr) {
    std::unique_ptr<RawClient> c(new RawClient(server_->port(), from));
    EXPECT_EQ(220, c->code());
    c->send("EHLO client.test\r\n");
    std::string r = c->reply();
    EXPECT_EQ(0u, r.find("250")) << r;
    if (ehlo != nullptr) *ehlo = r;
    return c;
  }

  // A client past STARTTLS and its handshake; null when they failed.
  std::unique_ptr<TLSLines> over_tls(RawClient* c) {
    c->send("STARTTLS\r\n");
    std::string r = c->reply();
    EXPECT_EQ("220 2.0.0 Ready to start TLS\r\n", r);
    std::unique_ptr<TLSLines> t(new TLSLines(client_tls_.get(), c->fd()));
    if (t->handshake() != 0) return nullptr;
    return t;
  }

  static std::string plain(const std::string& user, const std::string& password) {
    return SASL::encode_plain("", user, password);
  }

  static test::TempDir* dir_;
  static TestCerts* certs_;
  std::unique_ptr<TLSContext> tls_, client_tls_;
  std::string passwd_path_;
  std::unique_ptr<PasswordFile> passwords_;
  std::unique_ptr<AuthThrottle> throttle_;
  std::unique_ptr<SMTPAuthenticator> auth_;
  SMTPServerParams params_;
  MailStore store_;
  Factory factory_{&store_};
  std::unique_ptr<SMTPServer> server_;
};

test::TempDir* ServerTLSTest::dir_ = nullptr;
TestCerts* ServerTLSTest::certs_ = nullptr;

// What EHLO offers: STARTTLS with a certificate and outside TLS only;
// AUTH inside TLS, or on loopback when allowed there.
TEST_F(ServerTLSTest, EhloOffersStartTLSOutsideAndAuthInside) {
  start();
  std::string ehlo;
  auto c = greeted(0, &ehlo);
  EXPECT_NE(std::string::npos, ehlo.find("250-STARTTLS\r\n")) << ehlo;
  EXPECT_EQ(std::string::npos, ehlo.find("AUTH")) << ehlo;
  c->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ("538 5.7.11 Encryption required for requested authentication mechanism\r\n",
            c->reply());
  auto t = over_tls(c.get());
  ASSERT_NE(nullptr, t);
  t->send("EHLO client.test\r\n");
  std::string inside = t->reply();
  EXPECT_EQ(std::string::npos, inside.find("STARTTLS")) << inside;
  EXPECT_NE(std::string::npos, inside.find("250-AUTH PLAIN LOGIN\r\n")) << inside;
  t->send("STARTTLS\r\n");
  EXPECT_EQ("503 5.5.1 TLS already active\r\n", t->reply());
  server_->stop();
  server_.reset();

  // Without a context or an authenticator: neither, and both answer 502.
  params_.tls_ = nullptr;
  params_.auth_on_loopback_ = true;
  start();
  c = greeted(0, &ehlo);
  EXPECT_EQ(std::string::npos, ehlo.find("STARTTLS")) << ehlo;
  EXPECT_NE(std::string::npos, ehlo.find("250-AUTH PLAIN LOGIN\r\n")) << ehlo;
  c->send("STARTTLS\r\n");
  EXPECT_EQ(502, c->code());
  server_->stop();
  server_.reset();
  params_.auth_ = nullptr;
  start();
  c = greeted(0, &ehlo);
  EXPECT_EQ(std::string::npos, ehlo.find("AUTH")) << ehlo;
  c->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ(502, c->code());
}

// The STARTTLS injection: commands sent in the same packet as STARTTLS are
// plain text and must not run inside TLS; the session starts over there.
TEST_F(ServerTLSTest, CommandsPipelinedBehindStartTLSAreDropped) {
  start();
  RawClient c(server_->port());
  EXPECT_EQ(220, c.code());
  c.send("EHLO client.test\r\nSTARTTLS\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<b@y.test>\r\n");
  EXPECT_EQ(250, c.code());
  EXPECT_EQ("220 2.0.0 Ready to start TLS\r\n", c.reply());
  TLSLines t(client_tls_.get(), c.fd());
  ASSERT_EQ(0, t.handshake());
  // Nothing from before counts: not the MAIL, not even the EHLO.
  t.send("RCPT TO:<b@y.test>\r\n");
  EXPECT_EQ(503, t.code());
  t.send("MAIL FROM:<a@x.test>\r\n");
  EXPECT_EQ("503 Send HELO or EHLO first\r\n", t.reply());
  t.send("EHLO client.test\r\nRCPT TO:<b@y.test>\r\n");
  EXPECT_EQ(250, t.code());
  EXPECT_EQ("503 Need MAIL before RCPT\r\n", t.reply());
  t.send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ(250, t.code());
  EXPECT_EQ(250, t.code());
  EXPECT_EQ(354, t.code());
  t.send("over tls\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(250, t.code());
  EXPECT_EQ(221, t.code());
  ASSERT_EQ(1u, store_.count());
  EXPECT_EQ("a@x.test", store_.taken()[0].from_);
}

// A handshake that fails or stalls ends that connection only, within the
// idle limit, without a plain-text 421 in the middle of TLS.
TEST_F(ServerTLSTest, BadHandshakesEndOnlyTheirConnection) {
  params_.idle_ms_ = 400;
  start();
  LogWatch log;

  // Garbage instead of a ClientHello.
  auto garbage = greeted();
  garbage->send("STARTTLS\r\n");
  EXPECT_EQ(220, garbage->code());
  garbage->send("EHLO this is not a ClientHello\r\n");

  // A handshake cut in the middle: half a ClientHello, then the client
  // goes. The ClientHello is a real one, caught on a socket pair.
  std::string hello;
  {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    {
      TLSClient client(client_tls_.get(), sv[0]);
      client.set_peer_name("localhost", 0);
      client.set_nonblocking(true);
      EXPECT_EQ(IOAGAIN, client.handshake_step());
    }
    char buf[4096];
    ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 10);
    hello.assign(buf, static_cast<size_t>(n));
    close(sv[0]);
    close(sv[1]);
  }
  auto cut = greeted();
  cut->send("STARTTLS\r\n");
  EXPECT_EQ(220, cut->code());
  cut->send(hello.substr(0, hello.size() / 2));
  usleep(20 * 1000);
  cut->close();

  // A stalled one: STARTTLS, then three bytes of a record and silence.
  auto stalled = greeted();
  stalled->send("STARTTLS\r\n");
  EXPECT_EQ(220, stalled->code());
  stalled->send(std::string("\x16\x03\x01", 3));

  // Meanwhile another client is served, over TLS.
  auto good = greeted();
  auto t = over_tls(good.get());
  ASSERT_NE(nullptr, t);
  t->send("EHLO client.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(354, t->code());
  t->send("served\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(221, t->code());

  EXPECT_TRUE(garbage->closed_by_peer(2000));
  EXPECT_EQ("", garbage->reply(10));  // no plain-text reply to the garbage
  EXPECT_TRUE(stalled->closed_by_peer(3000));
  EXPECT_EQ("", stalled->reply(10));  // and no plain-text 421 to the stall
  EXPECT_TRUE(test::wait_for([&] { return server_->stats().active == 0; }));
  EXPECT_TRUE(test::wait_for([&] { return log.contains("timed out"); }));
  EXPECT_EQ(1u, store_.count());
}

// AUTH's exchanges and replies, on loopback where it is allowed there.
TEST_F(ServerTLSTest, AuthExchangesAndReplies) {
  params_.auth_on_loopback_ = true;
  start();
  const std::string user_b64 = SASL::base64_encode(kUser);
  const std::string pw_b64 = SASL::base64_encode(kPassword);
  const std::string bad_b64 = SASL::base64_encode("wrong");
  struct Step {
    std::string send;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string ok = "235 2.7.0 Authentication successful\r\n";
  const std::string invalid = "535 5.7.8 Authentication credentials invalid\r\n";
  const std::string undecodable = "501 5.5.2 Cannot decode response\r\n";
  const std::string cancelled = "501 5.7.0 Authentication cancelled\r\n";
  const std::string user_prompt = std::string("334 ") + SASL::LOGIN_USER_PROMPT + "\r\n";
  const std::string pw_prompt = std::string("334 ") + SASL::LOGIN_PASSWORD_PROMPT + "\r\n";
  const std::vector<Case> cases = {
      {"plain, initial response", {{"AUTH PLAIN " + plain(kUser, kPassword), ok},
                                   {"AUTH PLAIN " + plain(kUser, kPassword),
                                    "503 5.5.1 Already authenticated\r\n"}}},
      {"plain after the empty challenge",
       {{"AUTH plain", "334 \r\n"}, {plain(kUser, kPassword), ok}}},
      {"login", {{"AUTH LOGIN", user_prompt}, {user_b64, pw_prompt}, {pw_b64, ok}}},
      {"login, user in the command", {{"AUTH LOGIN " + user_b64, pw_prompt}, {pw_b64, ok}}},
      {"wrong password", {{"AUTH PLAIN " + plain(kUser, "wrong"), invalid}}},
      {"unknown user", {{"AUTH LOGIN", user_prompt},
                        {SASL::base64_encode("mallory"), pw_prompt},
                        {pw_b64, invalid}}},
      {"acting for another user",
       {{"AUTH PLAIN " + SASL::encode_plain("root", kUser, kPassword), invalid}}},
      {"invalid base64, initial", {{"AUTH PLAIN !!!!", undecodable}}},
      {"invalid base64, answer", {{"AUTH PLAIN", "334 \r\n"}, {"dGVzd", undecodable}}},
      {"invalid base64, password",
       {{"AUTH LOGIN", user_prompt}, {user_b64, pw_prompt}, {"%%%%", undecodable}}},
      {"cancelled", {{"AUTH LOGIN", user_prompt}, {"*", cancelled}}},
      {"unknown mechanism", {{"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n"}}},
      {"no mechanism", {{"AUTH", "501 5.5.4 Syntax: AUTH mechanism [initial-response]\r\n"}}},
      {"in a transaction",
       {{"MAIL FROM:<a@x.test>", "250 OK\r\n"},
        {"AUTH PLAIN " + plain(kUser, kPassword), "503 5.5.1 Mail transaction in progress\r\n"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = greeted();
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.send);
      c->send(s.send + "\r\n");
      EXPECT_EQ(s.reply, c->reply());
    }
    // The conversation goes on.
    c->send("NOOP\r\n");
    EXPECT_EQ(250, c->code());
    throttle_->succeeded("127.0.0.1");
  }
  EXPECT_EQ(4u, factory_.users().size());
  for (const std::string& u : factory_.users()) EXPECT_EQ(kUser, u);
  // Before EHLO.
  RawClient fresh(server_->port());
  EXPECT_EQ(220, fresh.code());
  fresh.send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ("503 5.5.1 Send EHLO first\r\n", fresh.reply());
}

// A submission listener takes MAIL only from an authenticated session, and
// the handler learns who it is.
TEST_F(ServerTLSTest, SubmissionNeedsAuthBeforeMail) {
  params_.auth_required_ = true;
  start();
  auto c = greeted();
  c->send("MAIL FROM:<a@x.test>\r\n");
  EXPECT_EQ("530 5.7.0 Authentication required\r\n", c->reply());
  auto t = over_tls(c.get());
  ASSERT_NE(nullptr, t);
  t->send("EHLO client.test\r\nMAIL FROM:<a@x.test>\r\n");
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(530, t->code());
  t->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ(235, t->code());
  t->send("MAIL FROM:<anyone@anywhere.test> AUTH=<>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n");
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(354, t->code());
  t->send("submitted\r\n.\r\n");
  EXPECT_EQ(250, t->code());
  EXPECT_EQ(std::vector<std::string>{kUser}, factory_.users());
  EXPECT_EQ(1u, store_.count());
}

// Password guessing: a wrong password 100 times from one address. Past the
// throttle's limit the peer gets 421 and the connection ends, even with the
// right password; another address still logs in.
TEST_F(ServerTLSTest, GuessingPeerIsLockedOut) {
  params_.auth_on_loopback_ = true;
  params_.max_per_peer_ = 200;
  start();
  const in_addr_t guesser = inet_addr("127.0.0.2");
  int invalid = 0, locked = 0;
  std::unique_ptr<RawClient> c;
  for (int i = 0; i < 100; ++i) {
    if (c == nullptr) c = greeted(guesser);
    c->send("AUTH PLAIN " + plain(kUser, "guess" + std::to_string(i)) + "\r\n");
    std::string r = c->reply();
    if (r.compare(0, 4, "535 ") == 0) {
      ++invalid;
      continue;
    }
    EXPECT_EQ("421 mx.test 4.7.0 Too many failed authentication attempts, try again later\r\n",
              r);
    ++locked;
    EXPECT_TRUE(c->closed_by_peer());
    c.reset();
  }
  EXPECT_EQ(4, invalid);
  EXPECT_EQ(96, locked);
  c = greeted(guesser);
  c->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ(421, c->code());
  auto other = greeted(inet_addr("127.0.0.3"));
  other->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ(235, other->code());
}

// No AUTH line and no secret reaches the log, at debug level included.
TEST_F(ServerTLSTest, SecretsAreNeverLogged) {
  params_.auth_on_loopback_ = true;
  start();
  LogWatch log;
  auto c = greeted();
  c->send("AUTH PLAIN " + plain(kUser, kPassword) + "\r\n");
  EXPECT_EQ(235, c->code());
  auto d = greeted();
  d->send("AUTH LOGIN " + SASL::base64_encode(kUser) + "\r\n");
  EXPECT_EQ(334, d->code());
  d->send(SASL::base64_encode("wrong-" + std::string(kPassword)) + "\r\n");
  EXPECT_EQ(535, d->code());
  d->send("AUTH PLAIN\r\n");
  EXPECT_EQ(334, d->code());
  d->send("bm90IGJhc2U2NA!!\r\n");
  EXPECT_EQ(501, d->code());
  c->send("QUIT\r\n");
  d->send("QUIT\r\n");
  EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(d->closed_by_peer());
  EXPECT_TRUE(test::wait_for([&] { return log.contains("authentication failed"); }));
  const std::string text = log.since();
  EXPECT_TRUE(log.contains("command EHLO")) << "debug lines are on";
  for (const std::string& secret :
       {std::string(kPassword), plain(kUser, kPassword), SASL::base64_encode(kPassword),
        SASL::base64_encode("wrong-" + std::string(kPassword)), std::string("bm90IGJhc2U2NA"),
        std::string("AUTH PLAIN "), std::string("AUTH LOGIN ")}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
}

// The certificate is reloaded while sessions run: they go on, and new
// ones get the new certificate.
TEST_F(ServerTLSTest, ReloadWhileSessionsRun) {
  test::TempDir files;
  const std::string cert = files.file("cert.pem"), key = files.file("key.pem");
  auto copy = [](const std::string& from, const std::string& to) {
    std::string bytes;
    return test::read_file(from, &bytes) && test::write_file(to, bytes);
  };
  ASSERT_TRUE(copy(certs_->local_cert, cert) && copy(certs_->local_key, key));
  tls_.reset(TLSContext::new_server(cert, key));
  ASSERT_NE(nullptr, tls_);
  params_.tls_ = tls_.get();
  start();
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done.load()) {
      EXPECT_EQ(0, tls_->reload());
      usleep(1000);
    }
  });
  std::vector<std::unique_ptr<RawClient>> raws;
  std::vector<std::unique_ptr<TLSLines>> sessions;
  for (int i = 0; i < 4; ++i) {
    raws.push_back(greeted());
    sessions.push_back(over_tls(raws.back().get()));
    ASSERT_NE(nullptr, sessions.back());
    sessions.back()->send("EHLO client.test\r\n");
    EXPECT_EQ(250, sessions.back()->code());
  }
  for (int round = 0; round < 5; ++round) {
    for (auto& t : sessions) {
      t->send("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\nround\r\n.\r\n");
      EXPECT_EQ(250, t->code());
      EXPECT_EQ(250, t->code());
      EXPECT_EQ(354, t->code());
      EXPECT_EQ(250, t->code());
    }
  }
  done = true;
  reloader.join();
  EXPECT_EQ(20u, store_.count());

  // Another certificate in the same files: a new session gets it (so a
  // client that checks the name refuses it), the open ones go on.
  ASSERT_TRUE(copy(certs_->other_cert, cert) && copy(certs_->other_key, key));
  ASSERT_EQ(0, tls_->reload());
  auto fresh = greeted();
  fresh->send("STARTTLS\r\n");
  EXPECT_EQ(220, fresh->code());
  TLSLines refused(client_tls_.get(), fresh->fd());
  EXPECT_EQ(IOERROR, refused.handshake());
  for (auto& t : sessions) {
    t->send("NOOP\r\n");
    EXPECT_EQ(250, t->code());
  }
}

class ServerTLSPeersTest : public ServerTLSTest {};

TEST_F(ServerTLSPeersTest, SwaksSendsOverTLSWithPlainAndLogin) {
  start();
  for (const char* mech : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mech);
    test::ChildResult r = test::run_child(
        {kSwaks, "--server", "127.0.0.1", "--port", port(), "--tls", "--auth", mech,
         "--auth-user", kUser, "--auth-password", kPassword, "--from", "a@x.test", "--to",
         "b@y.test", "--helo", "client.test", "--body", std::string("via swaks ") + mech});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("235 2.7.0 Authentication successful")) << r.out;
  }
  ASSERT_EQ(2u, store_.count());
  EXPECT_EQ((std::vector<std::string>{kUser, kUser}), factory_.users());
  // A wrong password: 535, nothing taken.
  test::ChildResult r = test::run_child(
      {kSwaks, "--server", "127.0.0.1", "--port", port(), "--tls", "--auth", "LOGIN",
       "--auth-user", kUser, "--auth-password", "wrong", "--from", "a@x.test", "--to",
       "b@y.test"});
  EXPECT_NE(0, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("535 5.7.8")) << r.out;
  EXPECT_EQ(2u, store_.count());
}

TEST_F(ServerTLSPeersTest, SmtplibStartsTLSAndLogsIn) {
  start();
  for (const char* mech : {"plain", "login"}) {
    test::ChildResult r = test::run_child({kPython, kPeers + "/smtplib_tls_client.py", port(),
                                           certs_->ca, kUser, kPassword, mech});
    EXPECT_EQ(0, r.exit_code) << mech << ": " << r.out << r.err;
  }
  ASSERT_EQ(2u, store_.count());
  EXPECT_EQ("Subject: over tls\r\n\r\nsent over TLS\r\n", store_.taken()[0].msg_);
}

TEST_F(ServerTLSPeersTest, OpenSSLClientStartsTLS) {
  start();
  // s_client reads its commands from standard input: a shell gives them.
  const std::string script =
      "(sleep 1; printf 'EHLO client.test\\n'; sleep 0.5; printf 'QUIT\\n'; sleep 0.5) | " +
      std::string(TestCerts::OPENSSL) + " s_client -starttls smtp -connect 127.0.0.1:" + port() +
      " -CAfile " + certs_->ca + " -verify_hostname localhost -verify_return_error -crlf -quiet";
  test::ChildResult r = test::run_child({"/bin/sh", "-c", script});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("250-AUTH PLAIN LOGIN")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("STARTTLS")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("221 ")) << r.out;
}

}  // namespace
}  // namespace nubix
