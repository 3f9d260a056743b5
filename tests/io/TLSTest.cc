#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubix/io/Notifier.h"
#include "nubix/io/TLSClient.h"
#include "nubix/io/TLSContext.h"
#include "tests/smtp/PeerProcess.h"
#include "tests/support/LogWatch.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using std::string;
using test::PeerProcess;
using test::TestCerts;
using test::accept_local;
using test::connect_local;
using test::listen_local;

const char kPython[] = "/usr/bin/python3";

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// Both ends of one TLS connection over TCP on 127.0.0.1, in this process.
struct TLSPair {
  ~TLSPair() {
    server.reset();
    client.reset();
    if (sfd >= 0) close(sfd);
    if (cfd >= 0) close(cfd);
  }
  int sfd = -1, cfd = -1;
  std::unique_ptr<TLSClient> server, client;
};

// Connects and runs both handshakes step by step on non-blocking sockets in
// this one thread, as an event loop would. True when both ended well; the
// ends stay in non-blocking mode.
bool handshake_pair(TLSContext* sctx, TLSContext* cctx, const string& name, TLSPair* p) {
  int port = 0;
  int lfd = listen_local(&port);
  p->cfd = connect_local(port);
  p->sfd = accept_local(lfd);
  close(lfd);
  if (p->sfd < 0 || p->cfd < 0) return false;
  fcntl(p->sfd, F_SETFL, O_NONBLOCK);
  fcntl(p->cfd, F_SETFL, O_NONBLOCK);
  p->server.reset(new TLSClient(sctx, p->sfd));
  p->client.reset(new TLSClient(cctx, p->cfd));
  p->client->set_peer_name(name, port);
  for (int round = 0; round < 1000; ++round) {
    int rs = p->server->handshake_step();
    int rc = p->client->handshake_step();
    if (rs == 0 && rc == 0) return true;
    if ((rs != 0 && rs != IOAGAIN) || (rc != 0 && rc != IOAGAIN)) return false;
    struct pollfd w[2] = {{p->sfd, p->server->wait_events(), 0},
                          {p->cfd, p->client->wait_events(), 0}};
    if (rs == 0) w[0].fd = -1;
    if (rc == 0) w[1].fd = -1;
    poll(w, 2, 100);
  }
  return false;
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    certs_ = new TestCerts(dir_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_EQ("", certs_->error());
    string why;
    server_.reset(TLSContext::new_server(certs_->local_cert, certs_->local_key, &why));
    ASSERT_NE(nullptr, server_) << why;
  }

  // Accepts one connection and runs the server's handshake with a limit.
  struct Accepted {
    int fd = -1;
    std::unique_ptr<TLSClient> tls;
    int result = 1;
    long long ms = 0;
    ~Accepted() {
      tls.reset();
      if (fd >= 0) close(fd);
    }
  };
  void serve_one(int lfd, int limit_ms, Accepted* a, Notifier* intr = nullptr) {
    a->fd = accept_local(lfd);
    ASSERT_GE(a->fd, 0);
    a->tls.reset(new TLSClient(server_.get(), a->fd, intr));
    auto start = std::chrono::steady_clock::now();
    a->result = a->tls->handshake(limit_ms);
    a->ms = elapsed_ms(start);
  }

  // A ClientHello of a real client, as its bytes on the wire.
  static string client_hello() {
    std::unique_ptr<TLSContext> c(TLSContext::new_client(false));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return "";
    string hello;
    {
      TLSClient client(c.get(), sv[0]);
      client.set_peer_name("localhost", 25);
      if (client.handshake_step() == IOAGAIN) {
        char buf[4096];
        ssize_t n = ::read(sv[1], buf, sizeof(buf));
        if (n > 0) hello.assign(buf, static_cast<size_t>(n));
      }
    }
    close(sv[0]);
    close(sv[1]);
    return hello;
  }

  static test::TempDir* dir_;
  static TestCerts* certs_;
  std::unique_ptr<TLSContext> server_;
};

test::TempDir* TLSTest::dir_ = nullptr;
TestCerts* TLSTest::certs_ = nullptr;

// A Python ssl client that verifies the server against the test CA, sends a
// line and prints the protocol and the answer.
const char kPythonClient[] = R"(
import socket, ssl, sys
port, ca, maxv = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
if maxv != "-":
    ctx.maximum_version = getattr(ssl.TLSVersion, maxv)
with socket.create_connection(("127.0.0.1", port)) as s:
    with ctx.wrap_socket(s, server_hostname="localhost") as t:
        t.sendall(b"hello\n")
        print(t.version(), t.recv(100).decode().strip(), flush=True)
)";

TEST_F(TLSTest, ServerTalksWithRealClients) {
  const struct {
    const char* max_version;
    const char* protocol;
  } cases[] = {{"-", "TLSv1.3"}, {"TLSv1_2", "TLSv1.2"}};
  for (const auto& c : cases) {
    int port = 0;
    int lfd = listen_local(&port);
    PeerProcess peer({kPython, "-c", kPythonClient, std::to_string(port), certs_->ca,
                      c.max_version});
    Accepted a;
    serve_one(lfd, 10000, &a);
    close(lfd);
    ASSERT_EQ(0, a.result) << a.tls->error_text();
    EXPECT_STREQ(c.protocol, a.tls->protocol());
    char line[6];
    ASSERT_EQ(6, a.tls->timeout_readall(line, sizeof(line), 10000));
    EXPECT_EQ("hello\n", string(line, 6));
    string reply = "echo:hello\n";
    ASSERT_EQ(static_cast<int>(reply.size()), a.tls->writeall(reply.data(), reply.size()));
    EXPECT_EQ(string(c.protocol) + " echo:hello", peer.line());
    EXPECT_EQ(0, a.tls->shutdown(1000));
  }
}

TEST_F(TLSTest, ServerRefusesProtocolsOlderThanTls12) {
  int port = 0;
  int lfd = listen_local(&port);
  PeerProcess peer({TestCerts::OPENSSL, "s_client", "-connect",
                    "127.0.0.1:" + std::to_string(port), "-tls1_1", "-cipher",
                    "DEFAULT@SECLEVEL=0"});
  Accepted a;
  serve_one(lfd, 10000, &a);
  close(lfd);
  EXPECT_EQ(IOERROR, a.result);
  EXPECT_NE(string::npos, a.tls->error_text().find("unsupported protocol")) << a.tls->error_text();
}

// Plain text where the ClientHello should be (commands pipelined after
// the one that starts TLS): visible before the handshake, and the
// handshake fails at once without harming the next connection.
TEST_F(TLSTest, GarbageInsteadOfClientHelloEndsOnlyThatConnection) {
  int port = 0;
  int lfd = listen_local(&port);
  int c = connect_local(port);
  const string garbage = "RSET\r\nMAIL FROM:<a@example.com>\r\n";
  ASSERT_EQ(static_cast<ssize_t>(garbage.size()), ::write(c, garbage.data(), garbage.size()));
  test::LogWatch log;
  Accepted a;
  a.fd = accept_local(lfd);
  for (int i = 0; i < 100 && TLSClient::pending_plaintext(a.fd) < (int)garbage.size(); ++i) {
    usleep(10000);
  }
  EXPECT_EQ(static_cast<int>(garbage.size()), TLSClient::pending_plaintext(a.fd));
  a.tls.reset(new TLSClient(server_.get(), a.fd));
  EXPECT_EQ(IOERROR, a.tls->handshake(10000));
  EXPECT_FALSE(a.tls->error_text().empty());
  EXPECT_TRUE(log.contains("TLS handshake failed: " + a.tls->error_text()));
  char b;
  EXPECT_EQ(IOERROR, a.tls->read(&b, 1));  // the connection stays failed
  close(c);

  std::unique_ptr<TLSContext> client(TLSContext::new_client(true, certs_->ca));
  TLSPair next;
  EXPECT_TRUE(handshake_pair(server_.get(), client.get(), "localhost", &next));
  close(lfd);
}

// A peer that stops part-way: after a piece of the ClientHello it closes
// (the handshake fails at once) or stays silent, sends nothing at all, or
// sends a byte now and then: each ends within the limit.
TEST_F(TLSTest, CutOrStalledHandshakeEndsInTime) {
  const string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  const struct {
    size_t sent;
    bool close_after;
    int trickle_ms;  // > 0: the rest one byte at a time, this far apart
    int result;
  } cases[] = {
      {1, true, 0, IOERROR},
      {hello.size() / 2, true, 0, IOERROR},
      {hello.size(), true, 0, IOERROR},
      {0, false, 0, IOTIMEOUT},
      {hello.size() / 2, false, 0, IOTIMEOUT},
      {5, false, 20, IOTIMEOUT},
  };
  const int limit_ms = 400;
  for (const auto& c : cases) {
    int port = 0;
    int lfd = listen_local(&port);
    int fd = connect_local(port);
    ASSERT_EQ(static_cast<ssize_t>(c.sent), ::write(fd, hello.data(), c.sent));
    if (c.close_after) close(fd);
    std::thread trickler;
    if (c.trickle_ms > 0) {
      trickler = std::thread([&] {
        for (size_t i = c.sent; i < hello.size() && i < c.sent + 60; ++i) {
          if (::write(fd, &hello[i], 1) != 1) break;
          usleep(c.trickle_ms * 1000);
        }
      });
    }
    Accepted a;
    serve_one(lfd, limit_ms, &a);
    if (trickler.joinable()) trickler.join();
    EXPECT_EQ(c.result, a.result) << c.sent;
    if (c.result == IOTIMEOUT) {
      EXPECT_GE(a.ms, limit_ms - 50) << c.sent;
    }
    EXPECT_LT(a.ms, limit_ms + 1000) << c.sent;
    if (!c.close_after) close(fd);
    close(lfd);
  }
}

TEST_F(TLSTest, NotifierWakesAWaitingHandshake) {
  int port = 0;
  int lfd = listen_local(&port);
  int c = connect_local(port);
  Notifier* intr = new Notifier("/test/tls");
  std::thread waker([intr] {
    usleep(100 * 1000);
    intr->notify();
  });
  Accepted a;
  serve_one(lfd, 10000, &a, intr);
  waker.join();
  EXPECT_EQ(IOINTR, a.result);
  EXPECT_LT(a.ms, 5000);
  close(c);
  close(lfd);
}

// Data both ways through the byte-stream operations of one connection.
void exchange(TLSClient* from, TLSClient* to, const string& data) {
  ASSERT_EQ(static_cast<int>(data.size()), from->timeout_writeall(data.data(), data.size(), 5000));
  string got(data.size(), '\0');
  ASSERT_EQ(static_cast<int>(data.size()), to->timeout_readall(&got[0], got.size(), 5000));
  EXPECT_EQ(data, got);
}

TEST_F(TLSTest, ReloadKeepsOpenSessionsAndServesTheNewCertificate) {
  const string cert = dir_->file("reload.pem"), key = dir_->file("reload.key");
  string pem, k;
  ASSERT_TRUE(test::read_file(certs_->local_cert, &pem) && test::read_file(certs_->local_key, &k));
  ASSERT_TRUE(test::write_file(cert, pem) && test::write_file(key, k));
  std::unique_ptr<TLSContext> server(TLSContext::new_server(cert, key));
  ASSERT_NE(nullptr, server);
  std::unique_ptr<TLSContext> client(TLSContext::new_client(false));

  TLSPair before;
  ASSERT_TRUE(handshake_pair(server.get(), client.get(), "localhost", &before));
  EXPECT_NE(string::npos, before.client->peer_subject().find("CN=localhost"));
  before.server->set_nonblocking(false);
  before.client->set_nonblocking(false);

  ASSERT_TRUE(test::read_file(certs_->other_cert, &pem) && test::read_file(certs_->other_key, &k));
  ASSERT_TRUE(test::write_file(cert, pem) && test::write_file(key, k));
  ASSERT_EQ(0, server->reload());
  exchange(before.client.get(), before.server.get(), "still here\n");
  exchange(before.server.get(), before.client.get(), "250 ok\n");

  TLSPair after;
  ASSERT_TRUE(handshake_pair(server.get(), client.get(), "localhost", &after));
  EXPECT_NE(string::npos, after.client->peer_subject().find("CN=other.example"));

  // Failed reloads: a broken file, a key of another certificate.
  const struct {
    string cert_text, key_text, why;
  } broken[] = {
      {"-----BEGIN CERTIFICATE-----\nnot base64\n", k, "certificate " + cert + ": "},
      {pem, "", "key " + key + ": "},
  };
  string local_key;
  ASSERT_TRUE(test::read_file(certs_->local_key, &local_key));
  for (const auto& b : broken) {
    ASSERT_TRUE(test::write_file(cert, b.cert_text) && test::write_file(key, b.key_text));
    test::LogWatch log;
    string why;
    EXPECT_EQ(-1, server->reload(&why));
    EXPECT_EQ(0u, why.find(b.why)) << why;
    EXPECT_TRUE(log.contains("TLS reload failed, keeping the current certificate: " + why));
  }
  ASSERT_TRUE(test::write_file(cert, pem) && test::write_file(key, local_key));
  string why;
  EXPECT_EQ(-1, server->reload(&why));
  EXPECT_EQ(0u, why.find("key " + key + ": ")) << why;
  EXPECT_NE(string::npos, why.find("mismatch")) << why;

  TLSPair still;
  ASSERT_TRUE(handshake_pair(server.get(), client.get(), "localhost", &still));
  EXPECT_NE(string::npos, still.client->peer_subject().find("CN=other.example"));
  exchange(before.client.get(), before.server.get(), "and still\n");
}

// Sends a line to an "openssl s_server -rev" and expects it reversed.
void exchange_with_rev(TLSClient* tls) {
  ASSERT_EQ(6, tls->timeout_writeall("hello\n", 6, 5000));
  string got;
  char buf[64];
  while (got.find('\n') == string::npos) {
    int n = tls->timeout_read(buf, sizeof(buf), 5000);
    ASSERT_GT(n, 0) << tls->error_text();
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ("olleh\n", got);
}

// Connections made while another thread reloads each get one whole
// certificate and key, old or new.
TEST_F(TLSTest, HandshakesWhileAnotherThreadReloads) {
  std::unique_ptr<TLSContext> client(TLSContext::new_client(true, certs_->ca));
  std::atomic<bool> stop(false);
  std::atomic<int> reloads(0);
  std::thread reloader([&] {
    while (!stop.load()) {
      if (server_->reload() == 0) ++reloads;
    }
  });
  for (int i = 0; i < 20; ++i) {
    TLSPair p;
    ASSERT_TRUE(handshake_pair(server_.get(), client.get(), "localhost", &p)) << i;
  }
  stop = true;
  reloader.join();
  EXPECT_GT(reloads.load(), 0);
}

TEST_F(TLSTest, ContextsSayWhyTheyCannotBeMade) {
  const string missing = dir_->file("missing.pem");
  string why;
  EXPECT_EQ(nullptr, TLSContext::new_server(missing, certs_->local_key, &why));
  EXPECT_EQ(0u, why.find("certificate " + missing + ": ")) << why;
  EXPECT_EQ(nullptr, TLSContext::new_server(certs_->local_cert, missing, &why));
  EXPECT_EQ(0u, why.find("key " + missing + ": ")) << why;
  EXPECT_EQ(nullptr, TLSContext::new_client(true, missing, &why));
  EXPECT_EQ(0u, why.find("CA file " + missing + ": ")) << why;
}

// The client against a real server: verification of the chain and of the
// name, and what is accepted when verification is off.
TEST_F(TLSTest, ClientVerifiesTheServerItTalksTo) {
  const string* local = &certs_->local_cert;
  const string* other = &certs_->other_cert;
  const string* expired = &certs_->expired_cert;
  const string* selfsigned = &certs_->selfsigned_cert;
  const struct {
    const string* cert;
    const string* key;
    bool verify;
    bool system_store;
    const char* name;
    const char* failure;  // null: the handshake succeeds
  } cases[] = {
      {local, &certs_->local_key, true, false, "localhost", nullptr},
      {local, &certs_->local_key, true, false, "127.0.0.1", nullptr},
      {local, &certs_->local_key, true, false, "mail.example", "hostname mismatch"},
      {other, &certs_->other_key, true, false, "localhost", "hostname mismatch"},
      {other, &certs_->other_key, false, false, "localhost", nullptr},
      {expired, &certs_->local_key, true, false, "localhost", "certificate has expired"},
      {selfsigned, &certs_->selfsigned_key, true, false, "localhost", "self-signed certificate"},
      {selfsigned, &certs_->selfsigned_key, false, false, "localhost", nullptr},
      {local, &certs_->local_key, true, true, "localhost", "unable to get local issuer"},
      {local, &certs_->local_key, true, false, "", "no peer name to verify"},
  };
  for (const auto& c : cases) {
    PeerProcess server({TestCerts::OPENSSL, "s_server", "-accept", "127.0.0.1:0", "-cert", *c.cert,
                        "-key", *c.key, "-rev", "-naccept", "1"});
    string accept;
    for (int i = 0; i < 5 && accept.compare(0, 7, "ACCEPT ") != 0; ++i) accept = server.line();
    size_t colon = accept.rfind(':');
    ASSERT_NE(string::npos, colon) << accept;
    int port = std::stoi(accept.substr(colon + 1));

    string why;
    std::unique_ptr<TLSContext> ctx(
        TLSContext::new_client(c.verify, c.system_store ? string() : certs_->ca, &why));
    ASSERT_NE(nullptr, ctx) << why;
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    {
      TLSClient tls(ctx.get(), fd);
      if (*c.name != '\0') tls.set_peer_name(c.name, port);
      int r = tls.handshake(10000);
      if (c.failure == nullptr) {
        ASSERT_EQ(0, r) << c.name << ": " << tls.error_text();
        exchange_with_rev(&tls);
      } else {
        EXPECT_EQ(IOERROR, r) << c.name;
        EXPECT_NE(string::npos, tls.error_text().find(c.failure)) << tls.error_text();
      }
    }
    close(fd);
  }
}

// A client that reconnects to the same server resumes its session.
TEST_F(TLSTest, ClientResumesItsSessionWhenItReconnects) {
  PeerProcess server({TestCerts::OPENSSL, "s_server", "-accept", "127.0.0.1:0", "-cert",
                      certs_->local_cert, "-key", certs_->local_key, "-rev"});
  string accept;
  for (int i = 0; i < 5 && accept.compare(0, 7, "ACCEPT ") != 0; ++i) accept = server.line();
  ASSERT_NE(string::npos, accept.rfind(':')) << accept;
  int port = std::stoi(accept.substr(accept.rfind(':') + 1));
  std::unique_ptr<TLSContext> ctx(TLSContext::new_client(true, certs_->ca));
  for (int round = 0; round < 3; ++round) {
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    {
      TLSClient tls(ctx.get(), fd);
      tls.set_peer_name("localhost", port);
      ASSERT_EQ(0, tls.handshake(10000)) << tls.error_text();
      EXPECT_EQ(round > 0, tls.session_reused()) << round;
      exchange_with_rev(&tls);  // the session tickets come with the data
      EXPECT_EQ(0, tls.shutdown(1000));
    }
    close(fd);
    EXPECT_EQ(1u, ctx->sessions());
  }
}

// An event loop's use: nothing waits, IOAGAIN says which way to poll, and
// a retry with the same arguments goes on where the last call stopped.
TEST_F(TLSTest, NonBlockingTransferOfMoreThanTheSocketHolds) {
  std::unique_ptr<TLSContext> client(TLSContext::new_client(true, certs_->ca));
  TLSPair p;
  ASSERT_TRUE(handshake_pair(server_.get(), client.get(), "localhost", &p));
  char b;
  EXPECT_EQ(IOAGAIN, p.client->read(&b, 1));
  EXPECT_EQ(POLLIN, p.client->wait_events());

  string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  string got;
  size_t sent = 0;
  bool blocked = false;
  char buf[16384];
  // The writer goes on until the socket is full, then the reader until it
  // is empty, turn by turn.
  while (got.size() < data.size()) {
    while (sent < data.size()) {
      int n = p.server->write(data.data() + sent, data.size() - sent);
      if (n == IOAGAIN) {
        blocked = true;
        EXPECT_EQ(POLLOUT, p.server->wait_events());
        break;
      }
      ASSERT_GT(n, 0) << p.server->error_text();
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      int n = p.client->read(buf, sizeof(buf));
      if (n == IOAGAIN) break;
      ASSERT_GT(n, 0) << p.client->error_text();
      got.append(buf, static_cast<size_t>(n));
    }
    struct pollfd w[2] = {{p.sfd, p.server->wait_events(), 0},
                          {p.cfd, p.client->wait_events(), 0}};
    poll(w, 2, 1000);
  }
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(got == data);
}

// Vector and "all" forms in blocking mode, the time limit of a read, and
// the end of the stream after the peer's closing alert.
TEST_F(TLSTest, BlockingFormsTimeOutsAndEndOfStream) {
  std::unique_ptr<TLSContext> client(TLSContext::new_client(true, certs_->ca));
  TLSPair p;
  ASSERT_TRUE(handshake_pair(server_.get(), client.get(), "127.0.0.1", &p));
  p.server->set_nonblocking(false);
  p.client->set_nonblocking(false);
  bool nb = true;
  EXPECT_EQ(0, p.client->get_nonblocking(&nb));
  EXPECT_FALSE(nb);

  char x[] = "MAIL FROM:<a@b>\r\n", y[] = "RCPT TO:<c@d>\r\n", z[] = "DATA\r\n";
  struct iovec out[3] = {{x, strlen(x)}, {y, strlen(y)}, {z, strlen(z)}};
  const int total = static_cast<int>(strlen(x) + strlen(y) + strlen(z));
  ASSERT_EQ(total, p.client->timeout_writevall(out, 3, 5000));
  char in1[7], in2[64];
  struct iovec in[2] = {{in1, sizeof(in1)}, {in2, static_cast<size_t>(total) - sizeof(in1)}};
  ASSERT_EQ(total, p.server->timeout_readvall(in, 2, 5000));
  EXPECT_EQ(string(x) + y + z, string(in1, sizeof(in1)) + string(in2, total - sizeof(in1)));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IOTIMEOUT, p.server->timeout_read(in2, sizeof(in2), 200));
  EXPECT_GE(elapsed_ms(start), 150);

  ASSERT_EQ(0, p.client->shutdown(1000));
  EXPECT_EQ(0, p.server->timeout_read(in2, sizeof(in2), 5000));
  EXPECT_EQ(0, p.server->timeout_readall(in2, sizeof(in2), 5000));
}

// A peer that went away makes a write fail; it must not raise SIGPIPE,
// which would end a daemon that did not ignore it.
TEST_F(TLSTest, WriteToAPeerThatLeftFailsWithoutSigpipe) {
  std::unique_ptr<TLSContext> client(TLSContext::new_client(true, certs_->ca));
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        TLSPair p;
        if (!handshake_pair(server_.get(), client.get(), "127.0.0.1", &p)) _exit(2);
        // The client leaves with nothing unread (the server's session
        // tickets are read off), so it sends FIN, not RST: the server's
        // first write then draws a reset and the next one EPIPE.
        p.client.reset();
        usleep(50 * 1000);
        char drain[4096];
        while (read(p.cfd, drain, sizeof(drain)) > 0) {
        }
        close(p.cfd);
        p.cfd = -1;
        p.server->set_nonblocking(false);
        char block[16384];
        memset(block, 'x', sizeof(block));
        for (int i = 0; i < 100; ++i) {
          if (p.server->timeout_write(block, sizeof(block), 1000) < 0) _exit(0);
          usleep(1000);
        }
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nubix
