// The example daemon docs/examples/counterd.cc as a real process: counters
// that survive SIGKILL, its console, and the skeleton's options. The
// programs come from the environment: COUNTERD (the daemon) and NUBIXCTL
// (the console client), so the same test checks the daemon built in this
// tree and the one built against the installed package.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;
using test::TempDir;

std::string program(const char* env) {
  const char* p = getenv(env);
  return p != nullptr ? p : "";
}

// A port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

// One connection speaking the counter protocol.
class Conn {
 public:
  explicit Conn(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<u_int16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }
  // The reply line without its end; "" when the connection failed.
  std::string ask(const std::string& line) {
    std::string out = line + "\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return "";
    }
    std::string reply;
    char ch;
    while (recv(fd_, &ch, 1, 0) == 1) {
      if (ch == '\n') return reply.substr(0, reply.size() - (reply.empty() ? 0 : 1));
      reply += ch;
    }
    return "";
  }

 private:
  int fd_;
  bool ok_;
};

class CounterdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (program("COUNTERD").empty()) GTEST_SKIP() << "COUNTERD is not set";
    port_ = free_port();
  }
  // Starts the daemon; it is serving when this returns.
  void start() {
    ChildResult r = run_child({program("COUNTERD"), "-d", "-o", dir_.file("log"), "-p",
                               std::to_string(port_), "-D", dir_.path(), "--pid-file",
                               dir_.file("pid")});
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::string pid;
    ASSERT_TRUE(test::read_file(dir_.file("pid"), &pid));
    pid_ = atoi(pid.c_str());
    ASSERT_GT(pid_, 0);
  }
  // Kills the daemon and waits until it is gone (its pid file stays).
  void kill_it(int sig) {
    ASSERT_EQ(0, kill(pid_, sig));
    for (int i = 0; i < 1000 && kill(pid_, 0) == 0; ++i) usleep(10000);
    ASSERT_NE(0, kill(pid_, 0)) << "counterd did not end";
  }
  std::string log() {
    std::string text;
    test::read_file(dir_.file("log"), &text);
    return text;
  }

  TempDir dir_;
  int port_ = 0;
  int pid_ = 0;
};

// Every client increments its own counter and a shared one; their replies
// count up without gaps. After SIGKILL and a restart the totals are all
// there, the restart knows the last run crashed, and the console lists them.
TEST_F(CounterdTest, AcknowledgedIncrementsSurviveSigkill) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int kClients = 4, kIncrs = 1000;
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(port_);
      for (int i = 1; i <= kIncrs; ++i) {
        if (conn.ask("INCR own" + std::to_string(c)) != std::to_string(i)) ++bad;
        if (conn.ask("INCR shared").empty()) ++bad;
      }
      if (conn.ask("QUIT") != "BYE") ++bad;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(0, bad.load());
  ASSERT_NO_FATAL_FAILURE(kill_it(SIGKILL));

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(std::string::npos, log().find("the last run did not end cleanly")) << log();
  Conn conn(port_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(std::to_string(kClients * kIncrs), conn.ask("GET shared"));
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(std::to_string(kIncrs), conn.ask("GET own" + std::to_string(c)));
  }
  EXPECT_EQ("0", conn.ask("GET unknown"));
  EXPECT_EQ("ERR INCR <name>|GET <name>|QUIT", conn.ask("INCR"));
  EXPECT_EQ("ERR line too long", conn.ask("GET " + std::string(5000, 'x')));
  EXPECT_EQ("1", conn.ask("INCR after-the-long-line"));

  ChildResult ctl = run_child({program("NUBIXCTL"), dir_.file("console"), "counters"});
  EXPECT_EQ(0, ctl.exit_code) << ctl.err;
  std::map<std::string, std::string> listed;
  size_t at = 0;
  for (size_t nl; (nl = ctl.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = ctl.out.substr(at, nl - at);
    size_t sp = line.find(' ');
    if (sp != std::string::npos) listed[line.substr(0, sp)] = line.substr(sp + 1);
  }
  std::map<std::string, std::string> want = {
      {"own0", "1000"}, {"own1", "1000"}, {"own2", "1000"}, {"own3", "1000"},
      {"shared", "4000"}, {"after-the-long-line", "1"}};
  EXPECT_EQ(want, listed) << ctl.out;

  // A clean stop: the pid file goes, and the next start finds no crash.
  ASSERT_NO_FATAL_FAILURE(kill_it(SIGTERM));
  EXPECT_NE(0, access(dir_.file("pid").c_str(), F_OK));
  unlink(dir_.file("log").c_str());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(std::string::npos, log().find("did not end cleanly")) << log();
  ASSERT_NO_FATAL_FAILURE(kill_it(SIGTERM));
}

// Killed while four clients increment: what a client saw acknowledged is
// kept; at most the one increment in flight per client may be kept too.
TEST_F(CounterdTest, KillDuringIncrementsKeepsEveryAcknowledgedOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<int> acked[4] = {{0}, {0}, {0}, {0}};
  std::atomic<int> total{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(port_);
      for (;;) {
        std::string r = conn.ask("INCR k" + std::to_string(c));
        if (r.empty() || r[0] == 'E') return;
        acked[c] = atoi(r.c_str());
        ++total;
      }
    });
  }
  while (total < 400) usleep(1000);
  ASSERT_NO_FATAL_FAILURE(kill_it(SIGKILL));
  for (auto& t : clients) t.join();

  ASSERT_NO_FATAL_FAILURE(start());
  Conn conn(port_);
  for (int c = 0; c < 4; ++c) {
    int kept = atoi(conn.ask("GET k" + std::to_string(c)).c_str());
    EXPECT_GE(kept, acked[c].load()) << c;
    EXPECT_LE(kept, acked[c].load() + 1) << c;
  }
  ASSERT_NO_FATAL_FAILURE(kill_it(SIGTERM));
}

TEST_F(CounterdTest, OptionsAreCheckedAndListed) {
  ChildResult r = run_child({program("COUNTERD"), "-p", "99999", "-D", dir_.path()});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(0u, r.err.find("counterd: invalid value '99999' for option '-p': must be 1 to 65535\n"))
      << r.err;

  r = run_child({program("COUNTERD"), "--help"});
  EXPECT_EQ(0, r.exit_code);
  for (const char* opt : {"-p, --port <port>", "-D, --dir <dir>", "--pid-file <path>",
                          "--rules <rules>", "-d, --daemonize", "-h, --help"}) {
    EXPECT_NE(std::string::npos, r.out.find(opt)) << opt << "\n" << r.out;
  }

  // The port is taken: start-up fails, and the shell process says where to look.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<u_int16_t>(port_));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
  ASSERT_EQ(0, listen(fd, 1));
  r = run_child({program("COUNTERD"), "-d", "-o", dir_.file("log"), "-p", std::to_string(port_),
                 "-D", dir_.path()});
  close(fd);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("counterd: start-up failed; see the log " + dir_.file("log") + "\n", r.err);
  EXPECT_NE(std::string::npos,
            log().find("error binding to 127.0.0.1:" + std::to_string(port_)))
      << log();
}

}  // namespace
}  // namespace nubix
