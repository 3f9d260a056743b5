// Operating nubixd: the shipped logrotate snippet under load, SIGHUP, the
// settings file's errors and the idle exit.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "NubixdProcess.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The ids of the "message <id> from" lines of a log file.
std::multiset<std::string> message_lines(const std::string& path) {
  std::string text;
  read_file(path, &text);
  std::multiset<std::string> ids;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("/nubixd/maildrop info: message ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 31));
    std::string id;
    words >> id;
    ids.insert(id);
  }
  return ids;
}

// Files the process has open that are named path.
int open_descriptors_of(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  int n = 0;
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char target[4096];
    ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  if (d != nullptr) closedir(d);
  return n;
}

TEST(NubixdOpsTest, LogrotateSnippetLosesNoLineAndClosesTheOldLog) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb");
  ASSERT_TRUE(d.start());
  std::string snippet;
  ASSERT_TRUE(read_file(NUBIXD_SOURCE_DIR "/nubixd.logrotate", &snippet));
  snippet = replace_all(snippet, "/var/log/nubixd/nubixd.log", d.log_path());
  snippet = replace_all(snippet, "/var/lib/nubixd/nubixd.pid", d.state() + "/nubixd.pid");
  ASSERT_TRUE(write_file(dir.file("logrotate.conf"), snippet));

  std::atomic<bool> stop(false);
  std::atomic<int> sent(0);
  std::thread load([&] {
    BasicSMTPMsg m("a@client.test", "b@hop.test", "rotate me\r\n");
    while (!stop) {
      if (d.send(m) == SMTPClient::SENT) ++sent;
    }
  });
  ASSERT_TRUE(eventually([&] { return sent > 20; }));
  ChildResult r = run_child({"/usr/sbin/logrotate", "-f", "-s", dir.file("logrotate.state"),
                             dir.file("logrotate.conf")});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  int before = sent;
  ASSERT_TRUE(eventually([&] { return sent > before + 20; }));
  stop = true;
  load.join();

  std::string rotated = d.log_path() + ".1";
  EXPECT_TRUE(eventually([&] { return open_descriptors_of(d.pid(), rotated) == 0; }))
      << "the rotated log is still open";
  EXPECT_EQ(1, open_descriptors_of(d.pid(), d.log_path()));
  ASSERT_TRUE(d.stop());

  // Every message taken has its log line, in one of the two files, once.
  std::multiset<std::string> old_lines = message_lines(rotated);
  std::multiset<std::string> new_lines = message_lines(d.log_path());
  EXPECT_FALSE(old_lines.empty());
  EXPECT_FALSE(new_lines.empty());
  std::multiset<std::string> all = old_lines;
  all.insert(new_lines.begin(), new_lines.end());
  EXPECT_EQ(static_cast<size_t>(sent.load()), all.size());
  for (int id = 1; id <= sent; ++id) EXPECT_EQ(1u, all.count(std::to_string(id))) << id;
}

TEST(NubixdOpsTest, SighupRereadsTheLogRules) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg m("a@client.test", "b@hop.test", "hello\r\n");
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  ASSERT_TRUE(write_file(dir.file("rules"), "* info\n/nubixd/maildrop warn\n"));
  ::kill(d.pid(), SIGHUP);
  usleep(500 * 1000);  // the daemon looks at the flag every 200 ms
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  ASSERT_TRUE(d.stop());
  EXPECT_EQ(1u, message_lines(d.log_path()).size());
  EXPECT_NE(std::string::npos, d.log().find("stopped: 2 messages taken"));
}

TEST(NubixdOpsTest, BadSettingsStopTheStartWithAMessage) {
  TempDir dir;
  struct {
    const char* conf;
    const char* message;
  } cases[] = {
      {"store_type=oracle", "nubixd: store_type must be berkeleydb, filesysdb or memorydb"},
      {"listen_port=70000", "nubixd: listen_port must be 0-65535 and relay_port 1-65535"},
      {"frobnicate=1", "bad setting 'frobnicate=1'"},
      {"relay_host=no-such-host.invalid", "nubixd: relay_host is not an IPv4 address"},
      {"relay_retry_min=500 relay_retry_max=100", "relay_retry_max at least relay_retry_min"},
      {"listen_addr=256.1.1.1.1x", "listen_addr is not an IPv4 address or a known host"},
      {"allow_from=", "nubixd: allow_from names no address or network"},
      {"allow_from=, ,", "nubixd: allow_from names no address or network"},
      {"allow_from=10.0.0.0/33", "allow_from: bad prefix length in \"10.0.0.0/33\""},
      {"allow_from=10.0.0.0/", "allow_from: bad prefix length"},
      {"allow_from=10.0.0.0/-1", "allow_from: bad prefix length"},
      {"allow_from=10.0.0.0/8/8", "allow_from: bad prefix length"},
      {"allow_from=10.0.0/8", "\"10.0.0/8\" is not an IPv4 address or address/prefix network"},
      {"allow_from=127.0.0.1 localhost", "\"localhost\" is not an IPv4 address"},
      {"allow_from=127.0.0.1;10.0.0.0/8", "is not an IPv4 address"},
      {"allow_from=::1", "is not an IPv4 address"},
      {"allow_from=10.1.0.0/8", "\"10.1.0.0/8\" has bits set beyond its prefix length"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(write_file(dir.file("bad.conf"), std::string(c.conf) + "\n"));
    ChildResult r = run_child({NUBIXD_PATH, "-c", dir.file("bad.conf")});
    EXPECT_EQ(1, r.exit_code) << c.conf;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.conf << ": " << r.err;
  }
  ChildResult r = run_child({NUBIXD_PATH, "-c", dir.file("missing.conf")});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("cannot read")) << r.err;
}

// nubixd run by an unprivileged user (as a packaged daemon is) on a
// state directory it may not create or enter: the start stops with the
// reason on stderr.
TEST(NubixdOpsTest, UnwritableStateDirectoryStopsTheStartWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("locked").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("closed").c_str(), 0700));
  struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {dir.file("locked/state"), "cannot create " + dir.file("locked/state") +
                                     ": Permission denied"},
      {dir.file("closed"), "Permission denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_TRUE(write_file(dir.file("nobody.conf"),
                           "dir=" + c.dir + " listen_port=0 store_type=filesysdb\n"));
    ChildResult r = run_child(as_nobody({NUBIXD_PATH, "-c", dir.file("nobody.conf")}), 20000);
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

TEST(NubixdOpsTest, IdleExitEndsAnIdleDaemonCleanly) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb idle_exit=1");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg m("a@client.test", "b@hop.test", "hello\r\n");
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  int status = d.wait();  // ends by itself
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(std::string::npos, d.log().find("stopped: 1 messages taken"));
  ASSERT_TRUE(d.start());
  EXPECT_EQ("1", d.ask("mail count"));
  d.kill(SIGTERM);
}

}  // namespace
}  // namespace test
}  // namespace nubix
