// The SMTP wire format shared by the server and the client side: reply
// codes with their standard texts (RFC 5321 section 4.2), the line end, the
// end-of-data mark, the ESMTP keywords the engine speaks and the default
// limits. Written once here; the engine and its tests use these names.
#ifndef NUBIX_SMTP_SMTPREPLY_H
#define NUBIX_SMTP_SMTPREPLY_H

#include <cstddef>
#include <string>

namespace nubix {

class SMTPReply {
 public:
  enum code_t {
    SYSTEM_STATUS = 211,
    HELP = 214,
    READY = 220,            // greeting
    CLOSING = 221,          // QUIT
    OK = 250,
    USER_NOT_LOCAL = 251,
    CANNOT_VRFY = 252,
    START_INPUT = 354,      // DATA
    NOT_AVAILABLE = 421,    // closing the connection
    MAILBOX_BUSY = 450,
    LOCAL_ERROR = 451,
    INSUFFICIENT_STORAGE = 452,  // also: too many recipients
    SYNTAX_ERROR = 500,     // command unrecognised, line too long
    ARG_SYNTAX_ERROR = 501,
    NOT_IMPLEMENTED = 502,
    BAD_SEQUENCE = 503,
    PARAM_NOT_IMPLEMENTED = 504,
    AUTH_REQUIRED = 530,  // a submission listener, or a peer that must log in
    MAILBOX_UNAVAILABLE = 550,
    EXCEEDED_STORAGE = 552,  // message over the size limit
    BAD_MAILBOX_NAME = 553,
    TRANSACTION_FAILED = 554,
    PARAMS_NOT_RECOGNIZED = 555,  // unknown MAIL / RCPT parameters
  };

  // The standard text of a reply code; a generic text for a code without
  // one of its own. Never null.
  static const char* text(int code);

  // True for a code a reply may carry (200 to 599).
  static bool is_reply_code(int code) { return code >= 200 && code <= 599; }
  static bool is_positive(int code) { return code >= 200 && code < 400; }
  static bool is_transient(int code) { return code >= 400 && code < 500; }
  static bool is_permanent(int code) { return code >= 500 && code < 600; }

  // Appends "<code> <text>\r\n" (or "<code>-<text>\r\n" when more lines
  // follow) to out.
  static void append(std::string* out, int code, const std::string& text, bool more = false);

  // Parses one reply line: its code (a three-digit number), whether more
  // lines follow ("-" after the code) and where its text starts. False for
  // a line that is no reply line.
  static bool parse_line(const std::string& line, int* code, bool* more, size_t* text_pos);
};

// Wire constants and defaults.
struct SMTPWire {
  static const char* const CRLF;
  static const char* const END_OF_DATA;  // "." alone on a line

  // Longest command or reply line accepted by default, its CRLF included
  // (RFC 5321 allows 512; ESMTP parameters make room for more).
  static const size_t DEFAULT_MAX_LINE = 1000;
  // Largest message text accepted by default (advertised with SIZE).
  static const size_t DEFAULT_MAX_MESSAGE = 10 * 1024 * 1024;
  // Recipients per transaction (RFC 5321 asks for at least 100).
  static const size_t DEFAULT_MAX_RECIPIENTS = 100;
  // Idle time allowed between two commands or data blocks; RFC 5321 asks
  // for at least 5 minutes.
  static const int DEFAULT_IDLE_MS = 5 * 60 * 1000;
  // Longest life of one connection.
  static const int DEFAULT_SESSION_MS = 30 * 60 * 1000;
  // "Received:" lines a message may carry before it counts as looping
  // (RFC 5321 section 6.3 suggests counting them; 50 stops a loop early
  // and is far above any real path).
  static const size_t DEFAULT_MAX_HOPS = 50;
  // Connections at once from one peer address.
  static const int DEFAULT_MAX_PER_PEER = 20;
  // One reply the client reads: its lines and bytes.
  static const size_t DEFAULT_MAX_REPLY_LINES = 100;
  static const size_t DEFAULT_MAX_REPLY_BYTES = 64 * 1024;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPREPLY_H
