// Operating nubixd: the shipped logrotate snippet under load, SIGHUP, the
// settings file's errors and the idle exit.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "NubixdProcess.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

// Each match is replaced in place, and the search resumes just past the inserted text, so a
// replacement that contains `from` is not scanned again. For example, "/a" to "/a/b" in "/a x"
// gives "/a/b x", and the next search starts at index 4.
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
    // Only the maildrop module's info lines count. The marker is 31 characters long, so the
    // substring taken below starts at the message id.
    size_t at = line.find("/nubixd/maildrop info: message ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 31));
    std::string id;
    // The first whitespace-separated word after the marker is the id. A multiset keeps repeats, so
    // a line logged twice shows up as a count of 2.
    words >> id;
    ids.insert(id);
  }
  return ids;
}

bool exists(const std::string& path) {
  struct stat st;
  // ::stat follows symlinks, so a link whose target is missing counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// Files the process has open that are named path.
int open_descriptors_of(pid_t pid, const std::string& path) {
  // Each entry in /proc/<pid>/fd is a symlink to what the descriptor refers to. If opendir fails,
  // the loop condition yields nullptr at once and the count is 0.
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  int n = 0;
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char target[4096];
    // readlink does not add a terminator, so the target is built from the returned length. The "."
    // and ".." entries are not links, so readlink returns -1 for them and they are never counted.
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
  // The packaged snippet names the system paths. Pointing it at this daemon's log and pid file
  // lets the real logrotate run against it.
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
  // Rotation starts only after more than 20 messages, so the rotated file is sure to hold lines.
  ASSERT_TRUE(eventually([&] { return sent > 20; }));
  // -f forces a rotation whatever the snippet's conditions are. -s keeps logrotate's state file in
  // the temp directory rather than the system one.
  ChildResult r = run_child({"/usr/sbin/logrotate", "-f", "-s", dir.file("logrotate.state"),
                             dir.file("logrotate.conf")});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  int before = sent;
  // Waiting for 20 more messages after rotation makes sure the daemon has written to the fresh log
  // too, so both files are checked below.
  ASSERT_TRUE(eventually([&] { return sent > before + 20; }));
  stop = true;
  load.join();

  std::string rotated = d.log_path() + ".1";
  // The daemon reopens its log some time after the signal, so the old file may stay open for a
  // moment. It must be released in the end.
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
  // Message ids are checked as the decimal numbers 1 to sent. Each must appear exactly once across
  // the two files: a line written to neither file or to both fails here.
  EXPECT_EQ(static_cast<size_t>(sent.load()), all.size());
  for (int id = 1; id <= sent; ++id) EXPECT_EQ(1u, all.count(std::to_string(id))) << id;
}

// The pid file outlives a killed daemon, and its number may belong to
// someone else by the next rotation: the snippet signals only a process
// that holds the pid file's lock.
TEST(NubixdOpsTest, LogrotateSnippetLeavesAStalePidFilesProcessAlone) {
  TempDir dir;
  // A child that only sleeps stands in the pid file. It holds no lock on that file, so the snippet
  // must not signal it.
  pid_t bystander = ::fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(bystander, 0);
  std::string pid_file = dir.file("nubixd.pid");
  ASSERT_TRUE(write_file(pid_file, std::to_string(bystander) + "\n"));
  ASSERT_TRUE(write_file(dir.file("nubixd.log"), "a line\n"));
  std::string snippet;
  ASSERT_TRUE(read_file(NUBIXD_SOURCE_DIR "/nubixd.logrotate", &snippet));
  snippet = replace_all(snippet, "/var/log/nubixd/nubixd.log", dir.file("nubixd.log"));
  snippet = replace_all(snippet, "/var/lib/nubixd/nubixd.pid", pid_file);
  ASSERT_TRUE(write_file(dir.file("logrotate.conf"), snippet));
  ChildResult r = run_child({"/usr/sbin/logrotate", "-f", "-s", dir.file("logrotate.state"),
                             dir.file("logrotate.conf")});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(exists(dir.file("nubixd.log.1")));
  usleep(100 * 1000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. If a signal had ended the child,
  // it would return its pid and the status would be shown.
  EXPECT_EQ(0, ::waitpid(bystander, &status, WNOHANG)) << "the bystander got a signal: " << status;
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

TEST(NubixdOpsTest, SighupRereadsTheLogRules) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg m("a@client.test", "b@hop.test", "hello\r\n");
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  // The new rules raise /nubixd/maildrop to warn. After the reload, the second message's info line
  // should not be written.
  ASSERT_TRUE(write_file(dir.file("rules"), "* info\n/nubixd/maildrop warn\n"));
  ::kill(d.pid(), SIGHUP);
  usleep(500 * 1000);  // the daemon looks at the flag every 200 ms
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  ASSERT_TRUE(d.stop());
  // Only the first message's line is in the log, yet the stop summary still counts both messages
  // taken.
  EXPECT_EQ(1u, message_lines(d.log_path()).size());
  EXPECT_NE(std::string::npos, d.log().find("stopped: 2 messages taken"));
}

TEST(NubixdOpsTest, BadSettingsStopTheStartWithAMessage) {
  TempDir dir;
  struct {
    const char* conf;
    const char* message;
  } cases[] = {
      {"store_type=oracle", "nubixd: store_type must be berkeleydb, filesysdb, memorydb or postgresql"},
      {"listen_port=70000", "bad setting 'listen_port=70000': bad value (0 to 65535)"},
      {"relay_port=0", "bad setting 'relay_port=0': bad value (1 to 65535)"},
      {"frobnicate=1", "bad setting 'frobnicate=1': no such setting"},
      // Shortened names must name one setting.
      {"d=/tmp/x", "bad setting 'd=/tmp/x': ambiguous (dir, domain)"},
      {"r=1", "bad setting 'r=1': ambiguous (relay_host, relay_port, "},
      {"max_hops=0", "bad setting 'max_hops=0': bad value (1 to 2147483647)"},
      {"session_ms=-1", "bad setting 'session_ms=-1': bad value (0 to 2147483647)"},
      {"idle_ms=1x", "bad setting 'idle_ms=1x': bad value (1 to 2147483647)"},
      {"relay_host=no-such-host.invalid", "nubixd: relay_host is not an IPv4 address"},
      {"relay_retry_min=500 relay_retry_max=100", "relay_retry_max must be at least relay_retry_min"},
      {"listen_addr=256.1.1.1.1x", "listen_addr is not an IPv4 address or a known host"},
      {"allow_from=", "bad setting 'allow_from=': empty value"},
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
  // Each case must exit 1 with its message somewhere in stderr. Since find matches substrings,
  // entries such as the "r=1" one check only the start of a longer message.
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
  // as_nobody switches to another user, which only root can do.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  // The temp directory is opened up so the other user can reach the cases inside it. Because
  // "locked" is owned by root with mode 0755, that user can enter it but not create in it.
  // "closed", with mode 0700, cannot be entered at all.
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

// A reader that took lines in 4 KiB pieces made the tail of a long
// commented-out line a setting of its own.
// A next hop that takes the connection and never says a word must not hold
// SIGTERM for the relay's reply time limit (a minute).
TEST(NubixdOpsTest, SilentNextHopDoesNotHoldTheShutdown) {
  int hop_port = 0;
  // Connects complete into the listen backlog, but nothing accepts or writes, so each relay
  // session waits for a greeting that never comes.
  int hop = listen_local(&hop_port);  // the kernel completes connects; nobody reads
  ASSERT_GE(hop, 0);
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb\nrelay_host=127.0.0.1\nrelay_port=" +
                                  std::to_string(hop_port) + "\nrelay_connections=2\n");
  ASSERT_TRUE(d.start());
  // Four messages, with relay_connections=2, keep both relay sessions busy with this hop.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(SMTPClient::SENT,
              d.send(BasicSMTPMsg("a@client.test", "b@hop.test", "msg " + std::to_string(i) + "\r\n")));
  }
  usleep(500 * 1000);  // the relay sessions wait for the greeting by now
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(d.stop());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Five seconds is far below the minute-long reply limit, so only a shutdown that cuts the
  // waiting sessions short passes.
  EXPECT_LT(s, 5.0);
  close(hop);
}

TEST(NubixdOpsTest, CommentedOutSettingPastFourKiBStaysOff) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb\n#" + std::string(5000, ' ') +
                                  "allow_from=192.0.2.1\n");
  ASSERT_TRUE(d.start());
  int code = 0;
  EXPECT_EQ(SMTPClient::SENT, d.send(BasicSMTPMsg("a@client.test", "b@hop.test", "hi\r\n"), &code))
      << code;
  EXPECT_TRUE(d.stop());
}

// Every limit of the SMTP engine is a setting.
TEST(NubixdOpsTest, EngineLimitsComeFromTheSettings) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb max_recipients=2 max_per_peer=2 max_hops=1 "
                              "idle_ms=1500 max_message=300 session_ms=60000");
  ASSERT_TRUE(d.start());
  RawClient c1(d.port());
  ASSERT_EQ(220, c1.code());
  // Two open connections fill max_per_peer=2.
  RawClient c2(d.port());
  ASSERT_EQ(220, c2.code());
  // The start-up probes may still be closing: the third connection of a
  // moment later is over the per-peer limit.
  EXPECT_TRUE(eventually([&] {
    RawClient c3(d.port());
    return c3.code() == 421;
  }));
  c1.send("EHLO c.test\r\n");
  std::string ehlo = c1.reply();
  // The SIZE keyword advertises max_message=300.
  EXPECT_NE(std::string::npos, ehlo.find("SIZE 300")) << ehlo;
  c1.send("MAIL FROM:<a@c.test>\r\nRCPT TO:<b@h.test>\r\nRCPT TO:<c@h.test>\r\n"
          "RCPT TO:<d@h.test>\r\nDATA\r\n");
  // The third RCPT exceeds max_recipients=2 and gets 452. DATA still gets 354 because two
  // recipients were accepted.
  EXPECT_EQ((std::vector<int>{250, 250, 250, 452, 354}), c1.codes(5));
  // Two Received headers exceed max_hops=1, so the message is refused with 554 even though it is
  // within 300 bytes.
  c1.send("Received: from a\r\nReceived: from b\r\n\r\nlooped\r\n.\r\n");
  EXPECT_EQ(554, c1.code());
  // c2 said nothing since its greeting: the idle limit ends it.
  std::string idle = c2.reply(10000);
  // The reply must begin with "421 ", which shows c2's first line was the idle limit's closing
  // reply.
  EXPECT_EQ(0u, idle.find("421 ")) << idle;
  EXPECT_TRUE(d.stop());
}

// A second daemon on a live state directory stops before it touches any
// of it: the first one goes on serving with its messages intact.
TEST(NubixdOpsTest, SecondDaemonOnTheSameStateDirectoryIsRefused) {
  for (const char* type : {"berkeleydb", "filesysdb", "memorydb"}) {
    SCOPED_TRACE(type);
    TempDir dir;
    NubixdProcess d(dir.path(), std::string("store_type=") + type);
    ASSERT_TRUE(d.start());
    BasicSMTPMsg first("a@client.test", "b@hop.test", "first\r\n");
    ASSERT_EQ(SMTPClient::SENT, d.send(first));
    std::string journal_before;
    // The journal is read before the second daemon runs, so any write it made to the shared state
    // would show up as a difference.
    ASSERT_TRUE(read_file(d.state() + "/journal", &journal_before));

    // Its own port and console: only the state directory is shared.
    TempDir other;
    ASSERT_TRUE(write_file(other.file("nubixd.conf"),
                           "dir=" + d.state() + " listen_port=" + std::to_string(free_port()) +
                               " console=" + other.file("console") + " store_type=" + type +
                               "\n"));
    ChildResult r = run_child({NUBIXD_PATH, "-c", other.file("nubixd.conf"), "-o",
                               other.file("nubixd.log")});
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    // The refusal names the first daemon's pid, so that pid must be the one kept in the state
    // directory.
    EXPECT_NE(std::string::npos, r.err.find("nubixd: state directory " + d.state() +
                                            " is in use by nubixd process " +
                                            std::to_string(d.pid()) + "\n"))
        << r.err;
    std::string journal_after;
    ASSERT_TRUE(read_file(d.state() + "/journal", &journal_after));
    EXPECT_EQ(journal_before, journal_after);
    // No console file means the second daemon stopped before it created its console socket.
    EXPECT_FALSE(exists(other.file("console")));

    BasicSMTPMsg second("a@client.test", "b@hop.test", "second\r\n");
    EXPECT_EQ(SMTPClient::SENT, d.send(second));
    EXPECT_EQ("2", d.ask("mail count"));
    ASSERT_TRUE(d.stop());
    if (strcmp(type, "memorydb") == 0) continue;  // its store ends with the process
    std::map<std::string, int> stored = stored_messages(&d, type);
    EXPECT_EQ(2u, stored.size());
    // Each stored record is keyed by the MD5 hex of the message text, and each message is expected
    // exactly once.
    EXPECT_EQ(1, stored[nubixd::MailRecord::md5_hex(first.msg_)]);
    EXPECT_EQ(1, stored[nubixd::MailRecord::md5_hex(second.msg_)]);
  }
}

// What stops the start is said on stderr, with the system's reason, not
// only in the log.
TEST(NubixdOpsTest, StartupFailuresGiveTheirReasonOnStderr) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "not a directory\n"));
  // A port that someone else listens on.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  // Binding to loopback with port 0 lets the kernel pick a free port. getsockname below reads the
  // chosen port back, and listen keeps it occupied.
  ASSERT_EQ(0, ::bind(busy, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
  ASSERT_EQ(0, ::listen(busy, 1));
  ASSERT_EQ(0, ::getsockname(busy, reinterpret_cast<sockaddr*>(&sin), &len));
  std::string busy_port = std::to_string(ntohs(sin.sin_port));
  struct {
    std::string settings;
    std::string message;
  } cases[] = {
      {"console=" + dir.file("plain"),
       "cannot serve the console on " + dir.file("plain") + ": something other than a socket is there"},
      {"console=" + dir.file("no/such/console"),
       "cannot serve the console on " + dir.file("no/such/console") + ": No such file or directory"},
      {"listen_port=" + busy_port,
       "cannot listen on 127.0.0.1:" + busy_port + ": Address already in use"},
      {"store_dir=" + dir.file("plain"), dir.file("plain") + " is not a directory"},
      {"store_dir=" + dir.file("missing/store"),
       "cannot use " + dir.file("missing") + ": No such file or directory"},
      {"dir=" + dir.file("plain"), dir.file("plain") + " is not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir run;
    // The case's setting goes on its own line after the base ones. In the dir= case it must
    // replace the base dir for the expected message to name the plain file.
    ASSERT_TRUE(write_file(run.file("nubixd.conf"), "dir=" + run.file("state") +
                                                        " listen_port=0 store_type=filesysdb\n" +
                                                        c.settings + "\n"));
    ChildResult r = run_child({NUBIXD_PATH, "-c", run.file("nubixd.conf"), "-o",
                               run.file("nubixd.log")});
    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    // The "nubixd: " prefix and the trailing newline require the reason to be the whole stderr
    // line as given.
    EXPECT_NE(std::string::npos, r.err.find("nubixd: " + c.message + "\n")) << r.err;
  }
  ::close(busy);
}

TEST(NubixdOpsTest, IdleExitEndsAnIdleDaemonCleanly) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb idle_exit=1");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg m("a@client.test", "b@hop.test", "hello\r\n");
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  // No stop is sent: with idle_exit=1 the daemon must end on its own after the message and exit
  // with status 0.
  int status = d.wait();  // ends by itself
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(std::string::npos, d.log().find("stopped: 1 messages taken"));
  // Starting again on the same state directory shows that the message taken before the idle exit
  // was kept by the berkeleydb store.
  ASSERT_TRUE(d.start());
  EXPECT_EQ("1", d.ask("mail count"));
  // SIGTERM ends the restarted daemon before the temp directory goes away.
  d.kill(SIGTERM);
}

}  // namespace
}  // namespace test
}  // namespace nubix
