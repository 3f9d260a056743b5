// Fixtures of the SMTP tests: a handler that records what it takes and a
// raw protocol client over a real socket.
#ifndef NUBIX_TESTS_SMTP_SMTPTESTSUPPORT_H
#define NUBIX_TESTS_SMTP_SMTPTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPServer.h"

namespace nubix {
namespace test {

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

// The messages taken by the handlers of one server, and the RSETs and
// quits they saw.
struct MailStore {
  std::mutex mu;
  std::vector<BasicSMTPMsg> msgs;
  std::atomic<int> refuse_with{0};  // message_recvd's answer
  std::atomic<int> handlers{0};     // alive
  std::atomic<int> rsets{0};

  std::vector<BasicSMTPMsg> taken() {
    std::lock_guard<std::mutex> g(mu);
    return msgs;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return msgs.size();
  }
};

class RecordingHandler : public BasicSMTPHandler {
 public:
  explicit RecordingHandler(MailStore* store) : store_(store) { ++store_->handlers; }
  ~RecordingHandler() override { --store_->handlers; }

  int smtp_RSET() override {
    ++store_->rsets;
    return BasicSMTPHandler::smtp_RSET();
  }
  int message_recvd(const BasicSMTPMsg& msg) override {
    int code = store_->refuse_with.load();
    if (code != 0) return code;
    std::lock_guard<std::mutex> g(store_->mu);
    store_->msgs.push_back(msg);
    return 0;
  }

 private:
  MailStore* const store_;
};

class RecordingFactory : public SMTPHandlerFactory {
 public:
  explicit RecordingFactory(MailStore* store) : store_(store) {}
  SMTPHandler* new_handler(in_addr_t, u_int16_t) override { return new RecordingHandler(store_); }

 private:
  MailStore* const store_;
};

// Waits up to ms for cond to hold.
template <typename Cond>
bool wait_for(Cond cond, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    usleep(5000);
  }
  return cond();
}

// A plain TCP client speaking raw protocol lines to 127.0.0.1:port, from
// the loopback address given (network order; 0: the system's choice).
class RawClient {
 public:
  explicit RawClient(u_int16_t port, in_addr_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    if (from != 0) {
      sin.sin_addr.s_addr = from;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sin.sin_addr.s_addr = kLoopback;
    sin.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  // The socket, for a test that goes on over TLS after STARTTLS.
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One complete reply (all its lines, CRLFs included); empty when none
  // came within ms or the connection ended first.
  std::string reply(int ms = 5000) {
    for (;;) {
      size_t end = complete_reply();
      if (end != 0) {
        std::string r = buf_.substr(0, end);
        buf_.erase(0, end);
        return r;
      }
      if (fill(ms) <= 0) return std::string();
    }
  }

  // The code of the next reply, or 0.
  int code(int ms = 5000) {
    std::string r = reply(ms);
    return r.size() >= 3 ? atoi(r.substr(0, 3).c_str()) : 0;
  }

  // The codes of the next n replies (0 for one that did not come).
  std::vector<int> codes(size_t n, int ms = 5000) {
    std::vector<int> v;
    for (size_t i = 0; i < n; ++i) v.push_back(code(ms));
    return v;
  }

  // True when the server closed the connection (within ms); what it sent
  // before is kept for reply().
  bool closed_by_peer(int ms = 5000) {
    int r;
    while ((r = fill(ms)) > 0) {
    }
    return r == 0;
  }

 private:
  // The length of the first complete reply in buf_, or 0.
  size_t complete_reply() const {
    size_t pos = 0;
    for (;;) {
      size_t eol = buf_.find("\r\n", pos);
      if (eol == std::string::npos) return 0;
      if (eol - pos >= 4 && buf_[pos + 3] == '-') {
        pos = eol + 2;
        continue;
      }
      return eol + 2;
    }
  }

  // 1 when bytes came, 0 at the end of the connection, -1 when nothing
  // came within ms.
  int fill(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    char c[4096];
    ssize_t n = ::recv(fd_, c, sizeof(c), 0);
    if (n <= 0) return 0;
    buf_.append(c, static_cast<size_t>(n));
    return 1;
  }

  int fd_;
  std::string buf_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SMTP_SMTPTESTSUPPORT_H
