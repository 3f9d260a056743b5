// The SMTP engine at scale; every figure is printed beside the one it is
// compared with, measured in the same run:
// - idle sessions: a child process opens N connections (default 10,000)
//   to one SMTPServer in this process, each greeted and past EHLO, and
//   leaves them idle. Printed: this process's RSS before and with them
//   open, and the growth per connection.
// - load beside them: the smtplib load generator (smtp_load.py: 8 client
//   processes, one connection each, 250 messages of 4 KiB each) against
//   the server without the idle sessions and again with them open.
// - sessions: the same generator with 32 and with 128 clients, 3,200
//   messages of 4 KiB in each run, against a server with default params.
//   The generator times its sending phase only (process start-up left
//   out); the server's CPU time per message is this process's user +
//   system time over that run (the generator runs in other processes).
//   The same two session counts again with SMTPClient threads in this
//   process as the clients (one session each, 3,200 messages in all).
// - client: SMTPClient sends 1,000 messages of 4 KiB to an SMTPServer in
//   this process over one session (send_batch, PIPELINING offered) and as
//   1,000 one-message sessions (send); wall-clock time of each.
// The servers' handlers keep nothing (BasicSMTPHandler collecting each
// message, message_recvd returning 0). Usage: bench_smtp_scale [idle].
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/smtp/LoadGenerator.h"
#include "bench/smtp/SMTPBenchSupport.h"
#include "nubix/debug/Log.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"

namespace {

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);
const int kMessageBytes = 4096;
const int kClientMessages = 1000;

using nubix::bench::NullFactory;
using nubix::bench::self_cpu;

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Resident set size of this process in bytes.
long rss_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// Reads one reply line from fd; its code, or 0.
int reply_code(int fd) {
  char buf[512];
  size_t got = 0;
  while (got < sizeof(buf) - 1) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return 0;
    ssize_t n = recv(fd, buf + got, sizeof(buf) - 1 - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
    buf[got] = '\0';
    // The last line of the reply has a space after its code.
    const char* last = buf;
    for (const char* p = strstr(buf, "\r\n"); p != nullptr && p[2] != '\0';
         p = strstr(p + 2, "\r\n")) {
      last = p + 2;
    }
    if (got >= 2 && strcmp(buf + got - 2, "\r\n") == 0 && strlen(last) >= 4 && last[3] == ' ') {
      return atoi(last);
    }
  }
  return 0;
}

// Opens n connections past EHLO; their descriptors (fewer when one
// failed). Runs in a child process, so that the server's process holds
// only its own ends.
std::vector<int> open_idle(u_int16_t port, int n) {
  std::vector<int> fds;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = kLoopback;
  sin.sin_port = htons(port);
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        reply_code(fd) != 220 || send(fd, "EHLO idle.test\r\n", 16, MSG_NOSIGNAL) != 16 ||
        reply_code(fd) != 250) {
      fprintf(stderr, "idle connection %d failed: %s\n", i, strerror(errno));
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// A child process that holds n idle connections to port until it is
// released (or this process ends).
class IdleHolder {
 public:
  IdleHolder(u_int16_t port, int n) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      std::vector<int> fds = open_idle(port, n);
      size_t count = fds.size();
      if (write(up[1], &count, sizeof(count)) != sizeof(count)) _exit(1);
      char c;
      ssize_t r = read(down[0], &c, 1);  // until the parent releases it
      (void)r;
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    release_ = down[1];
    if (read(up[0], &opened_, sizeof(opened_)) != sizeof(opened_)) opened_ = 0;
    close(up[0]);
  }
  ~IdleHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  size_t opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  size_t opened_ = 0;
};

struct LoadResult {
  double rate = 0;        // messages per second
  double cpu_us = 0;      // server CPU per message
};

// Runs smtp_load.py against port; rate 0 when it failed or lost messages.
LoadResult run_load(u_int16_t port, int clients, int per_client) {
  LoadResult r;
  double cpu0 = self_cpu();
  nubix::bench::GeneratorRun run;
  if (!nubix::bench::run_generator("bench_smtp_scale", port, clients, per_client, kMessageBytes,
                                   {}, &run)) {
    return r;
  }
  r.rate = run.messages / run.elapsed;
  // Start-up of the generator costs the server nothing: it connects only
  // once the clients are ready.
  r.cpu_us = (self_cpu() - cpu0) * 1e6 / run.messages;
  return r;
}

std::string message_text();

// clients threads of this process, each sending per_client messages over
// one session (SMTPClient::send_batch), started together; messages per
// second from the start to the last one done, 0 when one was not sent.
double session_load(u_int16_t port, int clients, int per_client) {
  nubix::BasicSMTPMsg msg("load@x.test", "sink@y.test", message_text());
  nubix::BasicSMTPSender sender("load.test", &msg);
  std::vector<nubix::SMTPSender*> batch(per_client, &sender);
  std::atomic<bool> go{false};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) usleep(100);
      nubix::SMTPClient client;
      sent += client.send_batch(batch, kLoopback, port);
    });
  }
  usleep(100 * 1000);
  const double t0 = now_s();
  go = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = now_s() - t0;
  if (sent.load() != static_cast<size_t>(clients) * per_client) return 0;
  return sent.load() / elapsed;
}

std::string message_text() {
  std::string text = "From: load@x.test\r\nTo: sink@y.test\r\nSubject: load\r\n\r\n";
  while (text.size() < static_cast<size_t>(kMessageBytes)) text += std::string(70, 'x') + "\r\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  const int idle = argc > 1 ? atoi(argv[1]) : 10000;

  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = static_cast<rlim_t>(idle + 1000);
  if (rl.rlim_cur < want) {
    // Raising the hard limit needs root; otherwise the soft one goes as
    // far as the hard one allows.
    rl.rlim_cur = want;
    if (rl.rlim_max < want) rl.rlim_max = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) perror("setrlimit");
    }
  }

  NullFactory factory;
  {
    nubix::SMTPServerParams params;
    params.domain_ = "bench.test";
    params.max_connections_ = idle + 200;
    params.max_per_peer_ = idle + 200;
    nubix::SMTPServer server(&factory, params);
    if (server.start(kLoopback, 0) != 0) return 1;
    LoadResult alone = run_load(server.port(), 8, 250);
    const long rss0 = rss_bytes();
    const double t0 = now_s();
    std::unique_ptr<IdleHolder> holder(new IdleHolder(server.port(), idle));
    const double opened = now_s() - t0;
    const size_t count = holder->opened();
    const long rss1 = rss_bytes();
    const size_t active = server.stats().active;
    LoadResult beside = run_load(server.port(), 8, 250);
    printf("idle sessions: %zu open after EHLO (server counts %zu) in %.1f s; RSS %.1f MB -> "
           "%.1f MB, %.0f bytes per session (goal: under 256 MB)\n",
           count, active, opened, rss0 / 1e6, rss1 / 1e6,
           count == 0 ? 0.0 : static_cast<double>(rss1 - rss0) / count);
    printf("8-session load: %.0f msg/s alone, %.0f msg/s beside %zu idle sessions; ratio "
           "%.2f (goal: at least 0.80)\n",
           alone.rate, beside.rate, count, alone.rate > 0 ? beside.rate / alone.rate : 0.0);
    holder.reset();
    server.stop();
  }
  {
    nubix::SMTPServerParams params;
    params.domain_ = "bench.test";
    params.max_per_peer_ = 1000;  // every load client comes from 127.0.0.1
    nubix::SMTPServer server(&factory, params);
    if (server.start(kLoopback, 0) != 0) return 1;
    LoadResult s32 = run_load(server.port(), 32, 100);
    LoadResult s128 = run_load(server.port(), 128, 25);
    const double c32 = session_load(server.port(), 32, 100);
    const double c128 = session_load(server.port(), 128, 25);
    printf("sessions of SMTPClient threads in this process: %.0f msg/s at 32, %.0f msg/s at "
           "128; ratio 128/32 %.2f\n",
           c32, c128, c32 > 0 ? c128 / c32 : 0.0);
    printf("sessions of smtplib processes: %.0f msg/s at 32, %.0f msg/s at 128; ratio 128/32 %.2f (goal: at least "
           "1.00); server CPU per message %.1f us at 32, %.1f us at 128\n",
           s32.rate, s128.rate, s32.rate > 0 ? s128.rate / s32.rate : 0.0, s32.cpu_us,
           s128.cpu_us);
    server.stop();
  }
  {
    nubix::SMTPServerParams params;
    params.domain_ = "bench.test";
    nubix::SMTPServer server(&factory, params);
    if (server.start(kLoopback, 0) != 0) return 1;
    const std::string text = message_text();
    std::vector<nubix::BasicSMTPMsg> msgs(kClientMessages,
                                          nubix::BasicSMTPMsg("load@x.test", "sink@y.test", text));
    std::vector<std::unique_ptr<nubix::BasicSMTPSender>> senders;
    std::vector<nubix::SMTPSender*> ptrs;
    for (nubix::BasicSMTPMsg& m : msgs) {
      senders.emplace_back(new nubix::BasicSMTPSender("bench.test", &m));
      ptrs.push_back(senders.back().get());
    }
    nubix::SMTPClient client;
    double t0 = now_s();
    size_t sent = client.send_batch(ptrs, kLoopback, server.port());
    const double batch = now_s() - t0;
    size_t sent_each = 0;
    t0 = now_s();
    for (nubix::SMTPSender* s : ptrs) {
      if (client.send(s, kLoopback, server.port()) == nubix::SMTPClient::SENT) ++sent_each;
    }
    const double each = now_s() - t0;
    printf("client: %d messages over one session in %.3f s (%zu sent), as one-message sessions "
           "in %.3f s (%zu sent); ratio %.2fx (goal: at least 3x)\n",
           kClientMessages, batch, sent, each, sent_each, each / batch);
    server.stop();
  }
  return 0;
}
