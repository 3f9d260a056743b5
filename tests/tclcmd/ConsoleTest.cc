// The console driven by real client processes (nubixctl and Python's
// socket module) over its Unix socket, over TCP with and without the
// token, and over a pseudo-terminal, while the interpreter runs its event
// loop on the test's main thread.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nubix/tclcmd/ConsoleProtocol.h"
#include "nubix/tclcmd/TclConsole.h"
#include "tests/support/TestSupport.h"
#include "tests/tclcmd/TclTestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::tcl;

// A client for the tests: "sync" clients meet (all connected at once) and
// then check their own replies; "junk", "long" and "early" misbehave;
// "raw" sends bytes and prints what comes back until the server closes.
const char kPyClient[] = R"PY(
import random, socket, sys, time

def connect(addr):
    if addr.startswith('tcp:'):
        return socket.create_connection(('127.0.0.1', int(addr[4:])), timeout=20)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(addr)
    return s

class Replies:
    def __init__(self, s):
        self.s, self.buf = s, b''
    def next(self):
        while True:
            nl = self.buf.find(b'\n')
            if nl >= 0:
                status, n = self.buf[:nl].split(b' ')
                n = int(n)
                if len(self.buf) >= nl + n + 2:
                    text = self.buf[nl + 1:nl + 1 + n]
                    assert self.buf[nl + 1 + n:nl + 2 + n] == b'\n'
                    self.buf = self.buf[nl + 2 + n:]
                    return status.decode(), text.decode('utf-8', 'replace')
            d = self.s.recv(65536)
            if not d:
                return None
            self.buf += d

def ask(r, cmd):
    r.s.sendall(cmd.encode() + b'\n')
    return r.next()

mode, addr = sys.argv[1], sys.argv[2]
if mode == 'sync':
    n, me = int(sys.argv[3]), sys.argv[4]
    r = Replies(connect(addr))
    if len(sys.argv) > 5:
        r.s.sendall(sys.argv[5].encode() + b'\n')
    ask(r, 'incr ::arrived')
    deadline = time.time() + 20
    while int(ask(r, 'set ::arrived')[1]) < n:
        if time.time() > deadline:
            sys.exit('not all clients arrived')
        time.sleep(0.01)
    assert ask(r, 'set ::v%s %s' % (me, me)) == ('ok', me)
    st, t = ask(r, 'no_such_%s' % me)
    assert st == 'error' and t == 'invalid command name "no_such_%s"' % me, t
    assert ask(r, 'expr {$::v%s * 2}' % me) == ('ok', str(int(me) * 2))
    print('done', me)
elif mode == 'junk':
    rnd = random.Random(7)
    s = connect(addr)
    try:
        s.sendall(bytes(rnd.getrandbits(8) for _ in range(1 << 20)))
    except OSError:
        pass  # the console may close on an endless command
    s.close()
    print('sent')
elif mode == 'long':
    s = connect(addr)
    try:
        s.sendall(b'{\n' + (b'x' * 99 + b'\n') * 12000)
    except OSError:
        pass
    print(Replies(s).next())
elif mode == 'early':
    s = connect(addr)
    s.sendall(sys.argv[3].encode())
    s.close()
    print('left')
elif mode == 'silent':
    s = connect(addr)
    start = time.time()
    got = s.recv(65536)
    print(repr(got), 'closed after %.1f s' % round(time.time() - start, 1) if time.time() - start < 5 else 'late')
elif mode == 'raw':
    s = connect(addr)
    s.sendall(eval(sys.argv[3]))
    s.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
    print(repr(got))
)PY";

// Tries <entry>/python3 for each PATH entry in order, with /usr/bin:/bin when PATH is unset. The
// loop runs while start <= size, so a trailing empty entry is tried too. An empty result makes the
// Python-based tests skip.
std::string find_python() {
  const char* path = getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/python3";
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

// Each test gets a fresh console on a Unix socket in its own temporary directory, the client
// script beside it, and ::arrived reset to 0 for the sync clients' rendezvous. TearDown destroys
// the console first, then requires its socket file to be gone.
class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    tcl();
    console_.reset(new TclConsole());
    sock_ = dir_.file("console.sock");
    ASSERT_EQ(0, console_->listen_unix(sock_.c_str()));
    python_ = find_python();
    script_ = dir_.file("client.py");
    ASSERT_TRUE(test::write_file(script_, kPyClient));
    tcl()->exec_command("set ::arrived 0");
  }

  void TearDown() override {
    console_.reset();
    EXPECT_NE(0, access(sock_.c_str(), F_OK)) << "socket file left behind";
  }

  std::vector<std::string> ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NUBIXCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> py(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {python_, script_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> sh(const std::string& cmd) { return {"/bin/sh", "-c", cmd}; }

  // Runs the clients at the same time while the event loop serves them.
  std::vector<ChildResult> serve(const std::vector<std::vector<std::string>>& clients) {
    std::vector<ChildResult> results(clients.size());
    // The console is served only by the Tcl event loop on this thread, so the clients start from
    // another thread. Each client has its own thread so they overlap, and results[i] belongs to
    // clients[i]. Only after all finish does request_exit end event_loop, so a hung client holds
    // the loop until run_child's 30 s limit.
    std::thread runner([&] {
      std::vector<std::thread> ts;
      for (size_t i = 0; i < clients.size(); ++i) {
        ts.emplace_back([&, i] { results[i] = test::run_child(clients[i], 30000); });
      }
      for (auto& t : ts) t.join();
      tcl()->request_exit();
    });
    tcl()->event_loop();
    runner.join();
    return results;
  }
  ChildResult serve1(const std::vector<std::string>& client) { return serve({client})[0]; }

  // Runs events until the console has no client left (or 10 s pass).
  void drain_clients() {
    timeval start, now;
    gettimeofday(&start, nullptr);
    // Events run without blocking, with a 1 ms pause. The limit compares whole seconds, so it may
    // run a little over 10 s.
    do {
      Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
      usleep(1000);
      gettimeofday(&now, nullptr);
    } while (console_->num_clients() > 0 && now.tv_sec - start.tv_sec < 10);
  }

  test::TempDir dir_;
  std::unique_ptr<TclConsole> console_;
  std::string sock_, python_, script_;
};

TEST_F(ConsoleTest, SocketIsPrivateAndAnswersOneCommand) {
  struct stat st;
  ASSERT_EQ(0, lstat(sock_.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect: mode 0600 once the type bits are masked off.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  timeval before, after;
  gettimeofday(&before, nullptr);
  ChildResult r = serve1(ctl({sock_, "gettimeofday"}));
  gettimeofday(&after, nullptr);
  EXPECT_EQ(0, r.exit_code) << r.err;
  // gettimeofday prints seconds with a fraction. The upper bound allows one extra second because
  // after.tv_sec drops the fraction.
  double t = atof(r.out.c_str());
  EXPECT_GE(t, before.tv_sec);
  EXPECT_LE(t, after.tv_sec + 1);
  EXPECT_EQ('\n', r.out.back());

  // A failing command gives exit status 1, nothing on standard output, and the Tcl message after
  // "error: " on standard error.
  r = serve1(ctl({sock_, "debug", "foo"}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("error: unimplemented debug subcommand: foo\n", r.err);
}

TEST_F(ConsoleTest, CommandsFromStandardInputOverSeveralLines) {
  // Written with \\n so that printf, not C++, makes each newline inside the single-quoted shell
  // word. Traced: set x 20 prints 20, the comment line nothing, the two commands on one line only
  // the last result 2, and twice [incr x] gives 2 * 21 = 42. no_such_cmd and exit fail without
  // stopping the input; the unclosed brace at the end makes nubixctl exit with 1.
  const std::string input =
      "set x 20\\n"
      "# a comment; set x 0\\n"
      "set a 1; set b 2\\n"
      "proc twice {a} {\\n"
      "  return [expr {$a * 2}]\\n"
      "}\\n"
      "\\n"
      "twice [incr x]\\n"
      "no_such_cmd\\n"
      "string repeat ab 2\\n"
      "exit\\n"
      "set y {never closed\\n";
  ChildResult r = serve1(sh("printf '" + input + "' | " + std::string(NUBIXCTL_PATH) + " " + sock_));
  EXPECT_EQ(1, r.exit_code);
  // Empty results (proc's) print nothing; blank lines are skipped.
  EXPECT_EQ("20\n2\n42\nabab\n", r.out);
  EXPECT_EQ(
      "error: invalid command name \"no_such_cmd\"\n"
      "error: exit is disabled in this program\n"
      "error: incomplete command at the end of the input\n",
      r.err);
  // The proc defined through the console lives in the interpreter the test shares, so it can be
  // called directly afterwards.
  EXPECT_EQ("42", test::eval("twice 21").result);
}

TEST_F(ConsoleTest, RepliesCarryLineEndsAndBinarySafeLengths) {
  if (python_.empty()) GTEST_SKIP() << "python3 not found";
  // The client evaluates this Python bytes literal and sends return "a\nb", which Tcl turns into
  // three bytes with a newline inside, then error {x y}. Each reply is status and byte count on
  // one line, the bytes, then a newline, so the inner newline does not end the reply.
  ChildResult r = serve1(py({"raw", sock_, "b'return \"a\\\\nb\"\\nerror {x y}\\n'"}));
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("b'ok 3\\na\\nb\\nerror 3\\nx y\\n'\n", r.out);
}

TEST_F(ConsoleTest, ClientsAtOnceAndMisbehavingOnesDisturbNoOne) {
  if (python_.empty()) GTEST_SKIP() << "python3 not found";
  const int kSync = 4;
  std::vector<std::vector<std::string>> clients;
  // Each sync client waits until ::arrived reaches kSync, so all four are connected at once before
  // checking their own variables.
  for (int i = 1; i <= kSync; ++i) {
    clients.push_back(py({"sync", sock_, std::to_string(kSync), std::to_string(i)}));
  }
  // junk sends 1 MiB of random bytes, and long sends an open brace and 12000 lines of 100 bytes
  // (1,200,002 bytes, over the 1048576 in the expected error). Each early client sends a command
  // and closes at once: first an incomplete one, then a complete one.
  clients.push_back(py({"junk", sock_}));
  clients.push_back(py({"long", sock_}));
  clients.push_back(py({"early", sock_, "proc g {\n  set y 1\n"}));
  clients.push_back(py({"early", sock_, "after 300; set ::late 1\n"}));
  std::vector<ChildResult> rs = serve(clients);
  for (int i = 0; i < kSync; ++i) {
    EXPECT_EQ(0, rs[i].exit_code) << rs[i].err;
    EXPECT_EQ("done " + std::to_string(i + 1) + "\n", rs[i].out);
  }
  EXPECT_EQ("sent\n", rs[kSync].out) << rs[kSync].err;
  EXPECT_EQ("('error', 'command longer than 1048576 bytes')\n", rs[kSync + 1].out)
      << rs[kSync + 1].err;
  EXPECT_EQ("left\n", rs[kSync + 2].out);
  EXPECT_EQ("left\n", rs[kSync + 3].out);

  // A closed client is noticed only while events run, hence the drain before counting.
  drain_clients();
  EXPECT_EQ(0u, console_->num_clients());
  // The command of the client that left was still run; the daemon serves on.
  EXPECT_EQ("1", test::eval("set ::late").result);
  ChildResult after = serve1(ctl({sock_, "expr", "6*7"}));
  EXPECT_EQ(0, after.exit_code) << after.err;
  EXPECT_EQ("42\n", after.out);
}

// A command that waits in a nested event loop (vwait) keeps the console
// serving: another client's command releases it.
TEST_F(ConsoleTest, CommandWaitingInTheEventLoopLetsOthersIn) {
  std::string ctl_path = NUBIXCTL_PATH;
  // The first client's command sits in vwait until ::go is set. The second waits 0.3 s so it
  // connects while the first is blocked, and its set releases the first, so both print released.
  std::vector<ChildResult> rs =
      serve({ctl({sock_, "vwait ::go; set ::go"}),
             sh("sleep 0.3; " + ctl_path + " " + sock_ + " 'set ::go released'")});
  EXPECT_EQ("released\n", rs[0].out) << rs[0].err;
  EXPECT_EQ("released\n", rs[1].out) << rs[1].err;
}

TEST_F(ConsoleTest, OtherUsersAreRefusedBySocketMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // A directory everyone may enter, so that only the socket's mode decides.
  test::TempDir open_dir("/tmp");
  ASSERT_EQ(0, chmod(open_dir.path().c_str(), 0755));
  TclConsole other;
  std::string path = open_dir.file("c.sock");
  ASSERT_EQ(0, other.listen_unix(path.c_str()));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups and gid are dropped before the uid, because after setuid the process may no longer
    // change them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    // Connecting to a Unix socket needs write permission on its file, so with mode 0600 and owner
    // root the expected failure is EACCES.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) _exit(91);
    _exit(errno == EACCES ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "90: could not switch user, 91: connected, 92: other error";

  // The owner gets in.
  ChildResult r = serve1(ctl({path, "set", "ok", "yes"}));
  EXPECT_EQ("yes\n", r.out) << r.err;
}

TEST_F(ConsoleTest, SocketPathsInUseOrForeignAreRefused) {
  TclConsole second;
  // The console from SetUp still answers on sock_, so a second listener there is refused rather
  // than replacing it.
  EXPECT_EQ(-1, second.listen_unix(sock_.c_str())) << "took over a live console";

  std::string plain = dir_.file("plain");
  ASSERT_TRUE(test::write_file(plain, "keep me"));
  // A path holding a regular file is refused, and the file keeps its contents.
  EXPECT_EQ(-1, second.listen_unix(plain.c_str()));
  std::string kept;
  ASSERT_TRUE(test::read_file(plain, &kept));
  EXPECT_EQ("keep me", kept);

  // A socket file nobody listens on is left from an earlier run: replaced.
  std::string stale = dir_.file("stale.sock");
  // Binding without listening, then closing, leaves a socket file where a connect is refused;
  // listen_unix replaces such a file.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, stale.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  close(fd);
  EXPECT_EQ(0, second.listen_unix(stale.c_str()));
  ChildResult r = serve1(ctl({stale, "string", "length", "abc"}));
  EXPECT_EQ("3\n", r.out) << r.err;

  // 200 bytes do not fit in sockaddr_un's sun_path, so the path is refused.
  EXPECT_EQ(-1, second.listen_unix(std::string(200, 'x').c_str()));
}

TEST_F(ConsoleTest, TcpNeedsThePrivateToken) {
  std::string token = dir_.file("token");
  ASSERT_TRUE(test::write_file(token, "s3cret-token\n"));
  // listen_tcp is refused for a token file others can read, for a missing file and for none at
  // all.
  ASSERT_EQ(0, chmod(token.c_str(), 0644));
  EXPECT_EQ(-1, console_->listen_tcp(0, token.c_str())) << "accepted a token others can read";
  EXPECT_EQ(-1, console_->listen_tcp(0, dir_.file("none").c_str()));
  EXPECT_EQ(-1, console_->listen_tcp(0, nullptr));
  ASSERT_EQ(0, chmod(token.c_str(), 0600));
  // A short authentication timeout lets the silent client be closed well inside its 5 s limit.
  console_->set_auth_timeout_ms(300);
  // Port 0 lets the system pick a free port, which tcp_port then reports.
  ASSERT_EQ(0, console_->listen_tcp(0, token.c_str()));
  std::string port = std::to_string(console_->tcp_port());
  ASSERT_NE("0", port);

  std::string wrong = dir_.file("wrong");
  ASSERT_TRUE(test::write_file(wrong, "guess\n"));
  // rs follows this order: 0 the right token, 1 no -t, 2 a wrong token, then the Python clients 3
  // to 6.
  std::vector<std::vector<std::string>> clients = {
      ctl({"-t", token, "127.0.0.1:" + port, "gettimeofday"}),
      ctl({"127.0.0.1:" + port, "gettimeofday"}),
      ctl({"-t", wrong, "localhost:" + port, "gettimeofday"}),
  };
  if (!python_.empty()) {
    // raw sends its bytes unchanged, so the first line stands where the token belongs:
    // gettimeofday, and s3cret-tokeX one letter off, both get the connection closed with nothing
    // sent. The sync client sends the right token first, and with a count of 1 it waits for no
    // one.
    clients.push_back(py({"raw", "tcp:" + port, "b'gettimeofday\\n'"}));
    clients.push_back(py({"raw", "tcp:" + port, "b's3cret-tokeX\\ngettimeofday\\n'"}));
    clients.push_back(py({"sync", "tcp:" + port, "1", "5", "s3cret-token"}));
    clients.push_back(py({"silent", "tcp:" + port}));
  }
  std::vector<ChildResult> rs = serve(clients);
  EXPECT_EQ(0, rs[0].exit_code) << rs[0].err;
  EXPECT_NE(std::string::npos, rs[0].out.find('.'));
  EXPECT_EQ(2, rs[1].exit_code);  // refuses to go without a token
  EXPECT_EQ(2, rs[2].exit_code);
  EXPECT_NE(std::string::npos, rs[2].err.find("closed the connection without a reply")) << rs[2].err;
  if (!python_.empty()) {
    EXPECT_EQ("b''\n", rs[3].out) << "no token: closed without a reply";
    EXPECT_EQ("b''\n", rs[4].out) << "wrong token: closed without a reply";
    EXPECT_EQ("done 5\n", rs[5].out) << rs[5].err;
    // A client that never sends its token is closed when its time is up.
    EXPECT_EQ(0u, rs[6].out.find("b'' closed after")) << rs[6].out << rs[6].err;
  }
}

TEST_F(ConsoleTest, TerminalGetsPromptsAndPlainText) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(-1, console_->serve_terminal(p[0], p[1])) << "a pipe is no terminal";
  close(p[0]);
  close(p[1]);
  // A pseudo-terminal pair: the console gets the slave side, and the test types into and reads
  // from the master as a user would.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(0, console_->serve_terminal(slave, slave));
  EXPECT_EQ(-1, console_->serve_terminal(slave, slave)) << "served twice";

  // The braces of the list command span two lines, so the continuation prompt "> " must appear
  // before the closing line. debug alone ends the exchange with an error.
  const char input[] = "string toupper abc\nlist {a\nb}\ndebug\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof(input) - 1), write(master, input, sizeof(input) - 1));
  std::string out;
  timeval start, now;
  gettimeofday(&start, nullptr);
  // Non-blocking, so a read with nothing to give returns at once and events keep running. The loop
  // stops when the last command's error appears or after 10 s.
  fcntl(master, F_SETFL, O_NONBLOCK);
  do {
    Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    char buf[4096];
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    usleep(1000);
    gettimeofday(&now, nullptr);
  } while (out.find("need a subcommand") == std::string::npos && now.tv_sec - start.tv_sec < 10);
  // The terminal echoes what was typed (with \r\n line ends); the console's
  // own output follows each command.
  std::string clean;
  for (char c : out) {
    if (c != '\r') clean += c;
  }
  EXPECT_EQ(0u, clean.find("% ")) << clean;
  EXPECT_NE(std::string::npos, clean.find("ABC\n% ")) << clean;
  EXPECT_NE(std::string::npos, clean.find("> ")) << clean;
  EXPECT_NE(std::string::npos, clean.find("{a\nb}\n% ")) << clean;
  EXPECT_NE(std::string::npos, clean.find("error: need a subcommand\n% ")) << clean;
  console_.reset();
  close(slave);
  close(master);
}

}  // namespace
}  // namespace nubix
