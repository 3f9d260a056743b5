// The server side of one SMTP connection as a state machine without I/O of
// its own: the caller puts the bytes it read into the session's input
// buffer, process() runs every complete line (checks the order and syntax
// of the commands, calls the connection's SMTPHandler once per accepted
// command, hands the data lines over) and gathers the replies in output(),
// which the caller writes. RFC 5321, with PIPELINING, 8BITMIME and SIZE.
// SMTPServer drives one session per connection from its event loop: the
// loop runs the lines whose handler calls never block (the handler's
// nonblocking_calls()), and a worker thread runs the rest, so a handler
// may block.
//
// What the handler can rely on:
// - HELO / EHLO before MAIL, MAIL before RCPT, DATA only after MAIL and at
//   least one RCPT the handler accepted (503 otherwise); the engine checks
//   the order, so the handler only judges arguments.
// - MAIL FROM:<> (the null reverse-path of a bounce) arrives as "<>";
//   other paths arrive without their angle brackets.
// - smtp_DATA_begin, smtp_DATA_line per line (line end removed, dots
//   unstuffed), then smtp_DATA_end; a message that breaks a limit or the
//   line rules is refused, and the handler then gets smtp_RSET instead of
//   smtp_DATA_end. DATA_begin is never called twice without one of them.
// - smtp_RSET when the connection ends, however it ends (QUIT, the peer
//   gone mid-DATA, a time limit, a server stop): a cut message is never
//   delivered and the handler is clean afterwards.
//
// Line rules: only CRLF ends a line. A command line holding a bare LF or a
// NUL byte gets 500; an over-long command line gets 500 and the connection
// goes on. The data ends exactly at CRLF "." CRLF: a "." line after a line
// that ended in a bare LF is text, not the end. A message holding a bare
// LF, a bare CR or a NUL byte is read to its real end and refused there
// with 554, so nothing inside the data is ever read as a command.
//
// Message text is not copied on its way to the handler: lines are split in
// the input buffer itself and each data line reaches smtp_DATA_line() as a
// pointer into it. The buffer holds what one read brought plus a partial
// line; it is released while the connection is idle (trim_input()).
//
// Addresses: MAIL and RCPT take the paths of SMTPAddress's grammar only
// (553 otherwise), so every address the handler sees can be sent on by
// SMTPClient.
//
// STARTTLS (RFC 3207) is offered after EHLO when params.tls_ is set and
// the session is not in TLS yet. The input buffered after the STARTTLS
// line is dropped (commands pipelined behind it would otherwise run as if
// they came over TLS), process() says TLS_NEEDED and the caller, once the
// 220 is written, runs the handshake and calls tls_started(): the session
// starts over from the greeting state, knowing nothing of before.
//
// AUTH PLAIN and LOGIN (RFC 4954) are offered when params.auth_ is set,
// inside TLS only, or also on loopback with params.auth_on_loopback_. A
// password check runs crypt(3) and, after a failure, waits out the
// throttle's delay: AUTH lines are always run where a handler may block.
// A peer past the throttle's limit gets 421 and the connection ends. No
// AUTH line or secret is ever logged, at any level. With
// params.auth_required_ (a submission listener) MAIL needs AUTH first.
//
// Loops: a message whose header holds more than params.max_hops_
// "Received:" lines is refused at its end with "554 5.4.6".
//
// The conversation is a table of commands (verb, states where it is
// allowed, handler); a command outside its states gets 503.
//
// The session owns its buffers, not the handler. One thread at a time.
#ifndef NUBIX_SMTP_SMTPSESSION_H
#define NUBIX_SMTP_SMTPSESSION_H

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPLineReader.h"
#include "nubix/smtp/SMTPReply.h"

namespace nubix {

class AuthThrottle;
class PasswordFile;
class SMTPHandler;
class TLSContext;

// What AUTH checks: the users and their password hashes, and the count of
// failures per peer address. Both kept, not owned; both thread-safe.
struct SMTPAuthenticator {
  SMTPAuthenticator(PasswordFile* passwords_in, AuthThrottle* throttle_in)
      : passwords(passwords_in), throttle(throttle_in) {}
  PasswordFile* const passwords;
  AuthThrottle* const throttle;
};

// Limits and names of the server side; each default is the value in
// parentheses.
struct SMTPServerParams {
  SMTPServerParams();

  // In the greeting and replies (the host name).
  std::string domain_;
  // Longest command line, CRLF included (SMTPWire::DEFAULT_MAX_LINE, 1000);
  // a longer one gets 500.
  size_t max_line_;
  // Largest message text as sent, advertised with SIZE
  // (SMTPWire::DEFAULT_MAX_MESSAGE, 10 MiB); a larger one gets 552.
  size_t max_message_;
  // Recipients per transaction (SMTPWire::DEFAULT_MAX_RECIPIENTS, 100);
  // the next ones get 452.
  size_t max_recipients_;
  // Wait for the next command or block of data (SMTPWire::DEFAULT_IDLE_MS,
  // 5 minutes); 421 after it.
  int idle_ms_;
  // Life of one connection (SMTPWire::DEFAULT_SESSION_MS, 30 minutes); 421
  // after it. <= 0: no limit.
  int session_ms_;
  // Connections at once (1000); the next ones get 421 and are closed.
  int max_connections_;
  // Connections at once from one peer address (20), so that one peer
  // cannot take every connection; its next ones get 421 while others are
  // served.
  int max_per_peer_;
  // "Received:" header lines a message may carry (SMTPWire::DEFAULT_MAX_HOPS,
  // 50); a message with more is refused with 554 5.4.6 (a mail loop).
  size_t max_hops_;
  // Threads that run the handlers (64): a connection waits only for its
  // own handler while fewer than that many are busy, and handlers that
  // wait on one shared sync still batch well.
  int workers_;
  // The server's certificate for STARTTLS (null: not offered). Not owned;
  // it must outlive the server. Its reload() may run while sessions do.
  TLSContext* tls_;
  // What AUTH checks against (null: not offered). Not owned; it must
  // outlive the server.
  const SMTPAuthenticator* auth_;
  // Offer AUTH without TLS to a peer on 127.0.0.0/8 too (false).
  bool auth_on_loopback_;
  // MAIL only after a successful AUTH (false): a submission listener.
  bool auth_required_;
};

class SMTPSession : public Logger {
 public:
  // Why a session ended.
  typedef enum {
    END_QUIT = 0,       // QUIT answered
    END_EOF = 1,        // the client closed the connection
    END_IDLE = 2,       // idle limit: 421 sent
    END_EXPIRED = 3,    // session limit: 421 sent
    END_STOPPED = 4,    // the server stops: 421 sent
    END_IO_ERROR = 5,   // reading or writing failed
    END_LOCKED_OUT = 6, // too many failed AUTH attempts: 421 sent
  } end_t;

  // Why the server ends a conversation that is not over (see ending()).
  typedef enum {
    INTR_NONE = 0,
    INTR_EXPIRED = 1,
    INTR_STOP = 2,
  } intr_t;

  // handler and params are not owned and must outlive the session. peer:
  // the client's address (network order), for AUTH.
  SMTPSession(SMTPHandler* handler, const SMTPServerParams* params, const char* logpath,
              in_addr_t peer);
  ~SMTPSession();

  SMTPSession(const SMTPSession&) = delete;
  SMTPSession& operator=(const SMTPSession&) = delete;

  // Queues the greeting.
  void begin();

  // Room for the next read: *room bytes (at least half a read chunk) at
  // the pointer returned; input_added() then takes the bytes read.
  char* input_space(size_t* room);
  void input_added(size_t n);
  // True when process() has work: a whole line, or a line over its limit.
  bool input_ready();
  // Gives the input buffer back when it holds nothing.
  void trim_input();

  typedef enum {
    ALL_RUN = 0,        // every complete line buffered was run
    WORKER_NEEDED = 1,  // stopped before a line whose handler call may block
    OVER = 2,           // the conversation is over (*end set: QUIT answered)
    TLS_NEEDED = 3,     // STARTTLS answered: write output(), then the handshake
  } process_t;
  // Runs the complete lines buffered, in order. Without may_block it stops
  // before the first line that would make a handler call outside the
  // handler's nonblocking_calls(), and leaves that line buffered.
  process_t process(end_t* end, bool may_block);

  // Replies not yet written; the caller writes and clears them.
  std::string* output() { return &out_; }

  // The conversation ends on a read or write result io_ret (IOEOF,
  // IOERROR, IOTIMEOUT) or, with io_ret IOINTR, for why: replaces the
  // pending replies with the 421 that a time limit or a stop asks for.
  end_t ending(int io_ret, intr_t why);
  // Last call: the handler drops an open transaction (smtp_RSET), and the
  // end is logged.
  void finish(end_t end);

  // The TLS handshake after STARTTLS is done: the conversation starts over.
  void tls_started();
  bool in_tls() const { return in_tls_; }
  // The user the client authenticated as; empty without AUTH.
  const std::string& user() const { return user_; }

  // Messages the handler took on this connection.
  size_t messages() const { return messages_; }

  static const char* endtoa(end_t end);

  // Where the conversation stands; the command table names the states
  // each verb is allowed in.
  typedef enum {
    STATE_CONNECTED = 0,  // greeted by the server, no HELO / EHLO yet
    STATE_HELO = 1,       // HELO / EHLO accepted, no transaction
    STATE_MAIL = 2,       // MAIL accepted
    STATE_RCPT = 3,       // at least one RCPT accepted
    STATE_COUNT = 4,
  } state_t;

  state_t state() const { return state_; }

 private:
  struct Command;
  static const Command COMMANDS[];

  static const int LINE = 1;
  static const int TOO_LONG = 2;
  static const size_t READ_CHUNK = 16 * 1024;

  // The next line of the buffer: LINE (at *line, *len bytes without its
  // line end, *used with it; still buffered until take_line()), TOO_LONG
  // (dropped), or 0 when no whole line is buffered. *flags gets the
  // SMTPLineReader flags of it.
  int next_line(size_t max_len, char** line, size_t* len, unsigned int* flags, size_t* used);
  // Takes the line next_line() found out of the buffer, NUL-ended in place.
  void take_line(char* line, size_t len, size_t used);
  size_t line_limit() const;
  // The row of the line's verb, or null.
  static const Command* find_command(const char* line, size_t len);
  // The handler calls (SMTPHandler::call_t bits) that running the line
  // next may make.
  unsigned int calls_of(const char* line, size_t len, unsigned int flags) const;

  // One command; false when the conversation is over (*end set).
  bool command(const std::string& line, end_t* end);
  // The handlers of the table: each returns false when the conversation is
  // over (*end set).
  bool cmd_helo(const std::string& arg, end_t* end);
  bool cmd_ehlo(const std::string& arg, end_t* end);
  bool cmd_mail(const std::string& arg, end_t* end);
  bool cmd_rcpt(const std::string& arg, end_t* end);
  bool cmd_data(const std::string& arg, end_t* end);
  bool cmd_rset(const std::string& arg, end_t* end);
  bool cmd_noop(const std::string& arg, end_t* end);
  bool cmd_quit(const std::string& arg, end_t* end);
  bool cmd_vrfy(const std::string& arg, end_t* end);
  bool cmd_help(const std::string& arg, end_t* end);
  bool cmd_not_implemented(const std::string& arg, end_t* end);
  bool cmd_starttls(const std::string& arg, end_t* end);
  bool cmd_auth(const std::string& arg, end_t* end);
  void greet(const std::string& arg, bool extended);
  // AUTH: whether it is offered to this client now; a line answering a
  // challenge; the steps of the exchange. Each returns false when the
  // conversation is over (*end set: the peer is locked out).
  bool auth_offered() const;
  bool auth_answer(const std::string& line, end_t* end);
  bool auth_plain(const std::string& b64, end_t* end);
  void auth_login_user(const std::string& b64);
  bool auth_verify(const std::string& user, std::string* password, end_t* end);
  bool auth_failed(end_t* end);
  bool auth_locked_out(end_t* end);
  // A SASL decoding failure answered; true when there was one.
  bool auth_bad_input(int sasl_result);
  // One line of message text (result of next_line()); the end mark
  // closes the message.
  void data_line(int r, const char* line, size_t len, unsigned int flags);
  void end_data();
  // Ends the open transaction: back to STATE_HELO (or STATE_CONNECTED).
  // The handler is told with smtp_RSET when tell_handler is set; its code
  // is returned (250 when not told).
  int reset_transaction(bool tell_handler);

  // Calls the handler's code through here: a value no reply can carry
  // becomes 451 (and an error line).
  int checked(int code, const char* what);
  void reply(int code);
  void reply(int code, const std::string& text);

  SMTPHandler* const handler_;
  const SMTPServerParams* const params_;
  const unsigned int nonblocking_;  // the handler's nonblocking_calls()
  const in_addr_t peer_;
  std::string out_;        // replies not yet written
  state_t state_;
  size_t rcpts_;           // recipients accepted in the transaction
  size_t messages_;

  // Input: bytes [start_, end_) of in_ (cap_ bytes, null while idle).
  char* in_;
  size_t cap_;
  size_t start_;
  size_t end_;
  size_t scanned_;   // bytes from start_ known to hold no LF
  bool dropping_;    // inside a line over its limit
  bool dropped_cr_;  // the last byte dropped of it was CR

  // The message being read (between 354 and the end mark).
  bool in_data_;
  bool after_crlf_;  // the previous line (or DATA) ended in CRLF
  bool in_header_;
  size_t hops_;
  size_t size_;
  int failed_;       // the refusal's code once there is one
  const char* why_;  // and its text (null: the code's own)

  // TLS and AUTH.
  typedef enum {
    AUTH_NONE = 0,            // no exchange open
    AUTH_PLAIN = 1,           // "334 " sent: the PLAIN response is next
    AUTH_LOGIN_USER = 2,      // the user name is next
    AUTH_LOGIN_PASSWORD = 3,  // the password is next
  } auth_step_t;
  bool in_tls_;
  bool tls_wanted_;         // STARTTLS answered, the handshake not begun
  auth_step_t auth_step_;
  std::string login_user_;  // AUTH LOGIN: the name while the password is asked
  std::string user_;        // authenticated as
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPSESSION_H
