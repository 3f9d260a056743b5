/*
 * Turns SMTP reply codes into their standard texts, writes reply lines as a three-digit code, a
 * separator and a text ending in CRLF, and reads such lines back. text() falls back to a generic
 * wording by reply class, append() builds lines for sending, and parse_line() splits a received
 * line into code, continuation flag and text offset.
 */
#include "nubix/smtp/SMTPReply.h"

#include <cstdio>

namespace nubix {

const char* const SMTPWire::CRLF = "\r\n";
const char* const SMTPWire::END_OF_DATA = ".";

const char* SMTPReply::text(int code) {
  switch (code) {
    case SYSTEM_STATUS: return "System status";
    case HELP: return "Help message";
    case READY: return "Service ready";
    case CLOSING: return "Service closing transmission channel";
    case OK: return "OK";
    case USER_NOT_LOCAL: return "User not local; will forward";
    case CANNOT_VRFY: return "Cannot VRFY user, but will accept message and attempt delivery";
    case START_INPUT: return "Start mail input; end with <CRLF>.<CRLF>";
    case NOT_AVAILABLE: return "Service not available, closing transmission channel";
    case MAILBOX_BUSY: return "Requested mail action not taken: mailbox unavailable";
    case LOCAL_ERROR: return "Requested action aborted: local error in processing";
    case INSUFFICIENT_STORAGE: return "Requested action not taken: insufficient system storage";
    case SYNTAX_ERROR: return "Syntax error, command unrecognized";
    case ARG_SYNTAX_ERROR: return "Syntax error in parameters or arguments";
    case NOT_IMPLEMENTED: return "Command not implemented";
    case BAD_SEQUENCE: return "Bad sequence of commands";
    case PARAM_NOT_IMPLEMENTED: return "Command parameter not implemented";
    case AUTH_REQUIRED: return "5.7.0 Authentication required";
    case MAILBOX_UNAVAILABLE: return "Requested action not taken: mailbox unavailable";
    case EXCEEDED_STORAGE: return "Requested mail action aborted: exceeded storage allocation";
    case BAD_MAILBOX_NAME: return "Requested action not taken: mailbox name not allowed";
    case TRANSACTION_FAILED: return "Transaction failed";
    case PARAMS_NOT_RECOGNIZED:
      return "MAIL FROM/RCPT TO parameters not recognized or not implemented";
  }
  // Codes without a case of their own fall back by class: 299 gives "OK", 470 gives "Temporary
  // failure", and 100 or 600 give "Failed".
  if (is_positive(code)) return "OK";
  if (is_transient(code)) return "Temporary failure";
  return "Failed";
}

void SMTPReply::append(std::string* out, int code, const std::string& text, bool more) {
  char head[8];
  // The hyphen marks a line that more lines follow. For example, 250 with more set gives "250-",
  // and the text is appended right after it with no added space.
  snprintf(head, sizeof(head), "%03d%c", code, more ? '-' : ' ');
  out->append(head);
  out->append(text);
  out->append(SMTPWire::CRLF);
}

bool SMTPReply::parse_line(const std::string& line, int* code, bool* more, size_t* text_pos) {
  // A bare "250" with no separator is accepted, with its text starting at offset 3 (empty).
  if (line.size() < 3) return false;
  int c = 0;
  for (int i = 0; i < 3; ++i) {
    char ch = line[i];
    if (ch < '0' || ch > '9') return false;
    c = c * 10 + (ch - '0');
  }
  // Three digits alone are not enough: 000–199 and 600–999 are rejected.
  if (!is_reply_code(c)) return false;
  bool m = false;
  size_t pos = 3;
  if (line.size() > 3) {
    if (line[3] == '-') {
      m = true;
    } else if (line[3] != ' ') {
      return false;
    }
    // "250-SIZE" gives code 250, more true and text_pos 4.
    pos = 4;
  }
  *code = c;
  *more = m;
  *text_pos = pos;
  return true;
}

}  // namespace nubix
