// What the benchmarks of whole SMTP daemons share: the load (clients on
// loopback connections, each sending fixed-size messages one transaction
// after another and waiting for the reply to each end of data), child
// processes for the servers under test, and the small helpers around them
// (a spare port, waiting for a listener, percentiles).
//
// The load: each client makes one connection (greeting and EHLO before the
// clock starts), then sends its messages: MAIL, RCPT and DATA pipelined,
// then the text and the end mark, and waits for the 250 before the next.
// Client c talks to ports[c % ports.size()], so a load over several
// servers is split among them. A message's latency runs from MAIL to the
// reply to its end mark. Used from one thread at a time (the clients run
// on threads of their own inside run_smtp_load()).
#ifndef NUBIX_BENCH_SUPPORT_SMTPLOAD_H
#define NUBIX_BENCH_SUPPORT_SMTPLOAD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nubix {
namespace bench {

// A TCP connection to 127.0.0.1:port with Nagle off; -1 on failure.
inline int connect_loopback(u_int16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A port of 127.0.0.1 that nothing listens on right now; 0 on failure.
inline u_int16_t spare_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  u_int16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  ::close(fd);
  return port;
}

// True once something accepts on 127.0.0.1:port, within about ten seconds.
inline bool wait_for_listener(u_int16_t port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

// One SMTP client connection that reads whole replies.
class SMTPLoadConn {
 public:
  explicit SMTPLoadConn(u_int16_t port) : fd_(connect_loopback(port)) {}
  ~SMTPLoadConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  SMTPLoadConn(const SMTPLoadConn&) = delete;
  SMTPLoadConn& operator=(const SMTPLoadConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // The code of the next complete reply, 0 on failure.
  int code() {
    for (;;) {
      size_t pos = 0;
      for (;;) {
        size_t eol = buf_.find("\r\n", pos);
        if (eol == std::string::npos) break;
        if (eol - pos >= 4 && buf_[pos + 3] == '-') {
          pos = eol + 2;
          continue;
        }
        int c = atoi(buf_.substr(pos, 3).c_str());
        buf_.erase(0, eol + 2);
        return c;
      }
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      if (n <= 0) return 0;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  std::string buf_;
};

struct SMTPLoadShape {
  int clients;
  int per_client;     // messages each client sends
  int message_bytes;  // text of each message, headers included
  // The body: false, one line of Latin repeated (compresses to almost
  // nothing); true, lines of 76 random base64 characters, as an attachment
  // is sent, which a store that compresses what it keeps cannot shrink.
  bool random_body = false;
};

// The text after the headers, ending with the end mark.
inline std::string smtp_load_body(const SMTPLoadShape& shape) {
  static const char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t size = static_cast<size_t>(shape.message_bytes);
  std::string body;
  u_int32_t x = 2463534242u;  // xorshift32: the same text in every run
  while (body.size() < size) {
    if (!shape.random_body) {
      body += "Lorem ipsum dolor sit amet, consectetur adipisci\r\n";
      continue;
    }
    for (int i = 0; i < 76; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      body += kBase64[x % 64];
    }
    body += "\r\n";
  }
  body.resize(size - 2);
  return body + "\r\n.\r\n";
}

// Runs the load over ports (see the top of this file). The seconds of the
// sending phase, or -1 when a connection failed or a reply was not the
// one expected. Each message's latency in microseconds is appended to
// *latencies when it is not null.
inline double run_smtp_load(const std::vector<u_int16_t>& ports, const SMTPLoadShape& shape,
                            std::vector<double>* latencies) {
  typedef std::chrono::steady_clock Clock;
  if (ports.empty()) return -1;
  std::vector<std::unique_ptr<SMTPLoadConn>> conns;
  for (int c = 0; c < shape.clients; ++c) {
    conns.emplace_back(new SMTPLoadConn(ports[static_cast<size_t>(c) % ports.size()]));
    SMTPLoadConn* k = conns.back().get();
    if (!k->ok() || k->code() != 220 || !k->send("EHLO bench.test\r\n") || k->code() != 250) {
      return -1;
    }
  }
  const std::string body = smtp_load_body(shape);
  std::atomic<int> failed(0);
  std::vector<std::vector<double>> lat(static_cast<size_t>(shape.clients));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < shape.clients; ++c) {
    threads.emplace_back([&, c] {
      SMTPLoadConn* k = conns[static_cast<size_t>(c)].get();
      for (int i = 0; i < shape.per_client; ++i) {
        auto t0 = Clock::now();
        std::string head = "MAIL FROM:<c" + std::to_string(c) +
                           "@bench.test>\r\nRCPT TO:<r@sink.test>\r\nDATA\r\n";
        if (!k->send(head) || k->code() != 250 || k->code() != 250 || k->code() != 354 ||
            !k->send("Subject: " + std::to_string(i) + "\r\n\r\n" + body) || k->code() != 250) {
          ++failed;
          return;
        }
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) c->send("QUIT\r\n");
  if (failed != 0) return -1;
  if (latencies != nullptr) {
    for (auto& l : lat) latencies->insert(latencies->end(), l.begin(), l.end());
  }
  return secs;
}

// A child process running argv[0] (a path) with its standard output in
// the file out; stopped with SIGTERM and reaped when the object dies.
class BenchChild {
 public:
  BenchChild(const std::vector<std::string>& argv, const std::string& out) : pid_(fork()) {
    if (pid_ == 0) {
      FILE* f = freopen(out.c_str(), "w", stdout);
      (void)f;
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~BenchChild() {
    if (pid_ <= 0) return;  // fork failed: never kill(-1, ...)
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;

  // The process id; not positive when fork failed.
  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
};

// The p-quantile (0 to 1) of v; 0 for an empty v.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SUPPORT_SMTPLOAD_H
