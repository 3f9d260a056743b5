// One console round trip: "gettimeofday" sent over the Unix-socket console
// of a serving process (a forked child running its event loop, as a daemon
// does) and its reply read back, against the same command evaluated
// in-process in this program's interpreter. A plain echo of the same bytes
// by another process over a Unix socket pair shows what any round trip
// between two processes costs on this machine. The closing lines print the
// times per command and the ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/tclcmd/ConsoleProtocol.h"
#include "nubix/tclcmd/GettimeofdayCommand.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/tclcmd/TclConsole.h"

namespace {

std::string g_sock;
int g_echo_fd = -1;

// The echo process: sends back whatever arrives; never returns.
[[noreturn]] void echo(int fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n) _exit(0);
  }
}

// The serving process: its own interpreter and console; never returns.
[[noreturn]] void serve(int ready_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  nubix::TclCommandInterp::init("bench_console_server");
  nubix::TclCommandInterp::instance()->reg(new nubix::GettimeofdayCommand());
  nubix::TclConsole console;
  char ok = console.listen_unix(g_sock.c_str()) == 0 ? 'y' : 'n';
  if (write(ready_fd, &ok, 1) != 1) _exit(1);
  close(ready_fd);
  for (;;) nubix::TclCommandInterp::instance()->event_loop();
}

void BM_InProcessEval(benchmark::State& state) {
  nubix::TclCommandInterp* ti = nubix::TclCommandInterp::instance();
  for (auto _ : state) {
    if (ti->exec_command("gettimeofday") != 0) state.SkipWithError("eval failed");
    benchmark::DoNotOptimize(ti->result());
  }
}

void BM_ConsoleRoundTrip(benchmark::State& state) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, g_sock.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  static const char cmd[] = "gettimeofday\n";
  nubix::ConsoleReplyParser parser;
  bool ok;
  std::string text;
  char buf[4096];
  for (auto _ : state) {
    if (send(fd, cmd, sizeof(cmd) - 1, MSG_NOSIGNAL) != sizeof(cmd) - 1) {
      state.SkipWithError("send failed");
      break;
    }
    int r;
    while ((r = parser.next(&ok, &text)) == 0) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      parser.feed(buf, static_cast<size_t>(n));
    }
    if (r != 1 || !ok) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  close(fd);
}

void BM_PlainEchoRoundTrip(benchmark::State& state) {
  static const char cmd[] = "gettimeofday\n";
  char buf[64];
  for (auto _ : state) {
    if (write(g_echo_fd, cmd, sizeof(cmd) - 1) != sizeof(cmd) - 1) {
      state.SkipWithError("write failed");
      break;
    }
    size_t got = 0;
    while (got < sizeof(cmd) - 1) {
      ssize_t n = read(g_echo_fd, buf, sizeof(buf));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != sizeof(cmd) - 1) {
      state.SkipWithError("no echo");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nubix::bench::initialize_interleaved(argc, argv);

  g_sock = nubix::bench::bench_tmp_path("bench_console.sock");
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    serve(ready[1]);
  }
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    fprintf(stderr, "console server did not start\n");
    return 1;
  }
  close(ready[0]);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  pid_t echo_child = fork();
  if (echo_child == 0) {
    close(pair[0]);
    echo(pair[1]);
  }
  close(pair[1]);
  g_echo_fd = pair[0];

  nubix::Log::init("/dev/null", nubix::LOG_WARN, "", "");
  nubix::TclCommandInterp::init(argv[0]);
  nubix::TclCommandInterp::instance()->reg(new nubix::GettimeofdayCommand());

  auto reg = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(
        true);
  };
  reg("BM_InProcessEval", BM_InProcessEval);
  reg("BM_ConsoleRoundTrip", BM_ConsoleRoundTrip);
  reg("BM_PlainEchoRoundTrip", BM_PlainEchoRoundTrip);
  // The median of the repetitions, in wall-clock time (the round trip
  // spends its time waiting for the other process).
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);
  double trip, local, echo_ns;
  if (rep.pair("BM_ConsoleRoundTrip", "BM_InProcessEval", nubix::bench::REAL_TIME, &trip, &local) &&
      rep.pair("BM_PlainEchoRoundTrip", "BM_InProcessEval", nubix::bench::REAL_TIME, &echo_ns,
               &local)) {
    printf("console round trip %.1f us, in-process evaluation %.3f us, plain echo round trip "
           "%.1f us (goal: console round trip < 50 us)\n",
           trip / 1000, local / 1000, echo_ns / 1000);
  }
  rep.ratio_vs_peer("BM_ConsoleRoundTrip", "BM_InProcessEval", nubix::bench::REAL_TIME, 1, 21, 21);
  rep.ratio_vs_peer("BM_ConsoleRoundTrip", "BM_PlainEchoRoundTrip", nubix::bench::REAL_TIME, 2,
                    21, 21);

  close(g_echo_fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  waitpid(echo_child, nullptr, 0);
  unlink(g_sock.c_str());
  benchmark::Shutdown();
  return 0;
}
