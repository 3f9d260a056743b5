// The example daemon as a real process for the tests: writes its settings
// file, starts it in the foreground with its log in the test's directory,
// waits until it serves SMTP, and stops or kills it. Mail goes in through
// the library's SMTP client, the console is asked through nubixctl, and a
// next hop is an SMTPServer in the test process that records what it takes.
// Load keeps clients sending while the daemon is killed and restarted, and
// stored_messages() reads the store back after the daemon stopped.
#ifndef NUBIX_TESTS_EXAMPLES_NUBIXDPROCESS_H
#define NUBIX_TESTS_EXAMPLES_NUBIXDPROCESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "MailDrop.h"
#include "MailRecord.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

inline u_int16_t free_port() {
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

// A one-line message with this subject, to a@hop.test.
inline BasicSMTPMsg message(const std::string& subject) {
  BasicSMTPMsg m;
  m.from_ = "sender@client.test";
  m.to_ = {"a@hop.test"};
  m.msg_ = "Subject: " + subject + "\r\n\r\nbody\r\n";
  return m;
}

inline bool console_open(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0;
  ::close(fd);
  return ok;
}

inline bool port_open(u_int16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
  ::close(fd);
  return ok;
}

class NubixdProcess {
 public:
  // dir: the daemon's state directory (and home of its settings and log);
  // settings: extra "name=value" lines.
  NubixdProcess(const std::string& dir, const std::string& settings)
      : dir_(dir), port_(free_port()), pid_(-1) {
    conf_ = dir_ + "/nubixd.conf";
    log_ = dir_ + "/nubixd.log";
    std::string text = "dir=" + dir_ + "/state\nlisten_port=" + std::to_string(port_) +
                       "\nrules=" + dir_ + "/rules\n" + settings + "\n";
    write_file(conf_, text);
    write_file(dir_ + "/rules", "* info\n");
  }
  ~NubixdProcess() {
    if (pid_ > 0) kill(SIGKILL);
  }

  // "NAME=value" entries added to the environment of the next start()s.
  void set_env(const std::vector<std::string>& env) { env_ = env; }

  // Starts the daemon; true once it serves SMTP and the console.
  bool start() {
    // Built before the fork: the test may have threads.
    std::vector<char*> envp;
    for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* argv[] = {"nubixd", "-c", conf_.c_str(), "-o", log_.c_str(), nullptr};
      ::execve(NUBIXD_PATH, const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (port_open(port_) && console_open(console())) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }

  // Sends sig and reaps the process; its wait status.
  int kill(int sig) {
    if (pid_ <= 0) return -1;  // never kill(-1, ...)
    ::kill(pid_, sig);
    return wait();
  }
  int wait() {
    int status = -1;
    if (pid_ <= 0) return status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // SIGTERM; true when the daemon exited with status 0.
  bool stop() {
    int status = kill(SIGTERM);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Runs one console command through nubixctl.
  ChildResult ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {NUBIXCTL_PATH, console()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_child(argv, 30000);
  }
  // The result of a console command that must succeed ("" otherwise).
  std::string ask(const std::string& cmd) {
    ChildResult r = ctl({cmd});
    if (r.exit_code != 0) return "";
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();  // nubixctl's line end
    return out;
  }

  // Sends one message to the daemon: SMTPClient's result.
  int send(const BasicSMTPMsg& msg, int* code = nullptr) {
    BasicSMTPMsg copy = msg;
    BasicSMTPSender sender("client.test", &copy);
    SMTPClientParams params;
    params.connect_ms_ = 5000;
    params.reply_ms_ = 30000;
    SMTPClient client(params);
    int r = client.send(&sender, htonl(INADDR_LOOPBACK), port_);
    if (code != nullptr) *code = client.last_code();
    return r;
  }

  std::string log() {
    std::string text;
    read_file(log_, &text);
    return text;
  }

  u_int16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string console() const { return dir_ + "/state/console"; }
  std::string state() const { return dir_ + "/state"; }
  const std::string& log_path() const { return log_; }

 private:
  std::string dir_;
  std::string conf_;
  std::string log_;
  u_int16_t port_;
  pid_t pid_;
  std::vector<std::string> env_;
};

// A next hop in the test process: counts the messages it takes by the MD5
// of their text, and refuses with refuse_with_ while that is not 0. Per
// recipient: "nobody@..." is refused for good (550), "later@..." deferred
// (450) while defer_rcpt_ counts down; the recipients it took are kept in
// order.
class NextHop : public SMTPHandlerFactory {
 public:
  NextHop() : server_(this, SMTPServerParams()), refuse_with_(0), defer_rcpt_(0) {}
  ~NextHop() override { server_.stop(); }

  bool start(u_int16_t port) { return server_.start(htonl(INADDR_LOOPBACK), port) == 0; }
  void stop() { server_.stop(); }

  SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new Handler(this); }

  std::map<std::string, int> taken() {
    std::lock_guard<std::mutex> g(mu_);
    return taken_;
  }
  size_t total() {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& kv : taken_) n += static_cast<size_t>(kv.second);
    return n;
  }
  void refuse_with(int code) { __atomic_store_n(&refuse_with_, code, __ATOMIC_RELAXED); }
  void defer_rcpt(int times) { __atomic_store_n(&defer_rcpt_, times, __ATOMIC_RELAXED); }
  std::vector<std::string> recipients() {
    std::lock_guard<std::mutex> g(mu_);
    return recipients_;
  }
  // Every message taken, in order.
  std::vector<BasicSMTPMsg> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  // "later@..." is deferred for good.
  void defer_forever() { defer_rcpt(1 << 30); }

 private:
  class Handler : public BasicSMTPHandler {
   public:
    explicit Handler(NextHop* hop) : hop_(hop) {}
    int smtp_RCPT(const char* to) override {
      if (strncmp(to, "nobody@", 7) == 0) return 550;
      if (strncmp(to, "later@", 6) == 0 &&
          __atomic_fetch_sub(&hop_->defer_rcpt_, 1, __ATOMIC_RELAXED) > 0) {
        return 450;
      }
      return BasicSMTPHandler::smtp_RCPT(to);
    }
    int message_recvd(const BasicSMTPMsg& msg) override {
      int code = __atomic_load_n(&hop_->refuse_with_, __ATOMIC_RELAXED);
      if (code != 0) return code;
      // Counted by the text as handed in: without the relay's trace line.
      std::string text = msg.msg_;
      if (text.compare(0, 10, "Received: ") == 0) text.erase(0, text.find("\r\n") + 2);
      std::lock_guard<std::mutex> g(hop_->mu_);
      ++hop_->taken_[nubixd::MailRecord::md5_hex(text)];
      hop_->recipients_.insert(hop_->recipients_.end(), msg.to_.begin(), msg.to_.end());
      hop_->messages_.push_back(msg);
      return 0;
    }

   private:
    NextHop* const hop_;
  };

  SMTPServer server_;
  int refuse_with_;
  int defer_rcpt_;
  std::mutex mu_;
  std::map<std::string, int> taken_;
  std::vector<std::string> recipients_;
  std::vector<BasicSMTPMsg> messages_;
};

// Clients that send unique messages as fast as the daemon takes them and
// remember the MD5 of each one acknowledged.
class Load {
 public:
  // pause_us: between two messages of a client. bounce_every: every that
  // many messages (0: none) has a recipient the next hop refuses too. tag:
  // in every subject, so that the messages of two loads differ.
  Load(NubixdProcess* d, int clients, int pause_us = 0, int bounce_every = 0,
       const std::string& tag = "")
      : d_(d), pause_us_(pause_us), bounce_every_(bounce_every), tag_(tag), stop_(false) {
    for (int t = 0; t < clients; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~Load() { stop(); }

  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> acked() {
    std::lock_guard<std::mutex> g(mu_);
    return acked_;
  }
  // The subjects of the acknowledged messages that must bounce.
  std::set<std::string> acked_bounces() {
    std::lock_guard<std::mutex> g(mu_);
    return bounces_;
  }

 private:
  void run(int t) {
    std::mt19937 rng(static_cast<unsigned>(t * 7919 + getpid()));
    for (int n = 0; !stop_; ++n) {
      BasicSMTPMsg m;
      m.from_ = "load" + std::to_string(t) + "@client.test";
      m.to_ = {"r@hop.test"};
      const std::string subject = "load " + tag_ + std::to_string(t) + "/" + std::to_string(n);
      const bool bounce = bounce_every_ > 0 && n % bounce_every_ == 0;
      if (bounce) m.to_.push_back("nobody@hop.test");
      m.msg_ = "Subject: " + subject + "\r\n\r\n" +
               std::string(100 + rng() % 6000, static_cast<char>('a' + rng() % 26)) + "\r\n";
      if (d_->send(m) == SMTPClient::SENT) {
        std::lock_guard<std::mutex> g(mu_);
        acked_.insert(nubixd::MailRecord::md5_hex(m.msg_));
        if (bounce) bounces_.insert(subject);
        if (pause_us_ > 0) usleep(static_cast<useconds_t>(pause_us_));
      } else {
        usleep(5000);  // down: being restarted
      }
    }
  }

  NubixdProcess* const d_;
  const int pause_us_;
  const int bounce_every_;
  const std::string tag_;
  std::atomic<bool> stop_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<std::string> acked_;
  std::set<std::string> bounces_;
};

// Reads every stored message back through the daemon's own store code;
// checks that each is intact and returns their MD5s.
inline std::map<std::string, int> stored_messages(NubixdProcess* d, const std::string& type) {
  nubixd::MailDrop drop;
  nubixd::MailDrop::Settings s;
  s.store_type = type;
  s.store_dir = d->state() + "/store";
  s.journal = d->state() + "/journal";
  std::string why;
  std::map<std::string, int> md5s;
  EXPECT_EQ(0, drop.open(s, &why)) << why;
  EXPECT_TRUE(drop.recovery().clean);
  drop.scan([&](u_int64_t id, const nubixd::MailRecord* r) {
    ASSERT_TRUE(r != nullptr) << "message " << id << " unreadable";
    EXPECT_EQ(nubixd::MailRecord::md5_hex(r->text_), r->md5_) << "message " << id;
    ++md5s[r->md5_];
  });
  drop.close();
  return md5s;
}

// Waits up to ms for cond to hold.
template <typename Cond>
bool eventually(Cond cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_EXAMPLES_NUBIXDPROCESS_H
