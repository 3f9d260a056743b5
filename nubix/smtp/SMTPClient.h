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
// TLS and authentication (params). After EHLO, when the server offers
// STARTTLS and tls_ is not NONE, the client sends STARTTLS, makes the
// handshake on the same connection (bounded by the reply time limit), drops
// whatever the server said before it and sends EHLO again. What happens
// otherwise:
//   - REQUIRED, and STARTTLS not offered, refused, or the handshake failed
//     (the chain or the name did not verify): nothing of the mail is sent;
//     every mail fails temporarily with a text that begins "TLS required
//     but ". So does REQUIRED without a context that verifies.
//   - OPPORTUNISTIC: the conversation goes on in plain text only when the
//     server did not offer STARTTLS; a refused STARTTLS or a failed
//     handshake ends the connection and every mail fails temporarily.
// With credentials and a server that offers AUTH, the client authenticates
// (PLAIN when offered, else LOGIN) before the first mail, and only inside
// TLS unless the server is on the loopback network; credentials that cannot
// be presented safely make every mail fail temporarily. 235 goes on; any
// other reply decides every mail: 5xx permanently, with the server's text,
// else temporarily. Neither the password nor the AUTH lines reach the log.
// A batch keeps one TLS session for all its mails; a later connection to
// the same server resumes the session kept in the context.
// TLS writes go through OpenSSL's write(2): the process must ignore
// SIGPIPE (App does), or a server that closes first could end it.
//
// Owns the connection of one call of send(); the sender, the TLS context
// and the credentials are the caller's. One thread uses a client at a time.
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

class ClientCredentials;
class IOClient;
class IPClient;
class SMTPLineReader;
class SMTPSender;
class TLSClient;
class TLSContext;

// Time limits, line limit, TLS and credentials of an SMTPClient.
struct SMTPClientParams {
  // When the client protects the conversation with STARTTLS.
  typedef enum {
    NONE = 0,           // never
    OPPORTUNISTIC = 1,  // when the server offers it
    REQUIRED = 2,       // always; a server without it gets no mail
  } tls_t;

  SMTPClientParams()
      : connect_ms_(30 * 1000),
        reply_ms_(5 * 60 * 1000),
        max_line_(SMTPWire::DEFAULT_MAX_LINE),
        max_reply_lines_(SMTPWire::DEFAULT_MAX_REPLY_LINES),
        max_reply_bytes_(SMTPWire::DEFAULT_MAX_REPLY_BYTES),
        tls_(OPPORTUNISTIC),
        tls_context_(nullptr),
        credentials_(nullptr) {}

  int connect_ms_;          // for the connection to be made
  int reply_ms_;            // for each whole reply (and each write)
  size_t max_line_;         // longest reply line accepted, CRLF included
  size_t max_reply_lines_;  // lines of one reply
  size_t max_reply_bytes_;  // bytes of one reply, line ends included

  tls_t tls_;
  // A client context (kept, not owned; it must outlive the client). Null:
  // no TLS (OPPORTUNISTIC then speaks plain text, REQUIRED sends nothing).
  // REQUIRED needs one that verifies.
  TLSContext* tls_context_;
  // The name the server's certificate must be for, and the key of its
  // kept TLS session: the next hop's host name as the caller knows it;
  // empty: its address in text form.
  std::string tls_peer_name_;

  // Credentials for AUTH: credentials_ (kept, not owned) when set, else
  // auth_user_ and auth_password_; no AUTH when the user is empty.
  const ClientCredentials* credentials_;
  std::string auth_user_;
  std::string auth_password_;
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
  bool server_starttls() const { return starttls_; }

  // TLS and AUTH of the last connection: whether its mails went inside
  // TLS, whether that resumed a kept session, the protocol ("TLSv1.3"),
  // and the AUTH mechanism the server took ("PLAIN", "LOGIN"; "" for none).
  bool tls_active() const { return tls_active_; }
  bool tls_resumed() const { return tls_resumed_; }
  const std::string& tls_protocol() const { return tls_protocol_; }
  const std::string& auth_mechanism() const { return auth_mech_; }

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
  // STARTTLS and the second EHLO, as params_.tls_ asks: 250 to go on, else
  // what ended the connection (IOERROR with the reason in io_why_).
  int secure(in_addr_t addr, u_int16_t port, const std::string& domain);
  // AUTH when there are credentials and the server offers it: 250 to go on,
  // else the server's refusal or what ended the connection.
  int authenticate(in_addr_t addr, u_int16_t port);
  // Sends prefix and the base64 response as one line that the log does
  // not show (what says what it was), wipes the copies; the reply code or
  // the negative I/O result.
  int put_secret(const char* prefix, std::string* response, const char* what);
  // Ends the connection with QUIT because of why (kept in io_why_);
  // IOERROR.
  int abandon(const std::string& why);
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
  // secret: text holds credentials; the log gets only what it is for.
  bool put(const std::string& text, int* ret, const std::string* more = nullptr,
           const char* secret = nullptr);
  // Where the conversation goes: the TLS layer once it stands.
  IOClient* io() const;
  // Closes the connection without a word.
  void drop();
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
  std::unique_ptr<TLSClient> tls_;  // over conn_'s descriptor; goes first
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
  bool starttls_;
  bool auth_offered_;
  bool auth_plain_;
  bool auth_login_;
  bool tls_active_;
  bool tls_resumed_;
  std::string tls_protocol_;
  std::string auth_mech_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPCLIENT_H
