// IPClient::writeall / readall of 64 KiB blocks over a loopback TCP
// connection, against a plain send / recv loop on the same kind of
// connection. A peer thread on the other end drains (or feeds) the
// connection with plain recv / send in both cases. The closing lines print
// each ratio to its peer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "nubix/debug/Log.h"
#include "nubix/io/IPClient.h"
#include "nubix/io/Notifier.h"

namespace {

const size_t kBlock = 64 * 1024;

// A connected loopback TCP pair: ours_ is the side under test, peer_ the
// side a helper thread serves.
struct TcpPair {
  int ours = -1;
  int peer = -1;
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(l, 1);
    socklen_t len = sizeof(sin);
    getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
    ours = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(ours, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) abort();
    peer = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
};

// Reads everything until the connection ends.
void drain(int fd) {
  std::vector<char> buf(256 * 1024);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
}

// Writes until the connection ends.
void feed(int fd) {
  std::vector<char> buf(256 * 1024, 'f');
  while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
  }
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_IPClientWriteall(benchmark::State& state, bool with_notifier) {
  TcpPair p;
  std::thread sink(drain, p.peer);
  {
    nubix::IPClient c(SOCK_STREAM, p.ours, htonl(INADDR_LOOPBACK), 0, "/bench/ipc",
                      with_notifier ? new nubix::Notifier("/bench/ipc", true) : nullptr);
    std::vector<char> block(kBlock, 'w');
    for (auto _ : state) {
      if (c.writeall(block.data(), kBlock) != static_cast<int>(kBlock)) {
        state.SkipWithError("writeall failed");
        break;
      }
    }
  }  // closes ours: the sink sees the end
  sink.join();
  ::close(p.peer);
  finish(state);
}

void BM_PlainSendLoop(benchmark::State& state) {
  TcpPair p;
  std::thread sink(drain, p.peer);
  std::vector<char> block(kBlock, 'w');
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBlock) {
      ssize_t cc = ::send(p.ours, block.data() + done, kBlock - done, 0);
      if (cc <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      done += static_cast<size_t>(cc);
    }
  }
  ::close(p.ours);
  sink.join();
  ::close(p.peer);
  finish(state);
}

void BM_IPClientReadall(benchmark::State& state, bool with_notifier) {
  TcpPair p;
  std::thread source(feed, p.peer);
  {
    nubix::IPClient c(SOCK_STREAM, p.ours, htonl(INADDR_LOOPBACK), 0, "/bench/ipc",
                      with_notifier ? new nubix::Notifier("/bench/ipc", true) : nullptr);
    std::vector<char> block(kBlock);
    for (auto _ : state) {
      if (c.readall(block.data(), kBlock) != static_cast<int>(kBlock)) {
        state.SkipWithError("readall failed");
        break;
      }
    }
  }
  source.join();
  ::close(p.peer);
  finish(state);
}

void BM_PlainRecvLoop(benchmark::State& state) {
  TcpPair p;
  std::thread source(feed, p.peer);
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBlock) {
      ssize_t cc = ::recv(p.ours, block.data() + done, kBlock - done, 0);
      if (cc <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      done += static_cast<size_t>(cc);
    }
  }
  ::close(p.ours);
  source.join();
  ::close(p.peer);
  finish(state);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Repetitions of ours and of the peer interleave, so that a change in the
  // machine's load hits both alike (a later flag on the command line wins).
  nubix::bench::initialize_interleaved(argc, argv);
  nubix::Log::init("/dev/null", nubix::LOG_INFO, "", "");
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(
        true);
  };
  reg("BM_PlainSendLoop", BM_PlainSendLoop);
  reg("BM_IPClientWriteall", [](benchmark::State& s) { BM_IPClientWriteall(s, false); });
  reg("BM_IPClientWriteallIntr", [](benchmark::State& s) { BM_IPClientWriteall(s, true); });
  reg("BM_PlainRecvLoop", BM_PlainRecvLoop);
  reg("BM_IPClientReadall", [](benchmark::State& s) { BM_IPClientReadall(s, false); });
  reg("BM_IPClientReadallIntr", [](benchmark::State& s) { BM_IPClientReadall(s, true); });
  // The median of the repetitions, in wall-clock time.
  nubix::bench::RatioCollector rep(nubix::bench::PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&rep](const char* ours, const char* peer) {
    rep.ratio_vs_peer(ours, peer, nubix::bench::REAL_TIME, 3, 32, 20);
  };
  ratio("BM_IPClientWriteall", "BM_PlainSendLoop");
  ratio("BM_IPClientWriteallIntr", "BM_PlainSendLoop");
  ratio("BM_IPClientReadall", "BM_PlainRecvLoop");
  ratio("BM_IPClientReadallIntr", "BM_PlainRecvLoop");
  benchmark::Shutdown();
  return 0;
}
