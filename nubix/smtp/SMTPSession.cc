#include "nubix/smtp/SMTPSession.h"

#include <ctype.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "nubix/debug/Assert.h"
#include "nubix/io/IOClient.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPAddress.h"

namespace nubix {

namespace {

std::string host_name() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return "localhost";
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

std::string upper(const std::string& s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return u;
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// The argument of MAIL or RCPT: "FROM:" / "TO:", a path, then ESMTP
// parameters separated by spaces.
struct PathArg {
  std::string path;                 // without angle brackets and source route
  bool bracketed = false;
  std::vector<std::string> params;  // "KEY" or "KEY=VALUE"
};

// False for an argument that does not follow the syntax.
bool parse_path_arg(const std::string& arg, const char* prefix, PathArg* out) {
  if (!starts_with_nocase(arg, prefix)) return false;
  size_t pos = strlen(prefix);
  while (pos < arg.size() && arg[pos] == ' ') ++pos;  // "FROM: <a@b>" is common
  size_t rest;
  if (pos < arg.size() && arg[pos] == '<') {
    // Up to the closing bracket; a quoted local part may hold one.
    size_t i = pos + 1;
    bool quoted = false;
    for (; i < arg.size(); ++i) {
      char c = arg[i];
      if (quoted && c == '\\' && i + 1 < arg.size()) {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '>' || c == '<' || c == ' ')) {
        break;
      }
    }
    if (i >= arg.size() || arg[i] != '>') return false;
    out->path = arg.substr(pos + 1, i - pos - 1);
    out->bracketed = true;
    rest = i + 1;
  } else {
    size_t sp = arg.find(' ', pos);
    if (sp == std::string::npos) sp = arg.size();
    out->path = arg.substr(pos, sp - pos);
    if (out->path.find_first_of("<>") != std::string::npos) return false;
    rest = sp;
  }
  // A source route ("@relay1,@relay2:user@domain") is accepted and ignored.
  if (!out->path.empty() && out->path[0] == '@') {
    size_t colon = out->path.find(':');
    if (colon == std::string::npos) return false;
    out->path.erase(0, colon + 1);
  }
  if (rest < arg.size() && arg[rest] != ' ') return false;
  while (rest < arg.size()) {
    while (rest < arg.size() && arg[rest] == ' ') ++rest;
    if (rest >= arg.size()) break;
    size_t sp = arg.find(' ', rest);
    if (sp == std::string::npos) sp = arg.size();
    out->params.push_back(arg.substr(rest, sp - rest));
    rest = sp;
  }
  return true;
}

// True for a header line that starts with "Received:" (in any case).
bool is_received_line(const std::string& line) {
  static const char RECEIVED[] = "Received:";
  return line.size() >= sizeof(RECEIVED) - 1 && (line[0] == 'R' || line[0] == 'r') &&
         strncasecmp(line.data(), RECEIVED, sizeof(RECEIVED) - 1) == 0;
}

// A decimal SIZE value; false for anything else (or an overflow).
bool parse_size(const std::string& v, size_t* size) {
  if (v.empty() || v.size() > 19) return false;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *size = n;
  return true;
}

}  // namespace

SMTPServerParams::SMTPServerParams()
    : domain_(host_name()),
      max_line_(SMTPWire::DEFAULT_MAX_LINE),
      max_message_(SMTPWire::DEFAULT_MAX_MESSAGE),
      max_recipients_(SMTPWire::DEFAULT_MAX_RECIPIENTS),
      idle_ms_(SMTPWire::DEFAULT_IDLE_MS),
      session_ms_(SMTPWire::DEFAULT_SESSION_MS),
      max_connections_(64),
      max_per_peer_(SMTPWire::DEFAULT_MAX_PER_PEER),
      max_hops_(SMTPWire::DEFAULT_MAX_HOPS) {}

// One row of the command table. A command in a state outside `states` gets
// 503 with the text for that state.
struct SMTPSession::Command {
  const char* verb;
  unsigned int states;  // bit (1 << state_t) per state where it is allowed
  bool (SMTPSession::*run)(const std::string& arg, end_t* end);
  const char* out_of_order[STATE_COUNT];
};

namespace {

const unsigned int ANY_STATE = (1u << SMTPSession::STATE_COUNT) - 1;
const unsigned int IN_MAIL = (1u << SMTPSession::STATE_MAIL) | (1u << SMTPSession::STATE_RCPT);

}  // namespace

const SMTPSession::Command SMTPSession::COMMANDS[] = {
    {"EHLO", ANY_STATE, &SMTPSession::cmd_ehlo, {}},
    {"HELO", ANY_STATE, &SMTPSession::cmd_helo, {}},
    {"MAIL", 1u << STATE_HELO, &SMTPSession::cmd_mail,
     {"Send HELO or EHLO first", nullptr, "Nested MAIL command", "Nested MAIL command"}},
    {"RCPT", IN_MAIL, &SMTPSession::cmd_rcpt,
     {"Need MAIL before RCPT", "Need MAIL before RCPT", nullptr, nullptr}},
    {"DATA", 1u << STATE_RCPT, &SMTPSession::cmd_data,
     {"Need MAIL before DATA", "Need MAIL before DATA", "No valid recipients", nullptr}},
    {"RSET", ANY_STATE, &SMTPSession::cmd_rset, {}},
    {"NOOP", ANY_STATE, &SMTPSession::cmd_noop, {}},
    {"QUIT", ANY_STATE, &SMTPSession::cmd_quit, {}},
    {"VRFY", ANY_STATE, &SMTPSession::cmd_vrfy, {}},
    {"HELP", ANY_STATE, &SMTPSession::cmd_help, {}},
    {"EXPN", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"SEND", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"SOML", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"SAML", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"TURN", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"ETRN", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"BDAT", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"AUTH", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
    {"STARTTLS", ANY_STATE, &SMTPSession::cmd_not_implemented, {}},
};

SMTPSession::SMTPSession(IOClient* io, SMTPHandler* handler, const SMTPServerParams* params,
                         const char* logpath)
    : Logger("SMTPSession", "%s", logpath),
      io_(io),
      handler_(handler),
      params_(params),
      reader_(io),
      intr_(INTR_NONE),
      state_(STATE_CONNECTED),
      rcpts_(0),
      messages_(0) {
  ASSERT(io != nullptr && handler != nullptr && params != nullptr);
  ASSERT(params->max_line_ > 2 && params->max_message_ > 0);
}

const char* SMTPSession::endtoa(end_t end) {
  switch (end) {
    case END_QUIT: return "quit";
    case END_EOF: return "closed by client";
    case END_IDLE: return "idle limit";
    case END_EXPIRED: return "session limit";
    case END_STOPPED: return "server stopped";
    case END_IO_ERROR: return "i/o error";
  }
  return "?";
}

void SMTPSession::interrupt(intr_t why) {
  int none = INTR_NONE;
  intr_.compare_exchange_strong(none, why);
  io_->interrupt_from_io();
}

SMTPSession::end_t SMTPSession::run() {
  reply(SMTPReply::READY, params_->domain_ + " ESMTP Service ready");
  end_t end = END_EOF;
  std::string line;
  for (;;) {
    if (intr_.load() != INTR_NONE) {
      end = io_end(IOINTR);
      break;
    }
    if (!reader_.line_buffered() && !flush()) {
      end = io_end(IOERROR);
      break;
    }
    unsigned int flags = 0;
    int r = reader_.read_line(&line, params_->max_line_ - 2, params_->idle_ms_, &flags);
    if (r == SMTPLineReader::TOO_LONG) {
      reply(SMTPReply::SYNTAX_ERROR, "Line too long");
      continue;
    }
    if (r != SMTPLineReader::LINE) {
      end = io_end(r);
      break;
    }
    if (flags & (SMTPLineReader::BARE_LF | SMTPLineReader::HAS_NUL)) {
      reply(SMTPReply::SYNTAX_ERROR, (flags & SMTPLineReader::BARE_LF)
                                         ? "Bare LF not allowed: end lines with CRLF"
                                         : "NUL byte not allowed");
      continue;
    }
    if (!command(line, &end)) break;
  }
  if (end == END_QUIT) flush();
  // However the connection ended, the handler drops an open transaction.
  reset_transaction(true);
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "session ended: %s, %zu messages", endtoa(end), messages_);
  }
  return end;
}

bool SMTPSession::command(const std::string& line, end_t* end) {
  size_t sp = line.find(' ');
  std::string verb = upper(line.substr(0, sp));
  std::string arg;
  if (sp != std::string::npos) {
    size_t last = line.find_last_not_of(' ');
    if (last != std::string::npos && last > sp) arg = line.substr(sp + 1, last - sp);
  }
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "command %s", line.c_str());

  for (const Command& c : COMMANDS) {
    if (verb != c.verb) continue;
    if ((c.states & (1u << state_)) == 0) {
      reply(SMTPReply::BAD_SEQUENCE, c.out_of_order[state_]);
      return true;
    }
    return (this->*c.run)(arg, end);
  }
  reply(SMTPReply::SYNTAX_ERROR);
  return true;
}

bool SMTPSession::cmd_helo(const std::string& arg, end_t*) {
  greet(arg, false);
  return true;
}

bool SMTPSession::cmd_ehlo(const std::string& arg, end_t*) {
  greet(arg, true);
  return true;
}

void SMTPSession::greet(const std::string& arg, bool extended) {
  if (arg.empty()) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, extended ? "Syntax: EHLO domain" : "Syntax: HELO domain");
    return;
  }
  // A new greeting ends any open transaction.
  if (state_ >= STATE_MAIL) reset_transaction(true);
  int code = checked(handler_->smtp_HELO(arg.c_str()), "HELO");
  if (code != SMTPReply::OK) {
    reply(code);
    return;
  }
  state_ = STATE_HELO;
  if (!extended) {
    reply(code, params_->domain_);
    return;
  }
  SMTPReply::append(&out_, code, params_->domain_, true);
  SMTPReply::append(&out_, code, "PIPELINING", true);
  SMTPReply::append(&out_, code, "8BITMIME", true);
  SMTPReply::append(&out_, code, "SIZE " + std::to_string(params_->max_message_), false);
}

bool SMTPSession::cmd_mail(const std::string& arg, end_t*) {
  PathArg pa;
  if (!parse_path_arg(arg, "FROM:", &pa)) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: MAIL FROM:<address>");
    return true;
  }
  if (!SMTPAddress::valid_reverse_path(pa.path)) {
    reply(SMTPReply::BAD_MAILBOX_NAME, "5.1.7 Bad sender address syntax");
    return true;
  }
  for (const std::string& p : pa.params) {
    size_t eq = p.find('=');
    std::string key = upper(p.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    if (key == "SIZE") {
      size_t size = 0;
      if (!parse_size(value, &size)) {
        reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: SIZE=<number>");
        return true;
      }
      if (size > params_->max_message_) {
        reply(SMTPReply::EXCEEDED_STORAGE, "Message size exceeds fixed maximum message size");
        return true;
      }
    } else if (key == "BODY") {
      std::string body = upper(value);
      if (body != "7BIT" && body != "8BITMIME") {
        reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: BODY=7BIT or BODY=8BITMIME");
        return true;
      }
    } else {
      reply(SMTPReply::PARAMS_NOT_RECOGNIZED);
      return true;
    }
  }
  // The null reverse-path reaches the handler as a sender of its own.
  const std::string from = pa.bracketed && pa.path.empty() ? std::string("<>") : pa.path;
  int code = checked(handler_->smtp_MAIL(from.c_str()), "MAIL");
  if (SMTPReply::is_positive(code)) {
    state_ = STATE_MAIL;
    rcpts_ = 0;
  }
  reply(code);
  return true;
}

bool SMTPSession::cmd_rcpt(const std::string& arg, end_t*) {
  PathArg pa;
  if (!parse_path_arg(arg, "TO:", &pa) || pa.path.empty()) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: RCPT TO:<address>");
    return true;
  }
  if (!SMTPAddress::valid_forward_path(pa.path)) {
    reply(SMTPReply::BAD_MAILBOX_NAME, "5.1.3 Bad recipient address syntax");
    return true;
  }
  if (!pa.params.empty()) {
    reply(SMTPReply::PARAMS_NOT_RECOGNIZED);
    return true;
  }
  if (rcpts_ >= params_->max_recipients_) {
    reply(SMTPReply::INSUFFICIENT_STORAGE, "Too many recipients");
    return true;
  }
  int code = checked(handler_->smtp_RCPT(pa.path.c_str()), "RCPT");
  if (SMTPReply::is_positive(code)) {
    ++rcpts_;
    state_ = STATE_RCPT;
  }
  reply(code);
  return true;
}

bool SMTPSession::cmd_data(const std::string& arg, end_t* end) {
  if (!arg.empty()) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: DATA");
    return true;
  }
  int code = handler_->smtp_DATA_begin();
  if (code != 0) {
    reply(checked(code, "DATA_begin"));
    return true;
  }
  reply(SMTPReply::START_INPUT);
  if (!flush()) {
    *end = io_end(IOERROR);
    return false;
  }
  int failed = 0;
  const char* why = nullptr;
  size_t size = 0;
  if (!read_data(&failed, &why, &size, end)) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "connection lost in DATA: message dropped");
    return false;
  }
  if (failed != 0) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "message refused with %d", failed);
    reset_transaction(true);
    if (why != nullptr) {
      reply(failed, why);
    } else {
      reply(failed);
    }
    return true;
  }
  // The handler's DATA_end closes its transaction.
  reset_transaction(false);
  code = checked(handler_->smtp_DATA_end(), "DATA_end");
  if (SMTPReply::is_positive(code)) ++messages_;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "message of %zu bytes: %d", size, code);
  reply(code);
  return true;
}

bool SMTPSession::read_data(int* failed, const char** why, size_t* size, end_t* end) {
  // Read up to the end mark whatever happens, so that the next command is
  // read as a command; *failed holds the refusal once there is one, and
  // from then on the handler sees no more lines.
  const unsigned int BAD_LINE =
      SMTPLineReader::BARE_LF | SMTPLineReader::BARE_CR | SMTPLineReader::HAS_NUL;
  bool after_crlf = true;  // the previous line (or DATA) ended in CRLF
  bool in_header = true;
  size_t hops = 0;
  std::string line;
  for (;;) {
    unsigned int flags = 0;
    int r = reader_.read_line(&line, params_->max_message_, params_->idle_ms_, &flags);
    if (r == SMTPLineReader::TOO_LONG) {
      *size = params_->max_message_ + 1;
    } else if (r != SMTPLineReader::LINE) {
      *end = io_end(r);
      return false;
    } else if (after_crlf && flags == 0 && line.size() == 1 &&
               line[0] == SMTPWire::END_OF_DATA[0]) {
      return true;
    } else {
      *size += line.size() + 2;
    }
    after_crlf = (flags & SMTPLineReader::BARE_LF) == 0;
    if (*failed != 0) continue;
    if (flags & BAD_LINE) {
      *failed = SMTPReply::TRANSACTION_FAILED;
      *why = "Message refused: bare CR, bare LF or NUL byte in data";
    } else if (*size > params_->max_message_) {
      *failed = SMTPReply::EXCEEDED_STORAGE;
      *why = "Message size exceeds fixed maximum message size";
    } else if (in_header) {
      if (line.empty()) {
        in_header = false;
      } else if (is_received_line(line) && ++hops > params_->max_hops_) {
        *failed = SMTPReply::TRANSACTION_FAILED;
        *why = "5.4.6 Too many hops: mail loop";
      }
    }
    if (*failed != 0) continue;
    const char* text = line.c_str();
    if (text[0] == '.') ++text;  // dot-unstuffing
    int code = handler_->smtp_DATA_line(text);
    if (code != 0) *failed = checked(code, "DATA_line");
  }
}

bool SMTPSession::cmd_rset(const std::string&, end_t*) {
  reply(checked(reset_transaction(true), "RSET"));
  return true;
}

bool SMTPSession::cmd_noop(const std::string&, end_t*) {
  reply(SMTPReply::OK);
  return true;
}

bool SMTPSession::cmd_quit(const std::string&, end_t* end) {
  int code = checked(handler_->smtp_QUIT(), "QUIT");
  reply(code, code == SMTPReply::CLOSING ? params_->domain_ + " " + SMTPReply::text(code)
                                         : std::string(SMTPReply::text(code)));
  *end = END_QUIT;
  return false;
}

bool SMTPSession::cmd_vrfy(const std::string&, end_t*) {
  reply(SMTPReply::CANNOT_VRFY);
  return true;
}

bool SMTPSession::cmd_help(const std::string&, end_t*) {
  std::string text = "Commands:";
  for (const Command& c : COMMANDS) {
    if (&SMTPSession::cmd_not_implemented == c.run) continue;
    text += ' ';
    text += c.verb;
  }
  reply(SMTPReply::HELP, text);
  return true;
}

bool SMTPSession::cmd_not_implemented(const std::string&, end_t*) {
  reply(SMTPReply::NOT_IMPLEMENTED);
  return true;
}

int SMTPSession::reset_transaction(bool tell_handler) {
  if (state_ > STATE_HELO) state_ = STATE_HELO;
  rcpts_ = 0;
  return tell_handler ? handler_->smtp_RSET() : static_cast<int>(SMTPReply::OK);
}

int SMTPSession::checked(int code, const char* what) {
  if (SMTPReply::is_reply_code(code)) return code;
  if (log_enabled(LOG_ERR)) logf(LOG_ERR, "handler gave %d for %s: answering 451", code, what);
  return SMTPReply::LOCAL_ERROR;
}

void SMTPSession::reply(int code) { reply(code, SMTPReply::text(code)); }

void SMTPSession::reply(int code, const std::string& text) {
  SMTPReply::append(&out_, code, text);
}

bool SMTPSession::flush() {
  if (out_.empty()) return true;
  int ret = io_->timeout_writeall(out_.data(), out_.size(), params_->idle_ms_);
  if (ret != static_cast<int>(out_.size())) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "reply not written: %s", IO::ioerr2str(ret));
    out_.clear();
    return false;
  }
  out_.clear();
  return true;
}

SMTPSession::end_t SMTPSession::io_end(int ret) {
  end_t end;
  const char* text = nullptr;
  int why = intr_.load();
  if (why == INTR_STOP) {
    end = END_STOPPED;
    text = "Service shutting down, closing transmission channel";
  } else if (why == INTR_EXPIRED) {
    end = END_EXPIRED;
    text = "Session time limit exceeded, closing transmission channel";
  } else if (ret == IOTIMEOUT) {
    end = END_IDLE;
    text = "Idle timeout, closing transmission channel";
  } else if (ret == IOEOF) {
    return END_EOF;
  } else {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "connection failed: %s", IO::ioerr2str(ret));
    return END_IO_ERROR;
  }
  // Best effort: the client may be gone or not reading.
  out_.clear();
  reply(SMTPReply::NOT_AVAILABLE, params_->domain_ + " " + text);
  io_->timeout_writeall(out_.data(), out_.size(), 1000);
  out_.clear();
  return end;
}

}  // namespace nubix
