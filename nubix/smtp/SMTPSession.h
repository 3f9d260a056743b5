// The server side of one SMTP connection: reads commands, checks their
// order and syntax, calls the connection's SMTPHandler once per accepted
// command and writes the replies (RFC 5321, with PIPELINING, 8BITMIME and
// SIZE). SMTPServer runs one session per connection on its own thread; a
// session can also run over any IOClient (a test drives one over a socket
// pair).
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
// Addresses: MAIL and RCPT take the paths of SMTPAddress's grammar only
// (553 otherwise), so every address the handler sees can be sent on by
// SMTPClient.
//
// Loops: a message whose header holds more than params.max_hops_
// "Received:" lines is refused at its end with "554 5.4.6".
//
// The conversation is a table of commands (verb, states where it is
// allowed, handler); a command outside its states gets 503.
//
// The session owns neither the client nor the handler. run() belongs to
// one thread; interrupt() may be called from any thread.
#ifndef NUBIX_SMTP_SMTPSESSION_H
#define NUBIX_SMTP_SMTPSESSION_H

#include <atomic>
#include <cstddef>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/smtp/SMTPLineReader.h"
#include "nubix/smtp/SMTPReply.h"

namespace nubix {

class IOClient;
class SMTPHandler;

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
  // Connections at once (64); the next ones get 421 and are closed.
  int max_connections_;
  // Connections at once from one peer address (20), so that one peer
  // cannot take every connection; its next ones get 421 while others are
  // served.
  int max_per_peer_;
  // "Received:" header lines a message may carry (SMTPWire::DEFAULT_MAX_HOPS,
  // 50); a message with more is refused with 554 5.4.6 (a mail loop).
  size_t max_hops_;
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
  } end_t;

  // Reasons given to interrupt().
  typedef enum {
    INTR_NONE = 0,
    INTR_EXPIRED = 1,
    INTR_STOP = 2,
  } intr_t;

  // io, handler and params are not owned and must outlive the session.
  SMTPSession(IOClient* io, SMTPHandler* handler, const SMTPServerParams* params,
              const char* logpath);

  // Greets the client and serves it until the connection ends.
  end_t run();

  // Ends the conversation with a 421 reply for the reason given, waking a
  // blocked read or write through the client's notifier (the client needs
  // one). Any thread.
  void interrupt(intr_t why);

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
  void greet(const std::string& arg, bool extended);
  // Reads the text of a message up to its end mark; the reply code and
  // text of a refusal in *failed / *why (0 when the message is whole).
  // False when the connection ended inside the data (*end set).
  bool read_data(int* failed, const char** why, size_t* size, end_t* end);
  // Ends the open transaction: back to STATE_HELO (or STATE_CONNECTED).
  // The handler is told with smtp_RSET when tell_handler is set; its code
  // is returned (250 when not told).
  int reset_transaction(bool tell_handler);

  // Calls the handler's code through here: a value no reply can carry
  // becomes 451 (and an error line).
  int checked(int code, const char* what);
  void reply(int code);
  void reply(int code, const std::string& text);
  bool flush();
  // The end for a failed read or write; sends the 421 that a time limit or
  // a stop asks for.
  end_t io_end(int ret);

  IOClient* const io_;
  SMTPHandler* const handler_;
  const SMTPServerParams* const params_;
  SMTPLineReader reader_;
  std::string out_;        // replies not yet written
  std::atomic<int> intr_;  // intr_t of a pending interrupt()
  state_t state_;
  size_t rcpts_;           // recipients accepted in the transaction
  size_t messages_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPSESSION_H
