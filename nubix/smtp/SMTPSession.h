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
// NUL byte gets 500; a message holding one is refused with 554 at its end;
// an over-long command line gets 500 and the connection goes on.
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

// Limits and names of the server side.
struct SMTPServerParams {
  SMTPServerParams();

  std::string domain_;          // in the greeting and replies (default: host name)
  size_t max_line_;             // command line, CRLF included
  size_t max_message_;          // message text, as sent (advertised with SIZE)
  size_t max_recipients_;       // per transaction (452 beyond)
  int idle_ms_;                 // wait for the next command or data (421 after)
  int session_ms_;              // life of one connection (421 after; <= 0: none)
  int max_connections_;         // at once (421 to the next ones)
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

 private:
  // One command; false when the conversation is over (*end set).
  bool command(const std::string& line, end_t* end);
  void cmd_helo(const std::string& arg, bool extended);
  void cmd_mail(const std::string& arg);
  void cmd_rcpt(const std::string& arg);
  // False when the connection ended inside the data (*end set).
  bool cmd_data(const std::string& arg, end_t* end);
  void reset_transaction();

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
  bool greeted_;           // HELO / EHLO accepted
  bool in_mail_;           // MAIL accepted: a transaction is open
  size_t rcpts_;           // recipients accepted in the transaction
  size_t messages_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPSESSION_H
