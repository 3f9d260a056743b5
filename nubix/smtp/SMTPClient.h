// The client side of the SMTP engine: sends the one mail an SMTPSender
// describes to a server (a relay) over a new connection, and tells how it
// went.
//
// The conversation: the greeting (220), EHLO with a fall-back to HELO when
// the server does not know EHLO, MAIL FROM (with SIZE and BODY=8BITMIME
// when the server offers them), RCPT TO per recipient (pipelined with MAIL
// when the server offers PIPELINING), DATA, the optional trace header and
// the text (line ends made CRLF, leading dots doubled), the end mark, QUIT.
// Every reply other than the one expected goes to the sender's
// smtp_error(); a refused recipient is skipped when smtp_error() returns 0
// and another recipient was accepted, anything else ends the attempt.
//
// Owns the connection of one call of send(); the sender is the caller's.
// One thread uses a client at a time.
#ifndef NUBIX_SMTP_SMTPCLIENT_H
#define NUBIX_SMTP_SMTPCLIENT_H

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPReply.h"

namespace nubix {

class IPClient;
class SMTPLineReader;
class SMTPSender;

// Time limits and line limit of an SMTPClient.
struct SMTPClientParams {
  SMTPClientParams()
      : connect_ms_(30 * 1000), reply_ms_(5 * 60 * 1000), max_line_(SMTPWire::DEFAULT_MAX_LINE) {}

  int connect_ms_;   // for the connection to be made
  int reply_ms_;     // for each reply (and each write)
  size_t max_line_;  // longest reply line accepted, CRLF included
};

class SMTPClient : public Logger {
 public:
  // Outcome of send().
  typedef enum {
    SENT = 0,       // the server took the message (for every recipient not
                    // listed in refused())
    TEMPFAIL = -1,  // try again later: a 4xx reply, no connection, a time
                    // limit, the connection lost
    PERMFAIL = -2,  // do not try again: a 5xx reply, or an address or
                    // greeting domain that cannot be sent (CR, LF, NUL)
  } result_t;

  explicit SMTPClient(const SMTPClientParams& params = SMTPClientParams());
  ~SMTPClient();

  SMTPClient(const SMTPClient&) = delete;
  SMTPClient& operator=(const SMTPClient&) = delete;

  // Sends the sender's mail to the server at addr (network order) and port
  // (host order). Returns a result_t.
  int send(SMTPSender* sender, in_addr_t addr, u_int16_t port);

  // The last reply of the last send() (code 0 when there was none) and its
  // text (lines joined by "\n").
  int last_code() const { return last_code_; }
  const std::string& last_text() const { return last_text_; }
  // The recipients the server refused, with their codes.
  const std::vector<std::pair<std::string, int>>& refused() const { return refused_; }

  // What the server offered in its EHLO reply.
  bool server_pipelining() const { return pipelining_; }
  bool server_8bitmime() const { return eightbit_; }
  bool server_size() const { return size_ext_; }
  // The limit it gave with SIZE; 0 for none.
  size_t server_size_limit() const { return size_limit_; }

  // The text as sent between DATA and the end mark: line ends made CRLF
  // (a bare CR or LF becomes CRLF), a dot at the start of a line doubled,
  // a CRLF added after a last line without one.
  static void stuff(const std::string& text, std::string* out);

 private:
  int connect(in_addr_t addr, u_int16_t port);
  // Writes text; false (result in *ret) when that failed.
  bool put(const std::string& text, int* ret);
  // Reads one reply (all its lines); its code, or the negative I/O result.
  int get_reply();
  // An unexpected reply: tells the sender, returns the result it gives.
  int unexpected(int code, SMTPSender* sender);
  // The end of an attempt at a reply other than the one expected (or at
  // the negative result of a failed read): tells the sender of a reply,
  // says goodbye where the connection still stands.
  int give_up(int code, SMTPSender* sender);
  // The result_t for a reply code or a negative I/O result.
  int fail(int code) const;
  void quit();

  const SMTPClientParams params_;
  std::unique_ptr<IPClient> conn_;
  std::unique_ptr<SMTPLineReader> reader_;
  int last_code_;
  std::string last_text_;
  std::vector<std::pair<std::string, int>> refused_;
  bool pipelining_;
  bool eightbit_;
  bool size_ext_;
  size_t size_limit_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPCLIENT_H
