// nubixd's STARTTLS and AUTH as real processes: swaks, Python's smtplib and
// openssl s_client against the daemon, an aiosmtpd next hop with TLS and
// AUTH behind it, certificates made by the test, and the start-up refusals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NubixdProcess.h"
#include "nubix/util/SASL.h"
#include "tests/smtp/PeerProcess.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

const std::string kPython = NUBIX_PYTHON3;
const std::string kSwaks = NUBIX_SWAKS;
const std::string kPeers = NUBIX_SMTP_PEERS_DIR;
const std::string kUser = "alice";
const std::string kPassword = "Corr3ct-horse:battery";
const std::string kRelayUser = "relay-user";
const std::string kRelayPassword = "hop-Secret-77";

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// A daemon's directory with certificates, a password file for kUser (a
// SHA-512 crypt hash made by openssl) and the daemon's log at debug level.
class NubixdTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.error().empty()) << certs_.error();
    ChildResult r = run_child({TestCerts::OPENSSL, "passwd", "-6", kPassword});
    ASSERT_EQ(0, r.exit_code) << r.err;
    ASSERT_TRUE(write_file(auth_file_, "# users\n" + kUser + ":" + r.out));
    ASSERT_TRUE(write_file(relay_auth_file_, kRelayUser + ":" + kRelayPassword + "\n"));
    ASSERT_EQ(0, chmod(relay_auth_file_.c_str(), 0600));
  }

  // The settings of a daemon that offers STARTTLS and AUTH.
  std::string server_settings() const {
    return "store_type=memorydb tls_cert_file=" + certs_.local_cert +
           " tls_key_file=" + certs_.local_key + " auth_file=" + auth_file_;
  }

  // A daemon with settings, its log at debug level; started.
  std::unique_ptr<NubixdProcess> start(const std::string& settings) {
    std::unique_ptr<NubixdProcess> d(new NubixdProcess(dir_.path(), settings));
    write_file(dir_.path() + "/rules", "* debug\n");
    EXPECT_TRUE(d->start()) << d->log();
    return d;
  }

  // A next hop (tls_sink.py) with this certificate and key, and further
  // arguments; started, with its port in *port ("" when it did not say).
  std::unique_ptr<PeerProcess> tls_hop(const std::string& cert, const std::string& key,
                                       const std::vector<std::string>& args, std::string* port) {
    std::vector<std::string> argv = {kPython, kPeers + "/tls_sink.py", "--cert", cert, "--key", key};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<PeerProcess> hop(new PeerProcess(argv));
    std::string first = hop->line();
    *port = first.compare(0, 5, "port ") == 0 ? first.substr(5) : "";
    EXPECT_NE("", *port) << first;
    return hop;
  }
  // Settings that relay to a next hop on port with TLS required, checked
  // against the test CA, and AUTH with the relay credentials.
  std::string required_tls_relay(const std::string& port) {
    return "store_type=memorydb relay_host=localhost relay_port=" + port +
           " relay_tls=required relay_ca_file=" + certs_.ca + " relay_auth_file=" + relay_auth_file_;
  }

  // Runs a Python script with args; its result.
  ChildResult python(const std::string& script, const std::vector<std::string>& args) {
    std::string path = dir_.file("script.py");
    write_file(path, script);
    std::vector<std::string> argv = {kPython, path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, 60000);
  }

  // The secret in every form it crosses the wire in, none of which may
  // reach the log.
  void expect_no_secret_in(const std::string& log, const std::string& user,
                           const std::string& password) {
    EXPECT_FALSE(contains(log, password));
    std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
    EXPECT_FALSE(contains(log, SASL::base64_encode(plain)));
    EXPECT_FALSE(contains(log, SASL::base64_encode(password)));
  }

  TempDir dir_;
  TestCerts certs_{dir_.path()};
  std::string auth_file_ = dir_.file("users");
  std::string relay_auth_file_ = dir_.file("relay-auth");
};

// Submission over STARTTLS with AUTH, by three clients; without AUTH the
// submission port takes nothing.
TEST_F(NubixdTLSTest, SubmissionWithSwaksSmtplibAndOpenSSL) {
  u_int16_t sub = free_port();
  auto d = start(server_settings() + " submission_port=" + std::to_string(sub));
  const std::string port = std::to_string(sub);

  for (const char* mech : {"PLAIN", "LOGIN"}) {
    ChildResult r = run_child({kSwaks, "--server", "127.0.0.1", "--port", port, "--tls",
                               "--auth", mech, "--auth-user", kUser, "--auth-password",
                               kPassword, "--from", "me@client.test", "--to", "you@hop.test",
                               "--header", std::string("Subject: swaks ") + mech});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "235 ")) << r.out;
  }
  // No AUTH: 530 at MAIL. A wrong password: 535.
  ChildResult r = run_child({kSwaks, "--server", "127.0.0.1", "--port", port, "--tls", "--from",
                             "me@client.test", "--to", "you@hop.test"});
  EXPECT_NE(0, r.exit_code);
  EXPECT_TRUE(contains(r.out, "* 530 5.7.0")) << r.out;
  r = run_child({kSwaks, "--server", "127.0.0.1", "--port", port, "--tls", "--auth", "PLAIN",
                 "--auth-user", kUser, "--auth-password", "wrong", "--from", "me@client.test",
                 "--to", "you@hop.test"});
  EXPECT_NE(0, r.exit_code);
  EXPECT_TRUE(contains(r.out, "* 535 ")) << r.out;

  // smtplib: AUTH is not offered before STARTTLS; after it, LOGIN works;
  // an AUTH line with invalid base64 gets 501.
  r = python(R"PY(
import smtplib, ssl, sys
port, ca, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = smtplib.SMTP("127.0.0.1", port, timeout=20)
s.ehlo()
print("before", s.has_extn("auth"), s.has_extn("starttls"))
s.starttls(context=ssl.create_default_context(cafile=ca))
s.ehlo()
print("after", s.has_extn("auth"), s.esmtp_features.get("auth", "").strip())
print("bad64", s.docmd("AUTH PLAIN", "!!not*base64")[0])
s.user, s.password = user, password
print("login", s.auth("LOGIN", s.auth_login)[0])
s.sendmail("me@client.test", ["you@hop.test"], "Subject: smtplib\r\n\r\nhi\r\n")
s.quit()
print("sent")
)PY",
             {port, certs_.ca, kUser, kPassword});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("before False True\nafter True PLAIN LOGIN\nbad64 501\nlogin 235\nsent\n", r.out);

  // openssl s_client: the chain verifies against the test's CA.
  r = run_child({TestCerts::OPENSSL, "s_client", "-starttls", "smtp", "-connect",
                 "127.0.0.1:" + port, "-CAfile", certs_.ca, "-verify_return_error",
                 "-servername", "localhost", "-brief"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err + r.out, "Verification: OK")) << r.out << r.err;

  EXPECT_EQ("3", d->ask("mail count"));
  std::string list = d->ask("mail list");
  EXPECT_TRUE(contains(list, "from me@client.test to you@hop.test")) << list;
  EXPECT_TRUE(d->stop());
  expect_no_secret_in(d->log(), kUser, kPassword);
}

// One address that keeps guessing: 535 until the limit (the failure that
// reaches it is answered 421), then 421 for every attempt, the right
// password included.
TEST_F(NubixdTLSTest, HundredWrongPasswordsLockThePeerOut) {
  auto d = start(server_settings() +
                 " auth_on_loopback=true auth_max_failures=5 auth_delay_ms=1 auth_lockout_ms=600000");
  ChildResult r = python(R"PY(
import smtplib, sys
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
codes = {}
s = None
def attempt(pw):
    global s
    if s is None:
        s = smtplib.SMTP("127.0.0.1", port, timeout=20)
        s.ehlo()
    s.user, s.password = user, pw
    try:
        code = s.auth("PLAIN", s.auth_plain, initial_response_ok=True)[0]
    except smtplib.SMTPAuthenticationError as e:
        code = e.smtp_code
    except smtplib.SMTPServerDisconnected:
        code = "gone"
    if code != 535:
        s.close()
        s = None
    return code
for i in range(100):
    c = attempt("wrong-%d" % i)
    codes[c] = codes.get(c, 0) + 1
print(sorted(codes.items(), key=str))
print("right", attempt(password))
)PY",
                         {std::to_string(d->port()), kUser, kPassword});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("[(421, 96), (535, 4)]\nright 421\n", r.out) << d->log();
  EXPECT_TRUE(d->stop());
  EXPECT_TRUE(contains(d->log(), "127.0.0.1")) << d->log();
}

// Relay through a next hop that wants TLS and AUTH: the chain checked
// against relay_ca_file, the credentials of relay_auth_file, and no secret
// in the log.
TEST_F(NubixdTLSTest, RelaysOverVerifiedTLSWithAUTH) {
  std::string port;
  auto hop_proc = tls_hop(certs_.local_cert, certs_.local_key,
                          {"--user", kRelayUser, "--password", kRelayPassword}, &port);
  PeerProcess& hop = *hop_proc;
  ASSERT_NE("", port);
  auto d = start(required_tls_relay(port) + " relay_retry_min=100");
  ASSERT_EQ(SMTPClient::SENT, d->send(message("over tls")));
  std::vector<std::string> lines;
  for (std::string l = hop.line(); !l.empty() && l != "CLOSED"; l = hop.line()) {
    lines.push_back(l);
  }
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_TRUE(contains(all, "AUTH PLAIN ok\n")) << all;
  EXPECT_TRUE(contains(all, "MAIL tls=1 auth=" + kRelayUser + "\n")) << all;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(0u, lines.back().find("MSG ")) << all;
  EXPECT_TRUE(contains(lines.back(), " tls=1")) << all;
  for (int i = 0; i < 500 && !contains(d->log(), "relayed to localhost"); ++i) usleep(10000);
  EXPECT_TRUE(d->stop());
  expect_no_secret_in(d->log(), kRelayUser, kRelayPassword);
}

// relay_tls=required and a next hop whose certificate is for another
// name: nothing is sent, in clear or otherwise; the mail stays queued.
TEST_F(NubixdTLSTest, NextHopWithAnotherNamesCertificateGetsNothing) {
  std::string port;
  auto hop_proc = tls_hop(certs_.other_cert, certs_.other_key,
                          {"--user", kRelayUser, "--password", kRelayPassword}, &port);
  PeerProcess& hop = *hop_proc;
  ASSERT_NE("", port);
  auto d = start(required_tls_relay(port) + " relay_retry_min=50 relay_retry_max=100");
  ASSERT_EQ(SMTPClient::SENT, d->send(message("must not leave")));
  // Two whole attempts.
  std::string all;
  for (int closed = 0; closed < 2;) {
    std::string l = hop.line();
    ASSERT_FALSE(l.empty()) << all;
    all += l + "\n";
    if (l == "CLOSED") ++closed;
  }
  EXPECT_FALSE(contains(all, "AUTH")) << all;
  EXPECT_FALSE(contains(all, "MAIL")) << all;
  EXPECT_FALSE(contains(all, "MSG")) << all;
  // The mail waits for a next hop that proves its name: deferred, not bounced.
  EXPECT_TRUE(contains(d->ask("mail list"), "a@hop.test:deferred")) << d->ask("mail list");
  EXPECT_TRUE(d->stop());
  expect_no_secret_in(d->log(), kRelayUser, kRelayPassword);
}

// The other two modes towards a next hop whose certificate nobody vouches
// for: opportunistic (the default) still encrypts, none never does.
TEST_F(NubixdTLSTest, RelayOpportunisticEncryptsWithoutCheckingAndNoneNever) {
  struct Case {
    std::string setting;
    std::string tls;
  } cases[] = {{"", "tls=1"}, {"relay_tls=none", "tls=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string port;
    auto hop_proc = tls_hop(certs_.selfsigned_cert, certs_.selfsigned_key, {}, &port);
    PeerProcess& hop = *hop_proc;
    ASSERT_NE("", port);
    auto d = start("store_type=memorydb relay_host=localhost relay_port=" + port + " " + c.setting);
    ASSERT_EQ(SMTPClient::SENT, d->send(message("mode")));
    std::string all;
    for (std::string l = hop.line(); !l.empty() && l != "CLOSED"; l = hop.line()) all += l + "\n";
    EXPECT_TRUE(contains(all, "MAIL " + c.tls + " auth=-\n")) << all;
    EXPECT_TRUE(d->stop());
  }
}

// A peer outside allow_from may connect once AUTH is configured, but must
// AUTH before MAIL; a loopback peer in allow_from needs no AUTH.
TEST_F(NubixdTLSTest, PeerOutsideAllowFromMustAuthenticateBeforeMail) {
  auto d = start(server_settings() + " auth_on_loopback=true allow_from=10.9.8.0/24");
  int code = 0;
  EXPECT_EQ(SMTPClient::PERMFAIL, d->send(message("unauthenticated"), &code));
  EXPECT_EQ(530, code);
  ChildResult r = run_child({kSwaks, "--server", "127.0.0.1", "--port",
                             std::to_string(d->port()), "--auth", "LOGIN", "--auth-user", kUser,
                             "--auth-password", kPassword, "--from", "me@client.test", "--to",
                             "you@hop.test"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ("1", d->ask("mail count"));
  EXPECT_TRUE(d->stop());
}

// SIGHUP with a new certificate: an open session goes on with the old one,
// a new session gets the new one; a certificate that cannot be read is
// logged and the one in use stays.
TEST_F(NubixdTLSTest, HangupSwapsTheCertificateWithoutDroppingSessions) {
  std::string cert = dir_.file("server.pem"), key = dir_.file("server.key");
  std::string text;
  ASSERT_TRUE(read_file(certs_.local_cert, &text) && write_file(cert, text));
  ASSERT_TRUE(read_file(certs_.local_key, &text) && write_file(key, text));
  auto d = start("store_type=memorydb tls_cert_file=" + cert + " tls_key_file=" + key);
  ChildResult r = python(R"PY(
import os, shutil, signal, smtplib, ssl, sys, time
port, ca, pid, log, cert, key, new_cert, new_key = sys.argv[1:9]
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
def session():
    s = smtplib.SMTP("127.0.0.1", int(port), timeout=20)
    s.starttls(context=ctx)
    cn = dict(x[0] for x in s.sock.getpeercert()["subject"])["commonName"]
    return s, cn
def hangup(until):
    os.kill(int(pid), signal.SIGHUP)
    for _ in range(1000):
        if until in open(log).read():
            return True
        time.sleep(0.01)
    return False
old, cn = session()
print("open", cn)
shutil.copy(new_cert, cert)
shutil.copy(new_key, key)
print("reloaded", hangup("certificate reloaded"))
fresh, cn = session()
print("new", cn)
old.sendmail("me@client.test", ["you@hop.test"], "Subject: old\r\n\r\nx\r\n")
print("old session sent")
open(cert, "w").write("not a certificate\n")
print("kept", hangup("certificate not reloaded"))
fresh.quit()
fresh, cn = session()
print("after a bad file", cn)
fresh.sendmail("me@client.test", ["you@hop.test"], "Subject: new\r\n\r\nx\r\n")
fresh.quit()
old.quit()
)PY",
             {std::to_string(d->port()), certs_.ca, std::to_string(d->pid()), d->log_path(), cert,
              key, certs_.other_cert, certs_.other_key});
  EXPECT_EQ(0, r.exit_code) << r.err << d->log();
  EXPECT_EQ(
      "open localhost\nreloaded True\nnew other.example\nold session sent\nkept True\n"
      "after a bad file other.example\n",
      r.out);
  EXPECT_EQ("2", d->ask("mail count"));
  EXPECT_TRUE(d->stop());
}

// SIGHUP reads the auth_file again: a user added logs in; a file that is
// gone leaves the users in use.
TEST_F(NubixdTLSTest, HangupReadsTheAuthFileAgain) {
  auto d = start(server_settings() + " auth_on_loopback=true auth_delay_ms=1");
  ChildResult hash = run_child({TestCerts::OPENSSL, "passwd", "-6", "bobs-password"});
  ASSERT_EQ(0, hash.exit_code) << hash.err;
  ChildResult r = python(R"PY(
import os, signal, smtplib, sys, time
port, pid, log, users, alice, alice_pw, bob_line = sys.argv[1:8]
def login(user, pw):
    s = smtplib.SMTP("127.0.0.1", int(port), timeout=20)
    s.ehlo()
    s.user, s.password = user, pw
    try:
        return s.auth("PLAIN", s.auth_plain)[0]
    except smtplib.SMTPAuthenticationError as e:
        return e.smtp_code
    finally:
        s.close()
def hangup(until):
    os.kill(int(pid), signal.SIGHUP)
    for _ in range(1000):
        if until in open(log).read():
            return True
        time.sleep(0.01)
    return False
print("bob before", login("bob", "bobs-password"))
open(users, "a").write(bob_line)
print("reloaded", hangup("reloaded: 2 users"))
print("bob after", login("bob", "bobs-password"))
os.rename(users, users + ".away")
print("kept", hangup("auth_file not reloaded"))
print("alice", login(alice, alice_pw))
)PY",
                         {std::to_string(d->port()), std::to_string(d->pid()), d->log_path(),
                          auth_file_, kUser, kPassword, "bob:" + hash.out});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("bob before 535\nreloaded True\nbob after 235\nkept True\nalice 235\n", r.out)
      << d->log();
  EXPECT_TRUE(d->stop());
}

// Settings the daemon refuses at start, each with its reason on stderr.
TEST_F(NubixdTLSTest, StartIsRefusedWithTheReason) {
  std::string open_auth = dir_.file("relay-auth-0644");
  ASSERT_TRUE(write_file(open_auth, kRelayUser + ":" + kRelayPassword + "\n"));
  ASSERT_EQ(0, chmod(open_auth.c_str(), 0644));
  const std::string relay = "relay_host=127.0.0.1 relay_port=25 ";
  struct Case {
    std::string settings;
    std::string reason;
  } cases[] = {
      {relay + "relay_auth_file=" + open_auth, open_auth + ": mode 0644, must be 0600"},
      {relay + "relay_auth_file=" + dir_.file("missing"), dir_.file("missing")},
      {relay + "relay_tls=sometimes", "relay_tls must be none, opportunistic or required"},
      {relay + "relay_tls=required relay_ca_file=" + dir_.file("missing"), dir_.file("missing")},
      {"tls_cert_file=" + certs_.local_cert, "tls_cert_file and tls_key_file go together"},
      {"tls_cert_file=" + certs_.local_cert + " tls_key_file=" + certs_.other_key, ""},
      {"auth_file=" + auth_file_, "auth_file needs tls_cert_file and tls_key_file"},
      {"submission_port=2587", "submission_port needs auth_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::string conf = dir_.file("refused.conf");
    write_file(conf, "dir=" + dir_.file("state") + " listen_port=0 store_type=memorydb " +
                         c.settings + "\n");
    ChildResult r = run_child({NUBIXD_PATH, "-c", conf, "-o", dir_.file("refused.log")});
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.err.find("nubixd: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
  }
}

}  // namespace
}  // namespace test
}  // namespace nubix
