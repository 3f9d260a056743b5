// The client side of the SMTP engine: sends the one mail an SMTPSender
// describes to a server (a relay) over a new connection, and tells how it
// went for each recipient.
//
// The conversation, one step per phase over one reply reader: the greeting
// (220), EHLO with a fall-back to HELO when the server does not know EHLO,
// MAIL FROM (with SIZE and BODY=8BITMIME when the server offers them),
// RCPT TO per recipient (pipelined with MAIL when the server offers
// PIPELINING), DATA, the sender's trace header and the text (line ends
// made CRLF, leading dots doubled), the end mark, QUIT.
//
// Per recipient: a refused recipient is noted with its reply and the
// others go on; DATA is sent when at least one was accepted, and the reply
// to the text decides for all accepted ones. A recipient whose address is
// outside SMTPAddress's grammar fails for good without being sent. Every
// reply other than the one expected also goes to the sender's smtp_error()
// (its result does not change what the client does).
//
// A text with 8-bit octets is not sent to a server that does not offer
// 8BITMIME (RFC 6152): it fails for good for every recipient.
//
// A hostile server cannot hold the client: one reply is bounded in lines,
// bytes and time (params); beyond that the attempt is a temporary failure,
// logged, with nothing kept.
//
// Several mails over one connection: send_batch() greets once, then sends
// each mail in a transaction of its own (RSET before every one but the
// first; with PIPELINING, RSET, MAIL, the RCPTs and DATA go out in one
// write) and says QUIT at the end. Each mail gets its own per-recipient
// results; a mail counts as sent only once the reply to its text came. When
// the connection breaks, the mail in progress and the ones after it fail
// temporarily, each with its own results; the ones before keep theirs.
//
// Owns the connection of one call of send(); the sender is the caller's.
// One thread uses a client at a time.
#ifndef NUBIX_SMTP_SMTPCLIENT_H
#define NUBIX_SMTP_SMTPCLIENT_H

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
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
      : connect_ms_(30 * 1000),
        reply_ms_(5 * 60 * 1000),
        max_line_(SMTPWire::DEFAULT_MAX_LINE),
        max_reply_lines_(SMTPWire::DEFAULT_MAX_REPLY_LINES),
        max_reply_bytes_(SMTPWire::DEFAULT_MAX_REPLY_BYTES) {}

  int connect_ms_;          // for the connection to be made
  int reply_ms_;            // for each whole reply (and each write)
  size_t max_line_;         // longest reply line accepted, CRLF included
  size_t max_reply_lines_;  // lines of one reply
  size_t max_reply_bytes_;  // bytes of one reply, line ends included
};

class SMTPClient : public Logger {
 public:
  // Outcome of send(), and of each recipient.
  typedef enum {
    SENT = 0,       // the server took the message (send(): for at least
                    // one recipient; see recipients())
    TEMPFAIL = -1,  // try again later: a 4xx reply, no connection, a time
                    // or size limit, the connection lost
    PERMFAIL = -2,  // do not try again: a 5xx reply, an address or greeting
                    // domain that cannot be sent, 8-bit text that the
                    // server cannot take
  } result_t;

  // What became of one recipient.
  struct Recipient {
    std::string address_;
    int result_;        // result_t
    int code_;          // the reply that decided it (the refusal of RCPT,
                        // else the reply to DATA or to the text); 0 when
                        // none came
    std::string text_;  // that reply's text (lines joined by "\n"), or
                        // why the client gave up
  };

  explicit SMTPClient(const SMTPClientParams& params = SMTPClientParams());
  ~SMTPClient();

  SMTPClient(const SMTPClient&) = delete;
  SMTPClient& operator=(const SMTPClient&) = delete;

  // Sends the sender's mail to the server at addr (network order) and port
  // (host order). SENT when the server took it for at least one recipient;
  // otherwise TEMPFAIL when some recipient may succeed later, else
  // PERMFAIL. recipients() has the outcome of each.
  int send(SMTPSender* sender, in_addr_t addr, u_int16_t port);

  // What became of one mail of send_batch().
  struct MailResult {
    int result_;                         // result_t, as send() would give it
    std::vector<Recipient> recipients_;  // in the sender's order
    int data_code_;                      // as data_code() for that mail
    std::string data_text_;
  };

  // Sends the mails of the senders in order over one connection (greeting
  // with the first sender's domain); batch_results() has one entry per
  // sender. The number of mails SENT.
  size_t send_batch(const std::vector<SMTPSender*>& senders, in_addr_t addr, u_int16_t port);
  const std::vector<MailResult>& batch_results() const { return batch_; }

  // The recipients of the last send(), in the sender's order.
  const std::vector<Recipient>& recipients() const { return rcpts_; }
  // The reply to DATA, or to the text when DATA was accepted; 0 when the
  // last send() did not get that far.
  int data_code() const { return data_code_; }
  const std::string& data_text() const { return data_text_; }

  // The last reply of the last send() (code 0 when there was none) and its
  // text (lines joined by "\n").
  int last_code() const { return last_code_; }
  const std::string& last_text() const { return last_text_; }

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
  // Reads the sender's mail; false (every recipient decided) when it
  // cannot be sent at all.
  bool prepare(SMTPSender* sender, std::string* domain, std::string* from, std::string* body);
  // Opens the connection up to the reply to EHLO: 250, or what ended it.
  int open(in_addr_t addr, u_int16_t port, const std::string& domain);
  // One mail on the open connection, RSET first when rset is set; the
  // connection stays open unless it failed or in_batch is false.
  int transaction(const std::string& from, const std::string& body, bool rset, bool in_batch);
  // The phases of one attempt. Each returns the reply code it got, or a
  // negative I/O result (the connection is then gone).
  int connect(in_addr_t addr, u_int16_t port);
  int greeting();
  int ehlo(const std::string& domain);
  // MAIL and the RCPTs; the code of MAIL's reply.
  // With rset, RSET goes first; with pipelined_data (PIPELINING only),
  // DATA goes out with MAIL and the RCPTs and its reply is in data_code_.
  int mail_and_rcpts(const std::string& from, const std::string& body, bool rset,
                     bool pipelined_data);
  // DATA (unless it is sent already) and the text.
  int data(const std::string& body, bool data_sent);
  // A refused RSET ends the connection; IOERROR (or the I/O result).
  int rset_refused(int code);
  void quit();

  // Writes text; false (result in *ret) when that failed.
  // more, when given, follows text in the same write.
  bool put(const std::string& text, int* ret, const std::string* more = nullptr);
  // Reads one reply (all its lines); its code, or the negative I/O result.
  int get_reply();
  // Ends an attempt: every recipient not yet decided gets result, with
  // code and text; tells the sender of an unexpected reply; says goodbye
  // where the connection still stands.
  void give_up(int result, int code, const std::string& text, bool end_session = true);
  // The result_t for a reply code or a negative I/O result.
  static int result_of(int code);
  // The result of send() from those of the recipients.
  int overall() const;
  // The text of a reply code, or of a negative I/O result.
  std::string reason(int code) const;

  const SMTPClientParams params_;
  SMTPSender* sender_;  // of the send() in progress; not owned
  std::unique_ptr<IPClient> conn_;
  std::unique_ptr<SMTPLineReader> reader_;
  std::vector<Recipient> rcpts_;
  std::vector<MailResult> batch_;
  int data_code_;
  std::string data_text_;
  int last_code_;
  std::string last_text_;
  std::string io_why_;  // why the connection failed, for the recipients
  bool pipelining_;
  bool eightbit_;
  bool size_ext_;
  size_t size_limit_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPCLIENT_H
