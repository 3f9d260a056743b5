// Messages per second that nubixd accepts end to end with durability, next
// to aiosmtpd with a handler that writes each message to a file of its own
// and fsyncs it (nubixd/mail_sink.py --fsync), both on the same disk
// ($TMPDIR, default /tmp) and measured in the same run.
//
// The load: 8 clients, each on one connection (EHLO once), send 4 KiB
// messages one transaction after another: MAIL, RCPT and DATA pipelined,
// then the text and the end mark. A message's latency runs from MAIL to
// the reply to its end mark; an iteration's time is that of the sending
// phase (connections made before it). Closing lines print both rates, the
// ratio, and p50 / p99 latencies.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"

namespace {

const int kClients = 8;
const int kPerClient = 100;  // messages per client per iteration
const int kMessageBytes = 4096;

typedef std::chrono::steady_clock Clock;

// Latencies in microseconds, per server, across all iterations.
std::mutex g_lat_mu;
std::vector<double> g_latencies[2];

int connect_to(u_int16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// One SMTP client connection that reads whole replies.
class Conn {
 public:
  explicit Conn(u_int16_t port) : fd_(connect_to(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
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
  int fd_;
  std::string buf_;
};

// Runs the load against port; the seconds of the sending phase, or -1.
double run_load(u_int16_t port, int which) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int c = 0; c < kClients; ++c) {
    conns.emplace_back(new Conn(port));
    if (!conns.back()->ok() || conns.back()->code() != 220 ||
        !conns.back()->send("EHLO bench.test\r\n") || conns.back()->code() != 250) {
      return -1;
    }
  }
  std::string body;
  while (body.size() < kMessageBytes) body += "Lorem ipsum dolor sit amet, consectetur adipisci\r\n";
  body.resize(kMessageBytes - 2);
  body += "\r\n.\r\n";
  std::atomic<int> failed(0);
  std::vector<std::vector<double>> lat(kClients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Conn* k = conns[c].get();
      for (int i = 0; i < kPerClient; ++i) {
        auto t0 = Clock::now();
        std::string head = "MAIL FROM:<c" + std::to_string(c) +
                           "@bench.test>\r\nRCPT TO:<r@sink.test>\r\nDATA\r\n";
        if (!k->send(head) || k->code() != 250 || k->code() != 250 || k->code() != 354 ||
            !k->send("Subject: " + std::to_string(i) + "\r\n\r\n" + body) || k->code() != 250) {
          ++failed;
          return;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) c->send("QUIT\r\n");
  if (failed != 0) return -1;
  std::lock_guard<std::mutex> g(g_lat_mu);
  for (auto& l : lat) g_latencies[which].insert(g_latencies[which].end(), l.begin(), l.end());
  return secs;
}

// A child process; killed with SIGTERM and reaped when the object dies.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& out) : pid_(fork()) {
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
  ~Child() {
    if (pid_ <= 0) return;  // fork failed: never kill(-1, ...)
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

bool wait_port(u_int16_t port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

u_int16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

void timed(benchmark::State& state, u_int16_t port, int which) {
  if (!wait_port(port)) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state) {
    double e = run_load(port, which);
    if (e <= 0) {
      state.SkipWithError("load failed");
      return;
    }
    state.SetIterationTime(e);
  }
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}

void BM_Nubixd(benchmark::State& state) {
  std::string dir = nubix::bench::bench_tmp_path("nubixd-bench");
  mkdir(dir.c_str(), 0700);
  u_int16_t port = free_port();
  {
    std::ofstream conf(dir + "/nubixd.conf");
    conf << "dir=" << dir << "/state listen_port=" << port << " store_type="
         << (state.range(0) == 0 ? "berkeleydb" : "filesysdb") << " rules=" << dir << "/rules\n";
    std::ofstream rules(dir + "/rules");
    rules << "* notice\n";
  }
  {
    Child d({NUBIXD_PATH, "-c", dir + "/nubixd.conf", "-o", dir + "/nubixd.log"}, "/dev/null");
    timed(state, port, 0);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

void BM_AiosmtpdFsync(benchmark::State& state) {
  std::string dir = nubix::bench::bench_tmp_path("aiosmtpd-bench");
  u_int16_t port = free_port();
  {
    Child sink({NUBIX_PYTHON3, NUBIXD_SOURCE_DIR "/mail_sink.py", "--fsync", "--dir",
                dir, "--port", std::to_string(port)},
               "/dev/null");
    timed(state, port, 1);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_Nubixd", BM_Nubixd)
      ->Arg(0)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AiosmtpdFsync", BM_AiosmtpdFsync)
      ->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);

  auto rate = [&rep](const char* name) {
    return rep.has(name) ? kClients * kPerClient * 1e9 / rep.ns(name, nubix::bench::REAL_TIME)
                         : 0.0;
  };
  const double ours = rate("BM_Nubixd/0");
  const double peer = rate("BM_AiosmtpdFsync");
  if (ours > 0 && peer > 0) {
    printf("messages/s accepted durably, %d clients, %d-byte messages: nubixd %.0f, "
           "aiosmtpd+fsync %.0f\n",
           kClients, kMessageBytes, ours, peer);
    printf("ratio nubixd / aiosmtpd+fsync: %.2fx (goal: at least 2x)\n", ours / peer);
  }
  const char* names[2] = {"nubixd", "aiosmtpd+fsync"};
  for (int i = 0; i < 2; ++i) {
    printf("latency %s: p50 %.2f ms, p99 %.2f ms (%zu messages)\n", names[i],
           percentile(g_latencies[i], 0.50) / 1000, percentile(g_latencies[i], 0.99) / 1000,
           g_latencies[i].size());
  }
  benchmark::Shutdown();
  return 0;
}
