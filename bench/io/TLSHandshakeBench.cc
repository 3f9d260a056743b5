// TLS handshakes per second of a server built on TLSContext / TLSClient,
// against "openssl s_server" measured with the same client in the same run.
//
// One iteration is one connection over 127.0.0.1: connect, a full
// handshake (no session resumption: the client keeps no sessions), the
// client writes "x\n", the server answers the line reversed (what
// "s_server -rev" does), the client reads it and closes. Both servers use
// the same self-signed P-256 certificate and their default protocol
// settings (TLS 1.3 is negotiated), and both serve one connection at a time:
//   ours:  one thread of this process: accept, handshake, read the line,
//          write it back reversed, send the closing alert, close;
//   peer:  openssl s_server -accept 127.0.0.1:<port> -cert -key -rev -quiet
//          (its output goes to /dev/null; -quiet only drops the messages).
// The client is TLSClient on a client context that does not verify (the
// same work for either server) and keeps no sessions, on a socket with
// TCP_NODELAY. Times are wall-clock (the peer works in another process);
// the closing line prints ours over the peer's time per handshake.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/io/TLSClient.h"
#include "nubix/io/TLSContext.h"
#include "tests/support/Loopback.h"

namespace {

using nubix::TLSClient;
using nubix::TLSContext;
using nubix::test::connect_local;
using nubix::test::listen_local;

const char kOpenssl[] = "/usr/bin/openssl";

std::string g_dir, g_cert, g_key;

// Runs argv with its output thrown away; the child's pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = spawn_quiet(argv);
  int st = -1;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The client side of one iteration; false when something failed.
bool one_connection(TLSContext* client, int port) {
  int fd = connect_local(port);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  bool ok = false;
  {
    TLSClient tls(client, fd);
    char line[2];
    ok = tls.handshake(5000) == 0 && tls.timeout_writeall("x\n", 2, 5000) == 2 &&
         tls.timeout_readall(line, 2, 5000) == 2 && line[0] == 'x';
    tls.shutdown(1000);
  }
  close(fd);
  return ok;
}

void run_client_loop(benchmark::State& state, int port) {
  std::unique_ptr<TLSContext> client(TLSContext::new_client(false));
  if (client == nullptr) {
    state.SkipWithError("client context");
    return;
  }
  for (auto _ : state) {
    if (!one_connection(client.get(), port)) {
      state.SkipWithError("a connection failed");
      break;
    }
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handshake_nubix(benchmark::State& state) {
  std::string why;
  std::unique_ptr<TLSContext> server(TLSContext::new_server(g_cert, g_key, &why));
  int port = 0;
  int lfd = listen_local(&port);
  if (server == nullptr || lfd < 0) {
    state.SkipWithError(("server context: " + why).c_str());
    return;
  }
  std::atomic<bool> stop(false);
  std::thread serving([&] {
    while (!stop.load()) {
      struct pollfd p = {lfd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        TLSClient tls(server.get(), fd);
        char line[2];
        if (tls.handshake(5000) == 0 && tls.timeout_readall(line, 2, 5000) == 2) {
          char reply[2] = {line[0], '\n'};  // "x" reversed
          tls.timeout_writeall(reply, 2, 5000);
          tls.shutdown(1000);
        }
      }
      close(fd);
    }
  });
  run_client_loop(state, port);
  stop = true;
  serving.join();
  close(lfd);
}

void BM_Handshake_openssl_s_server(benchmark::State& state) {
  int port = 0;
  int probe = listen_local(&port);
  close(probe);
  pid_t pid = spawn_quiet({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", g_cert, "-key", g_key, "-rev", "-quiet"});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = connect_local(port);
    if (fd >= 0) {
      close(fd);
      up = true;
    } else {
      usleep(10000);
    }
  }
  if (!up) {
    state.SkipWithError("openssl s_server did not start");
  } else {
    run_client_loop(state, port);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_Handshake_nubix)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0)
    ->Repetitions(3);
BENCHMARK(BM_Handshake_openssl_s_server)->UseRealTime()->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  g_dir = nubix::bench::bench_tmp_path("tls_bench");
  g_cert = g_dir + "/cert.pem";
  g_key = g_dir + "/key.pem";
  if (mkdir(g_dir.c_str(), 0700) != 0 ||
      run_quiet({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", g_key, "-out", g_cert, "-days",
                 "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
    fprintf(stderr, "cannot make the certificate in %s\n", g_dir.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  nubix::bench::RatioCollector collector(nubix::bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.ratio("TLS handshake nubix / openssl s_server (real time)", "BM_Handshake_nubix",
                  "BM_Handshake_openssl_s_server", nubix::bench::REAL_TIME);
  unlink(g_cert.c_str());
  unlink(g_key.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
