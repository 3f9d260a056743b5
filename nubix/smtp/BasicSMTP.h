// The callback interfaces between an application and the SMTP engine
// (SMTPClient, SMTPServer), and their ready implementations around a plain
// message record.
//
// SMTPSender: asked by the client side for the parts of one outgoing mail
// and told about unexpected replies. SMTPHandler: called by the server side
// once per accepted command; it returns the reply code. BasicSMTPSender
// sends one BasicSMTPMsg; BasicSMTPHandler collects one per mail
// transaction and hands each complete one to message_recvd().
//
// Threads: a sender or handler is used by one engine thread at a time (the
// server makes one handler per connection, see SMTPServer.h).
#ifndef NUBIX_SMTP_BASICSMTP_H
#define NUBIX_SMTP_BASICSMTP_H

#include <string>
#include <vector>

namespace nubix {

// One mail: the sender (argument of MAIL; "<>" for the null reverse-path of
// a bounce), the recipients in the order given, and the text: the data
// lines, each followed by "\r\n", dots already unstuffed.
class BasicSMTPMsg {
 public:
  BasicSMTPMsg() {}
  // A message to one recipient.
  BasicSMTPMsg(const std::string& from, const std::string& to, const std::string& msg)
      : from_(from), to_(1, to), msg_(msg) {}

  bool valid() const { return !from_.empty() && !to_.empty() && !msg_.empty(); }
  void clear() {
    from_.clear();
    to_.clear();
    msg_.clear();
  }

  std::string from_;
  std::vector<std::string> to_;
  std::string msg_;
};

class SMTPSender {
 public:
  virtual ~SMTPSender() {}

  // The domain to greet the server with (EHLO / HELO).
  virtual void get_HELO_domain(std::string* domain) = 0;
  // The sender address; empty or "<>" sends the null reverse-path.
  virtual void get_MAIL_from(std::string* from) = 0;
  // Adds the recipient addresses.
  virtual void get_RCPT_list(std::vector<std::string>* to) = 0;
  // Fills in a trace header line ("Received: ...") sent before the text;
  // the default leaves the string untouched (no header).
  virtual void get_RECEIVED(std::string* received) { (void)received; }
  // Points *data at the message text; it stays owned by the sender and must
  // stay valid until the engine's send returns.
  virtual void get_DATA(const std::string** data) = 0;
  // A reply the engine did not expect (a refused recipient among them).
  // The client reports each recipient's outcome itself and goes on with
  // the others whatever this returns.
  virtual int smtp_error(int code) = 0;
};

class SMTPHandler {
 public:
  virtual ~SMTPHandler() {}

  // Each returns the reply code the engine sends (250, 501, ...). The DATA
  // steps return 0 to go on: DATA_begin then gets 354, DATA_line keeps
  // collecting; any other code ends the data step with that reply.
  virtual int smtp_HELO(const char* domain) = 0;
  virtual int smtp_MAIL(const char* from) = 0;
  virtual int smtp_RCPT(const char* to) = 0;
  virtual int smtp_RSET() = 0;
  virtual int smtp_QUIT() = 0;
  virtual int smtp_DATA_begin() = 0;
  // One data line without its line end, dots unstuffed.
  virtual int smtp_DATA_line(const char* line) = 0;
  virtual int smtp_DATA_end() = 0;
  // The client proved it is user (AUTH); the session is that user's until
  // it ends or restarts with STARTTLS. An application may let such a
  // session relay mail from any sender. Called on a worker thread.
  virtual void authenticated(const char* user) { (void)user; }

  // The calls, as bits of nonblocking_calls().
  enum call_t {
    CALL_HELO = 1 << 0,
    CALL_MAIL = 1 << 1,
    CALL_RCPT = 1 << 2,
    CALL_RSET = 1 << 3,
    CALL_QUIT = 1 << 4,
    CALL_DATA_BEGIN = 1 << 5,
    CALL_DATA_LINE = 1 << 6,
    CALL_DATA_END = 1 << 7,
  };
  // The calls that never block (no disk sync, no lock held for long, no
  // network): the server may make them on its event loop thread instead of
  // handing the connection to a worker. The default, 0, lets every call
  // block. Asked once, when the server takes the connection.
  virtual unsigned int nonblocking_calls() const { return 0; }
};

// Sends one message record; msg is not owned and must outlive the sender.
class BasicSMTPSender : public SMTPSender {
 public:
  BasicSMTPSender(const std::string& helo_domain, BasicSMTPMsg* msg)
      : helo_domain_(helo_domain), msg_(msg) {}

 protected:
  void get_HELO_domain(std::string* domain) override;
  void get_MAIL_from(std::string* from) override;
  // The message's recipients, in order, before any already in *to.
  void get_RCPT_list(std::vector<std::string>* to) override;
  void get_DATA(const std::string** data) override;
  // Logs "unexpected error <code>" and returns -1.
  int smtp_error(int code) override;

  std::string helo_domain_;
  BasicSMTPMsg* const msg_;
};

// Collects one message per transaction. The record passed to
// message_recvd() is the handler's own, valid only during the call.
class BasicSMTPHandler : public SMTPHandler {
 public:
  BasicSMTPHandler() {}

  int smtp_HELO(const char* domain) override;
  int smtp_MAIL(const char* from) override;
  int smtp_RCPT(const char* to) override;
  int smtp_RSET() override;
  int smtp_QUIT() override;
  int smtp_DATA_begin() override;
  int smtp_DATA_line(const char* line) override;
  // 250 once message_recvd() took the message; its refusal code when it did
  // not; 554 for a transaction without sender, recipients or text (dropped,
  // so that the client does not believe it delivered).
  int smtp_DATA_end() override;

  // Every call but smtp_DATA_end (which calls message_recvd()). A subclass
  // that overrides another call with work that may block overrides this
  // too.
  unsigned int nonblocking_calls() const override;

  // Takes one complete message, before the client is told anything: work
  // that must be durable before the 250 reply is done here. Returns 0 (or a
  // 2xx code) when the message was taken: the reply is 250. Otherwise the
  // reply code of a refusal: a 4xx code (451: local error, try again later)
  // or a 5xx code (554: rejected for good). Any other value counts as 451.
  virtual int message_recvd(const BasicSMTPMsg& msg) = 0;

  void authenticated(const char* user) override { auth_user_ = user; }

  const BasicSMTPMsg& cur_msg() const { return cur_msg_; }
  // The user the client authenticated as; empty without AUTH.
  const std::string& auth_user() const { return auth_user_; }

 protected:
  BasicSMTPMsg cur_msg_;
  std::string auth_user_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_BASICSMTP_H
