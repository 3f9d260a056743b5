/*
 * Runs one SMTP conversation as a state machine over a byte buffer: the server's I/O adds bytes
 * through input_space() and input_added(), process() splits them into CRLF lines with next_line()
 * and runs each as a command, a line of message text or an AUTH answer, and replies pile up in
 * out_ for the server to write. Commands are looked up in COMMANDS, whose state masks choose
 * between running a command and a 503, and whose call bits let calls_of() tell, before a line is
 * consumed, whether it would make a handler call outside nonblocking_; process() then returns
 * WORKER_NEEDED with the line still buffered, so that it can be run again with may_block. The
 * session keeps the SMTP state, the DATA sub-state, the STARTTLS and AUTH exchanges and the user
 * once authenticated. begin() queues the greeting, tls_started() resets the session after a
 * TLS_NEEDED, and finish() drops any open message and calls the handler's RSET.
 */
#include "nubix/smtp/SMTPSession.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"
#include "nubix/io/NetUtils.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPAddress.h"
#include "nubix/util/AuthThrottle.h"
#include "nubix/util/PasswordFile.h"
#include "nubix/util/SASL.h"

namespace nubix {

namespace {

// Falls back to "localhost" when gethostname fails; the last byte is forced to NUL because a
// truncated name need not be terminated.
std::string host_name() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return "localhost";
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

// The cast to unsigned char gives toupper a valid argument for bytes above 127.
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
  // True when the path came in angle brackets; cmd_mail uses it to tell the null reverse-path "<>"
  // from a path that is simply empty.
  bool bracketed = false;
  std::vector<std::string> params;  // "KEY" or "KEY=VALUE"
};

// False for an argument that does not follow the syntax.
bool parse_path_arg(const std::string& arg, const char* prefix, PathArg* out) {
  // The prefix match ignores case, so "from:<a@b>" is taken, and any spaces after the colon are
  // skipped before the path.
  if (!starts_with_nocase(arg, prefix)) return false;
  size_t pos = strlen(prefix);
  while (pos < arg.size() && arg[pos] == ' ') ++pos;  // "FROM: <a@b>" is common
  size_t rest;
  if (pos < arg.size() && arg[pos] == '<') {
    // Up to the closing bracket; a quoted local part may hold one.
    size_t i = pos + 1;
    bool quoted = false;
    // Inside quotes a backslash skips the next character and '>' does not end the path; outside
    // them '<', '>' or a space stops the scan. Example: FROM:<"a>b"@c> SIZE=9 gives the path
    // "a>b"@c, quotes kept, with rest just past the last '>'.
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
    // The scan ran off the end or stopped on '<' or a space: not a valid bracketed path.
    if (i >= arg.size() || arg[i] != '>') return false;
    out->path = arg.substr(pos + 1, i - pos - 1);
    out->bracketed = true;
    rest = i + 1;
  } else {
    // Without brackets the path runs to the first space and may hold no bracket at all: FROM:a@b
    // is taken, FROM:a@b> is not.
    size_t sp = arg.find(' ', pos);
    if (sp == std::string::npos) sp = arg.size();
    out->path = arg.substr(pos, sp - pos);
    if (out->path.find_first_of("<>") != std::string::npos) return false;
    rest = sp;
  }
  // A source route ("@relay1,@relay2:user@domain") is accepted and ignored.
  if (!out->path.empty() && out->path[0] == '@') {
    // Everything up to the first colon goes: "@r1,@r2:u@d" leaves "u@d"; a route with no colon is
    // a syntax error.
    size_t colon = out->path.find(':');
    if (colon == std::string::npos) return false;
    out->path.erase(0, colon + 1);
  }
  // The path must be followed by the end of the argument or a space, so FROM:<a@b>X fails.
  if (rest < arg.size() && arg[rest] != ' ') return false;
  // Parameters are split on runs of spaces and kept as they came; cmd_mail and cmd_rcpt judge
  // them.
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
bool is_received_line(const char* line, size_t len) {
  // The first-character test skips strncasecmp for most header lines; sizeof minus one leaves the
  // terminator out, so only the nine characters of the name are compared.
  static const char RECEIVED[] = "Received:";
  return len >= sizeof(RECEIVED) - 1 && (line[0] == 'R' || line[0] == 'r') &&
         strncasecmp(line, RECEIVED, sizeof(RECEIVED) - 1) == 0;
}

// Replies of STARTTLS (RFC 3207) and AUTH (RFC 4954).
const int TLS_READY = 220;
const int AUTH_SUCCESS = 235;
const int AUTH_CHALLENGE = 334;
const int AUTH_INVALID = 535;
const int AUTH_NEEDS_TLS = 538;
// Longest line answering an AUTH challenge, CRLF included (RFC 4954).
const size_t AUTH_LINE_MAX = 12288;

// A decimal SIZE value; false for anything else (or an overflow).
bool parse_size(const std::string& v, size_t* size) {
  // Empty values and values of more than 19 digits are refused before the loop; with a 64-bit
  // size_t, 19 decimal digits cannot wrap n. Example: "1048576" gives 1048576, while "10M" fails
  // at 'M'.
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

// Defaults for every limit, with the domain taken from the host name and no TLS or AUTH until tls_
// and auth_ are set.
SMTPServerParams::SMTPServerParams()
    : domain_(host_name()),
      max_line_(SMTPWire::DEFAULT_MAX_LINE),
      max_message_(SMTPWire::DEFAULT_MAX_MESSAGE),
      max_recipients_(SMTPWire::DEFAULT_MAX_RECIPIENTS),
      idle_ms_(SMTPWire::DEFAULT_IDLE_MS),
      session_ms_(SMTPWire::DEFAULT_SESSION_MS),
      max_connections_(1000),
      max_per_peer_(SMTPWire::DEFAULT_MAX_PER_PEER),
      max_hops_(SMTPWire::DEFAULT_MAX_HOPS),
      workers_(64),
      tls_(nullptr),
      auth_(nullptr),
      auth_on_loopback_(false),
      auth_required_(false) {}

// One row of the command table. A command in a state outside `states` gets
// 503 with the text for that state.
struct SMTPSession::Command {
  const char* verb;
  unsigned int states;  // bit (1 << state_t) per state where it is allowed
  // Runs the command with its argument; false ends the conversation, with *end saying why (QUIT or
  // an AUTH lock-out).
  bool (SMTPSession::*run)(const std::string& arg, end_t* end);
  // The handler calls it may make (SMTPHandler::call_t bits).
  unsigned int calls;
  // The 503 text for each state, indexed by state_: null where the command is allowed, and left
  // all null for commands allowed in every state, since command() never reads them then.
  const char* out_of_order[STATE_COUNT];
};

namespace {

// One bit for each state, so the state test in command() and calls_of() always passes.
const unsigned int ANY_STATE = (1u << SMTPSession::STATE_COUNT) - 1;
// RCPT may repeat: it is allowed after MAIL and after an accepted RCPT.
const unsigned int IN_MAIL = (1u << SMTPSession::STATE_MAIL) | (1u << SMTPSession::STATE_RCPT);
const unsigned int NO_CALL = 0;
// A greeting may call smtp_RSET too, because greet() first resets any open transaction.
const unsigned int GREET_CALLS = SMTPHandler::CALL_HELO | SMTPHandler::CALL_RSET;
// Not a handler call: an AUTH line may check a password (crypt) and wait
// out a failure's delay, so it never runs on the loop.
const unsigned int AUTH_CHECK = 1u << 16;
// 503 texts of STARTTLS and AUTH, which are allowed only after EHLO and
// outside a transaction.
const char* const BEFORE_EHLO = "5.5.1 Send EHLO first";
const char* const IN_TRANSACTION = "5.5.1 Mail transaction in progress";

}  // namespace

// find_command() searches these rows in order, and cmd_help lists the verbs in the same order.
// DATA needs STATE_RCPT, which only an accepted RCPT reaches.
const SMTPSession::Command SMTPSession::COMMANDS[] = {
    {"EHLO", ANY_STATE, &SMTPSession::cmd_ehlo, GREET_CALLS, {}},
    {"HELO", ANY_STATE, &SMTPSession::cmd_helo, GREET_CALLS, {}},
    {"MAIL", 1u << STATE_HELO, &SMTPSession::cmd_mail, SMTPHandler::CALL_MAIL,
     {"Send HELO or EHLO first", nullptr, "Nested MAIL command", "Nested MAIL command"}},
    {"RCPT", IN_MAIL, &SMTPSession::cmd_rcpt, SMTPHandler::CALL_RCPT,
     {"Need MAIL before RCPT", "Need MAIL before RCPT", nullptr, nullptr}},
    {"DATA", 1u << STATE_RCPT, &SMTPSession::cmd_data, SMTPHandler::CALL_DATA_BEGIN,
     {"Need MAIL before DATA", "Need MAIL before DATA", "No valid recipients", nullptr}},
    {"RSET", ANY_STATE, &SMTPSession::cmd_rset, SMTPHandler::CALL_RSET, {}},
    {"NOOP", ANY_STATE, &SMTPSession::cmd_noop, NO_CALL, {}},
    {"QUIT", ANY_STATE, &SMTPSession::cmd_quit, SMTPHandler::CALL_QUIT, {}},
    {"VRFY", ANY_STATE, &SMTPSession::cmd_vrfy, NO_CALL, {}},
    {"HELP", ANY_STATE, &SMTPSession::cmd_help, NO_CALL, {}},
    {"EXPN", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"SEND", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"SOML", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"SAML", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"TURN", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"ETRN", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    {"BDAT", ANY_STATE, &SMTPSession::cmd_not_implemented, NO_CALL, {}},
    // Both answer 502 where they are not set up, in any state; where they
    // are, they check the state themselves (BEFORE_EHLO, IN_TRANSACTION).
    {"AUTH", ANY_STATE, &SMTPSession::cmd_auth, AUTH_CHECK, {}},
    {"STARTTLS", ANY_STATE, &SMTPSession::cmd_starttls, NO_CALL, {}},
};

// nonblocking_ is read from the handler once, here; no input buffer exists until the first read
// asks for room.
SMTPSession::SMTPSession(SMTPHandler* handler, const SMTPServerParams* params,
                         const char* logpath, in_addr_t peer)
    : Logger("SMTPSession", "%s", logpath),
      handler_(handler),
      params_(params),
      nonblocking_(handler->nonblocking_calls()),
      peer_(peer),
      state_(STATE_CONNECTED),
      rcpts_(0),
      messages_(0),
      in_(nullptr),
      cap_(0),
      start_(0),
      end_(0),
      scanned_(0),
      dropping_(false),
      dropped_cr_(false),
      in_data_(false),
      after_crlf_(true),
      in_header_(true),
      hops_(0),
      size_(0),
      failed_(0),
      why_(nullptr),
      in_tls_(false),
      tls_wanted_(false),
      auth_step_(AUTH_NONE) {
  // A max_line_ above 2 keeps line_limit()'s subtraction of the CRLF from wrapping.
  ASSERT(handler != nullptr && params != nullptr);
  ASSERT(params->max_line_ > 2 && params->max_message_ > 0);
}

SMTPSession::~SMTPSession() { free(in_); }

// Text for the log; "?" appears only for a value outside end_t.
const char* SMTPSession::endtoa(end_t end) {
  switch (end) {
    case END_QUIT: return "quit";
    case END_EOF: return "closed by client";
    case END_IDLE: return "idle limit";
    case END_EXPIRED: return "session limit";
    case END_STOPPED: return "server stopped";
    case END_IO_ERROR: return "i/o error";
    case END_LOCKED_OUT: return "locked out after failed AUTH";
  }
  return "?";
}

// Queues the 220 greeting in out_; like every reply, nothing is written here.
void SMTPSession::begin() { reply(SMTPReply::READY, params_->domain_ + " ESMTP Service ready"); }

// Returns free room at the end of the buffer for a read. A drained buffer restarts at offset 0;
// with less than half a READ_CHUNK free, the unread part moves to the front, and if that still
// leaves less than half a chunk, the buffer doubles (the first allocation is one READ_CHUNK). It
// therefore grows only while one partial line fills it.
char* SMTPSession::input_space(size_t* room) {
  if (start_ == end_) start_ = end_ = scanned_ = 0;
  if (cap_ - end_ < READ_CHUNK / 2) {
    // Move the partial line to the front, and grow while a line within
    // its limit does not fit.
    if (start_ > 0) {
      // The move, like the realloc, makes pointers from next_line() stale, so a caller must be
      // done with the current line before asking for room.
      memmove(in_, in_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (cap_ - end_ < READ_CHUNK / 2) {
      size_t cap = cap_ == 0 ? READ_CHUNK : cap_ * 2;
      char* p = static_cast<char*>(realloc(in_, cap));
      ASSERTF(p != nullptr, "out of memory for %zu bytes of SMTP input", cap);
      in_ = p;
      cap_ = cap;
    }
  }
  *room = cap_ - end_;
  return in_ + end_;
}

// n is what the read stored at the returned pointer, never more than the room given.
void SMTPSession::input_added(size_t n) {
  ASSERT(n <= cap_ - end_);
  end_ += n;
}

// The longest line content without its CRLF. In DATA a single line may be as long as the whole
// message allowed; an AUTH answer gets AUTH_LINE_MAX. Example: a max_line_ of 512 gives 510.
size_t SMTPSession::line_limit() const {
  if (in_data_) return params_->max_message_;
  return (auth_step_ != AUTH_NONE ? AUTH_LINE_MAX : params_->max_line_) - 2;
}

// True when process() has something to act on: a whole line, or a partial line already past the
// limit, which next_line() will drop. scanned_ keeps the search from reading again bytes already
// known to hold no LF.
bool SMTPSession::input_ready() {
  size_t avail = end_ - start_;
  if (avail == 0) return false;  // in_ may be null
  if (memchr(in_ + start_ + scanned_, '\n', avail - scanned_) != nullptr) return true;
  scanned_ = avail;
  return avail > line_limit() + 1;
}

// Frees the buffer only once every byte was consumed, so an idle session holds no input memory;
// the next input_space() allocates again.
void SMTPSession::trim_input() {
  if (start_ != end_) return;
  free(in_);
  in_ = nullptr;
  cap_ = start_ = end_ = scanned_ = 0;
}

// Finds the line at start_. LINE gives the line in place, without its CRLF, with its length, its
// flags and the bytes it spans in *used, and leaves it unconsumed; TOO_LONG means the end of an
// overlong line was seen and consumed; 0 means no LF is buffered.
int SMTPSession::next_line(size_t max_len, char** line, size_t* len, unsigned int* flags,
                           size_t* used) {
  char* base = in_ + start_;
  size_t avail = end_ - start_;
  if (avail == 0) return 0;
  char* lf = static_cast<char*>(memchr(base + scanned_, '\n', avail - scanned_));
  if (lf == nullptr) {
    scanned_ = avail;
    // max_len + 1 allows for a line of max_len bytes whose CR has come but not yet its LF.
    // Example: with max_len at 510, 511 bytes without an LF wait, and 512 are dropped.
    if (avail > max_len + 1) {
      // No line end within the limit (its CR may be the last byte): drop
      // what is buffered and look for the end in what follows.
      dropping_ = true;
      dropped_cr_ = base[avail - 1] == '\r';
      start_ = end_ = scanned_ = 0;
    }
    return 0;
  }
  size_t n = static_cast<size_t>(lf - base);
  unsigned int f = 0;
  // A CR before the LF makes a CRLF; an LF first in the buffer after a drop pairs with the CR
  // remembered in dropped_cr_. Anything else is a bare LF.
  if (n > 0 ? base[n - 1] == '\r' : (dropping_ && dropped_cr_)) {
    if (n > 0) --n;
  } else {
    f |= SMTPLineReader::BARE_LF;
  }
  *flags = f;
  // A line whose start was dropped, or that is over the limit, is consumed through its LF and
  // reported only as too long.
  if (dropping_ || n > max_len) {
    start_ += static_cast<size_t>(lf - base) + 1;
    scanned_ = 0;
    dropping_ = false;
    return TOO_LONG;
  }
  // Left in the buffer until take_line(): the caller may leave it to a
  // worker.
  scanned_ = static_cast<size_t>(lf - base);
  // A NUL or a CR inside the content, after the CRLF was taken off, flags the line for the callers
  // to reject.
  if (memchr(base, '\0', n) != nullptr) f |= SMTPLineReader::HAS_NUL;
  if (memchr(base, '\r', n) != nullptr) f |= SMTPLineReader::BARE_CR;
  *flags = f;
  *line = base;
  *len = n;
  *used = static_cast<size_t>(lf - base) + 1;
  return LINE;
}

// Consumes the line next_line() returned; the NUL written over its CR or bare LF makes it a C
// string for argument parsing and for the handler, without a copy.
void SMTPSession::take_line(char* line, size_t len, size_t used) {
  line[len] = '\0';
  start_ += used;
  scanned_ = 0;
}

// Compares the verb up to the first space, ignoring case, with each row; "MAI" and "MAILX" find
// nothing.
const SMTPSession::Command* SMTPSession::find_command(const char* line, size_t len) {
  const char* sp = static_cast<const char*>(memchr(line, ' ', len));
  size_t n = sp == nullptr ? len : static_cast<size_t>(sp - line);
  for (const Command& c : COMMANDS) {
    if (strlen(c.verb) == n && strncasecmp(c.verb, line, n) == 0) return &c;
  }
  return nullptr;
}

// Predicts the handler calls process() would make for this line, following the same branches, so
// that the line can go to a worker before anything runs. An AUTH answer gives AUTH_CHECK; the end
// mark gives DATA_end, or RSET after a refusal; a data line gives DATA_LINE only while the message
// is not refused; a line answered 500 or 503 gives none.
unsigned int SMTPSession::calls_of(const char* line, size_t len, unsigned int flags) const {
  if (auth_step_ != AUTH_NONE) return AUTH_CHECK;
  if (in_data_) {
    bool end_mark = after_crlf_ && flags == 0 && len == 1 && line[0] == SMTPWire::END_OF_DATA[0];
    if (end_mark) return SMTPHandler::CALL_DATA_END | SMTPHandler::CALL_RSET;
    return failed_ == 0 ? static_cast<unsigned int>(SMTPHandler::CALL_DATA_LINE) : NO_CALL;
  }
  if (flags & (SMTPLineReader::BARE_LF | SMTPLineReader::HAS_NUL)) return NO_CALL;
  const Command* c = find_command(line, len);
  if (c == nullptr || (c->states & (1u << state_)) == 0) return NO_CALL;
  return c->calls;
}

SMTPSession::process_t SMTPSession::process(end_t* end, bool may_block) {
  for (;;) {
    char* line = nullptr;
    size_t len = 0;
    unsigned int flags = 0;
    size_t used = 0;
    int r = next_line(line_limit(), &line, &len, &flags, &used);
    if (r == 0) break;
    if (r == LINE) {
      // The line stays in the buffer; since next_line() left scanned_ at its LF, a later
      // process(end, true) finds the same line again at once.
      if (!may_block && (calls_of(line, len, flags) & ~nonblocking_) != 0) return WORKER_NEEDED;
      take_line(line, len, used);
    }
    // In DATA every result, TOO_LONG included, goes to data_line(), so a message is read up to its
    // end mark whatever it holds.
    if (in_data_) {
      data_line(r, line, len, flags);
      continue;
    }
    // Only a clean, whole line can answer a challenge; an overlong line or one with bad flags
    // falls to the next branch.
    if (auth_step_ != AUTH_NONE && r == LINE && flags == 0) {
      if (!auth_answer(std::string(line, len), end)) return OVER;
      continue;
    }
    if (auth_step_ != AUTH_NONE) {
      // Not an answer the exchange can take: it ends, unanswered.
      auth_step_ = AUTH_NONE;
      SASL::wipe(&login_user_);
      reply(SMTPReply::ARG_SYNTAX_ERROR, "5.5.2 Cannot decode response");
      continue;
    }
    if (r == TOO_LONG) {
      reply(SMTPReply::SYNTAX_ERROR, "Line too long");
      continue;
    }
    if (flags & (SMTPLineReader::BARE_LF | SMTPLineReader::HAS_NUL)) {
      reply(SMTPReply::SYNTAX_ERROR, (flags & SMTPLineReader::BARE_LF)
                                         ? "Bare LF not allowed: end lines with CRLF"
                                         : "NUL byte not allowed");
      continue;
    }
    if (!command(std::string(line, len), end)) return OVER;
    // STARTTLS stops the loop: later bytes must come through TLS, so the caller runs the handshake
    // and then tls_started().
    if (tls_wanted_) return TLS_NEEDED;
  }
  // An emptied buffer starts again at the front, so the next read gets all the room.
  if (start_ == end_) start_ = end_ = scanned_ = 0;
  return ALL_RUN;
}

// Called once the conversation is over, whatever the end_t. A message in progress is lost, and
// reset_transaction(true) calls smtp_RSET even when no transaction is open.
void SMTPSession::finish(end_t end) {
  if (in_data_) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "connection lost in DATA: message dropped");
    in_data_ = false;
  }
  // However the connection ended, the handler drops an open transaction.
  reset_transaction(true);
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "session ended: %s, %zu messages", endtoa(end), messages_);
  }
}

bool SMTPSession::command(const std::string& line, end_t* end) {
  // The argument runs from after the first space to the last non-space: "NOOP   " gives an empty
  // one, "MAIL FROM:<a@b>  " gives "FROM:<a@b>"; extra spaces right after the verb stay in it.
  size_t sp = line.find(' ');
  std::string arg;
  if (sp != std::string::npos) {
    size_t last = line.find_last_not_of(' ');
    if (last != std::string::npos && last > sp) arg = line.substr(sp + 1, last - sp);
  }
  const Command* c = find_command(line.data(), line.size());
  if (log_enabled(LOG_DEBUG)) {
    // An AUTH line may carry a secret (the initial response).
    const bool secret = c != nullptr && c->run == &SMTPSession::cmd_auth;
    logf(LOG_DEBUG, "command %s", secret ? "AUTH (arguments not logged)" : line.c_str());
  }

  // An unknown verb gets 500 with its standard text.
  if (c == nullptr) {
    reply(SMTPReply::SYNTAX_ERROR);
    return true;
  }
  // A known verb in the wrong state gets 503 with that state's text.
  if ((c->states & (1u << state_)) == 0) {
    reply(SMTPReply::BAD_SEQUENCE, c->out_of_order[state_]);
    return true;
  }
  return (this->*c->run)(arg, end);
}

bool SMTPSession::cmd_helo(const std::string& arg, end_t*) {
  greet(arg, false);
  return true;
}

bool SMTPSession::cmd_ehlo(const std::string& arg, end_t*) {
  greet(arg, true);
  return true;
}

// A greeting the handler rejects after a transaction leaves STATE_HELO, set by the reset; one
// rejected in STATE_CONNECTED stays there.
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
  // EHLO's answer is multi-line: each append with true is a continuation line, and SIZE, appended
  // with false, ends the reply. STARTTLS is listed only before TLS is on, and AUTH only where
  // auth_offered() holds.
  SMTPReply::append(&out_, code, params_->domain_, true);
  SMTPReply::append(&out_, code, "PIPELINING", true);
  SMTPReply::append(&out_, code, "8BITMIME", true);
  if (params_->tls_ != nullptr && !in_tls_) SMTPReply::append(&out_, code, "STARTTLS", true);
  if (auth_offered()) SMTPReply::append(&out_, code, "AUTH PLAIN LOGIN", true);
  SMTPReply::append(&out_, code, "SIZE " + std::to_string(params_->max_message_), false);
}

bool SMTPSession::cmd_mail(const std::string& arg, end_t*) {
  // With auth_required_, no transaction starts before a successful AUTH, since only auth_verify()
  // sets user_.
  if (params_->auth_required_ && user_.empty()) {
    reply(SMTPReply::AUTH_REQUIRED, "5.7.0 Authentication required");
    return true;
  }
  PathArg pa;
  if (!parse_path_arg(arg, "FROM:", &pa)) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: MAIL FROM:<address>");
    return true;
  }
  if (!SMTPAddress::valid_reverse_path(pa.path)) {
    reply(SMTPReply::BAD_MAILBOX_NAME, "5.1.7 Bad sender address syntax");
    return true;
  }
  // Each parameter is split at its first '=', and its key ignores case. SIZE must be decimal and
  // within max_message_; AUTH is taken only where AUTH is configured; BODY takes 7BIT or 8BITMIME;
  // anything else refuses the whole command.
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
    } else if (key == "AUTH" && params_->auth_ != nullptr) {
      // The original submitter (RFC 4954 section 5): nothing to act on.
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
  // On a refusal the state stays STATE_HELO.
  if (SMTPReply::is_positive(code)) {
    state_ = STATE_MAIL;
    rcpts_ = 0;
  }
  reply(code);
  return true;
}

bool SMTPSession::cmd_rcpt(const std::string& arg, end_t*) {
  PathArg pa;
  // An empty path, as in RCPT TO:<>, gets the same syntax error as a malformed argument.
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
  // rcpts_ counts only accepted recipients, and the limit is checked before the handler sees the
  // address.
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

bool SMTPSession::cmd_data(const std::string& arg, end_t*) {
  if (!arg.empty()) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "Syntax: DATA");
    return true;
  }
  // 0 from smtp_DATA_begin lets the message start; any other value becomes the reply, checked like
  // every handler code.
  int code = handler_->smtp_DATA_begin();
  if (code != 0) {
    reply(checked(code, "DATA_begin"));
    return true;
  }
  reply(SMTPReply::START_INPUT);
  // Up to the end mark whatever happens, so that the next command is read
  // as a command; failed_ holds the refusal once there is one, and from
  // then on the handler sees no more lines.
  in_data_ = true;
  after_crlf_ = true;
  in_header_ = true;
  hops_ = 0;
  size_ = 0;
  failed_ = 0;
  why_ = nullptr;
  return true;
}

// size_ counts each line with its CRLF and before unstuffing, so "Hello" adds 7. A too-long line
// pushes size_ past max_message_ and is handled as an empty line. Only the first failure is kept
// in failed_ and why_.
void SMTPSession::data_line(int r, const char* line, size_t len, unsigned int flags) {
  const unsigned int BAD_LINE =
      SMTPLineReader::BARE_LF | SMTPLineReader::BARE_CR | SMTPLineReader::HAS_NUL;
  if (r == TOO_LONG) {
    size_ = params_->max_message_ + 1;
    line = "";
    len = 0;
  } else if (after_crlf_ && flags == 0 && len == 1 && line[0] == SMTPWire::END_OF_DATA[0]) {
    // The end mark counts only as a whole, clean line after a line that ended in CRLF; after a
    // bare LF it is message text.
    end_data();
    return;
  } else {
    size_ += len + 2;
  }
  // Records how this line ended, for the next line's end-mark test.
  after_crlf_ = (flags & SMTPLineReader::BARE_LF) == 0;
  if (failed_ != 0) return;
  if (flags & BAD_LINE) {
    failed_ = SMTPReply::TRANSACTION_FAILED;
    why_ = "Message refused: bare CR, bare LF or NUL byte in data";
  } else if (size_ > params_->max_message_) {
    failed_ = SMTPReply::EXCEEDED_STORAGE;
    why_ = "Message size exceeds fixed maximum message size";
  } else if (in_header_) {
    // The first empty line ends the header, and only Received lines before it count as hops: with
    // max_hops_ at N, the Received line that makes N+1 refuses the message.
    if (len == 0) {
      in_header_ = false;
    } else if (is_received_line(line, len) && ++hops_ > params_->max_hops_) {
      failed_ = SMTPReply::TRANSACTION_FAILED;
      why_ = "5.4.6 Too many hops: mail loop";
    }
  }
  if (failed_ != 0) return;
  // For an empty line, line[0] is the terminator take_line() wrote, or the empty literal for
  // TOO_LONG; only one leading dot is removed.
  if (line[0] == '.') ++line;  // dot-unstuffing
  int code = handler_->smtp_DATA_line(line);
  // A non-zero answer refuses the message; later lines are still read up to the end mark but are
  // not passed on.
  if (code != 0) failed_ = checked(code, "DATA_line");
}

// Runs at the end mark. A refused message resets the transaction with the handler's RSET and gets
// failed_ as its reply, with why_ when set; otherwise the state goes back to STATE_HELO without
// RSET, and the reply is smtp_DATA_end's code.
void SMTPSession::end_data() {
  in_data_ = false;
  if (failed_ != 0) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "message refused with %d", failed_);
    reset_transaction(true);
    if (why_ != nullptr) {
      reply(failed_, why_);
    } else {
      reply(failed_);
    }
    return;
  }
  // The handler's DATA_end closes its transaction.
  reset_transaction(false);
  int code = checked(handler_->smtp_DATA_end(), "DATA_end");
  // messages_ counts accepted messages for finish()'s log line.
  if (SMTPReply::is_positive(code)) ++messages_;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "message of %zu bytes: %d", size_, code);
  reply(code);
}

bool SMTPSession::cmd_rset(const std::string&, end_t*) {
  reply(checked(reset_transaction(true), "RSET"));
  return true;
}

bool SMTPSession::cmd_noop(const std::string&, end_t*) {
  reply(SMTPReply::OK);
  return true;
}

// The reply is queued before process() returns OVER, so the server can send it before closing; a
// CLOSING reply carries the domain before the standard text.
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

// Lists the table's verbs in order, leaving out those answered by cmd_not_implemented; AUTH and
// STARTTLS are listed even where they are not set up.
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

// The checks run in order: not set up, state, TLS already on, already authenticated, then syntax.
// Buffered bytes are dropped and the 220 is queued only after every check passes.
bool SMTPSession::cmd_starttls(const std::string& arg, end_t*) {
  if (params_->tls_ == nullptr) {
    reply(SMTPReply::NOT_IMPLEMENTED);
    return true;
  }
  if (state_ != STATE_HELO) {
    reply(SMTPReply::BAD_SEQUENCE, state_ == STATE_CONNECTED ? BEFORE_EHLO : IN_TRANSACTION);
    return true;
  }
  if (in_tls_) {
    reply(SMTPReply::BAD_SEQUENCE, "5.5.1 TLS already active");
    return true;
  }
  if (!user_.empty()) {
    reply(SMTPReply::BAD_SEQUENCE, "5.5.1 Already authenticated");
    return true;
  }
  if (!arg.empty()) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "5.5.4 Syntax: STARTTLS");
    return true;
  }
  // Whatever the client sent behind STARTTLS came before it could see the
  // answer: plain text, never to be taken as sent over TLS.
  size_t dropped = end_ - start_;
  start_ = end_ = scanned_ = 0;
  if (dropped > 0 && log_enabled(LOG_NOTICE)) {
    logf(LOG_NOTICE, "%zu bytes sent behind STARTTLS discarded", dropped);
  }
  reply(TLS_READY, "2.0.0 Ready to start TLS");
  tls_wanted_ = true;
  return true;
}

// STARTTLS is taken only in STATE_HELO, so the reset only clears rcpts_ and calls no handler; the
// state drops to STATE_CONNECTED so that MAIL needs a new EHLO, and the buffer and any drop in
// progress are cleared.
void SMTPSession::tls_started() {
  ASSERT(tls_wanted_ && !in_tls_);
  tls_wanted_ = false;
  in_tls_ = true;
  // RFC 3207: nothing learnt before counts; EHLO again.
  reset_transaction(false);
  state_ = STATE_CONNECTED;
  start_ = end_ = scanned_ = 0;
  dropping_ = false;
}

bool SMTPSession::auth_offered() const {
  if (params_->auth_ == nullptr) return false;
  if (in_tls_) return true;
  return params_->auth_on_loopback_ && (ntohl(peer_) >> 24) == 127;
}

bool SMTPSession::cmd_auth(const std::string& arg, end_t* end) {
  if (params_->auth_ == nullptr) {
    reply(SMTPReply::NOT_IMPLEMENTED);
    return true;
  }
  if (state_ != STATE_HELO) {
    reply(SMTPReply::BAD_SEQUENCE, state_ == STATE_CONNECTED ? BEFORE_EHLO : IN_TRANSACTION);
    return true;
  }
  if (!auth_offered()) {
    reply(AUTH_NEEDS_TLS, "5.7.11 Encryption required for requested authentication mechanism");
    return true;
  }
  if (!user_.empty()) {
    reply(SMTPReply::BAD_SEQUENCE, "5.5.1 Already authenticated");
    return true;
  }
  // A locked-out peer is answered before the argument is parsed, and the session ends.
  if (params_->auth_->throttle->locked_out(Intoa(peer_).buf())) return auth_locked_out(end);
  // The mechanism is the word before the first space, in any case, and the rest is the initial
  // response; a second space is a syntax error.
  size_t sp = arg.find(' ');
  const std::string mech = upper(arg.substr(0, sp));
  const std::string initial = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  if (mech.empty() || initial.find(' ') != std::string::npos) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "5.5.4 Syntax: AUTH mechanism [initial-response]");
    return true;
  }
  if (mech == "PLAIN") {
    if (!initial.empty()) return auth_plain(initial, end);
    auth_step_ = AUTH_PLAIN;
    // PLAIN's challenge has empty text.
    reply(AUTH_CHALLENGE, "");
    return true;
  }
  if (mech == "LOGIN") {
    // LOGIN's initial response is the user name, so the password prompt comes next.
    if (!initial.empty()) {
      auth_login_user(initial);
      return true;
    }
    auth_step_ = AUTH_LOGIN_USER;
    reply(AUTH_CHALLENGE, SASL::LOGIN_USER_PROMPT);
    return true;
  }
  reply(SMTPReply::PARAM_NOT_IMPLEMENTED, "5.5.4 Unrecognized authentication type");
  return true;
}

// auth_step_ is cleared before the answer is handled, so each answer is used once; only
// auth_login_user() sets it again, for the password.
bool SMTPSession::auth_answer(const std::string& line, end_t* end) {
  const auth_step_t step = auth_step_;
  auth_step_ = AUTH_NONE;
  if (step == AUTH_PLAIN) return auth_plain(line, end);
  if (step == AUTH_LOGIN_USER) {
    auth_login_user(line);
    return true;
  }
  std::string password;
  // The password step: a cancel or bad base64 ends the exchange with its own reply and forgets the
  // user name, and any other decode failure counts as a failed attempt.
  int r = SASL::decode_login(line, &password);
  if (auth_bad_input(r)) {
    SASL::wipe(&login_user_);
    return true;
  }
  std::string user;
  // The swap leaves login_user_ empty, and the local copy is wiped after use.
  user.swap(login_user_);
  bool go_on = r == SASL_OK ? auth_verify(user, &password, end) : auth_failed(end);
  SASL::wipe(&user);
  return go_on;
}

// True when the answer was cancelled or could not be decoded and a 501 was queued; those are not
// reported to the throttle as failures.
bool SMTPSession::auth_bad_input(int r) {
  if (r == SASL_CANCELLED) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "5.7.0 Authentication cancelled");
    return true;
  }
  if (r == SASL_BAD_BASE64) {
    reply(SMTPReply::ARG_SYNTAX_ERROR, "5.5.2 Cannot decode response");
    return true;
  }
  return false;
}

bool SMTPSession::auth_plain(const std::string& b64, end_t* end) {
  SASLCredentials creds;
  // "=" stands for an empty initial response.
  int r = SASL::decode_plain(b64 == "=" ? std::string() : b64, &creds);
  if (auth_bad_input(r)) return true;
  // Acting for another user is not offered.
  if (r != SASL_OK || (!creds.authzid.empty() && creds.authzid != creds.user)) {
    // Any other decode result, or an authzid that names someone else, counts as a failed attempt.
    return auth_failed(end);
  }
  return auth_verify(creds.user, &creds.password, end);
}

void SMTPSession::auth_login_user(const std::string& b64) {
  int r = SASL::decode_login(b64 == "=" ? std::string() : b64, &login_user_);
  if (auth_bad_input(r)) return;
  // A user name that cannot be valid still gets the password prompt, so
  // the answer tells nothing before the password is checked.
  if (r != SASL_OK) login_user_.clear();
  // The password step runs even after the name was cleared; auth_verify() refuses an empty user
  // once the password arrives.
  auth_step_ = AUTH_LOGIN_PASSWORD;
  reply(AUTH_CHALLENGE, SASL::LOGIN_PASSWORD_PROMPT);
}

bool SMTPSession::auth_verify(const std::string& user, std::string* password, end_t* end) {
  // The password is wiped right after the check, whatever the result.
  bool ok = !user.empty() && params_->auth_->passwords->check(user, *password);
  SASL::wipe(password);
  if (!ok) return auth_failed(end);
  // Success is reported to the throttle for this peer, and the handler learns the user before the
  // 235 is queued.
  params_->auth_->throttle->succeeded(Intoa(peer_).buf());
  user_ = user;
  handler_->authenticated(user_.c_str());
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "authenticated as %s", user_.c_str());
  reply(AUTH_SUCCESS, "2.7.0 Authentication successful");
  return true;
}

// Reports the failure to the throttle, which answers with a delay; usleep blocks this thread for
// it, which is why AUTH lines run on a worker. If this failure locked the peer out, the session
// ends with 421; otherwise the reply is 535.
bool SMTPSession::auth_failed(end_t* end) {
  const std::string peer = Intoa(peer_).buf();
  int delay_ms = params_->auth_->throttle->failed(peer);
  // The user name is left out: it may be a password typed in its place.
  if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "authentication failed from %s", peer.c_str());
  if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  if (params_->auth_->throttle->locked_out(peer)) return auth_locked_out(end);
  reply(AUTH_INVALID, "5.7.8 Authentication credentials invalid");
  return true;
}

bool SMTPSession::auth_locked_out(end_t* end) {
  reply(SMTPReply::NOT_AVAILABLE,
        params_->domain_ + " 4.7.0 Too many failed authentication attempts, try again later");
  *end = END_LOCKED_OUT;
  return false;
}

// Lowers STATE_MAIL or STATE_RCPT to STATE_HELO and leaves the other states as they are; returns
// smtp_RSET's code when the handler is told, else SMTPReply::OK.
int SMTPSession::reset_transaction(bool tell_handler) {
  if (state_ > STATE_HELO) state_ = STATE_HELO;
  rcpts_ = 0;
  return tell_handler ? handler_->smtp_RSET() : static_cast<int>(SMTPReply::OK);
}

// Any handler value that is not a reply code becomes 451, logged with the call's name, so the
// client still gets a well-formed reply.
int SMTPSession::checked(int code, const char* what) {
  if (SMTPReply::is_reply_code(code)) return code;
  if (log_enabled(LOG_ERR)) logf(LOG_ERR, "handler gave %d for %s: answering 451", code, what);
  return SMTPReply::LOCAL_ERROR;
}

void SMTPSession::reply(int code) { reply(code, SMTPReply::text(code)); }

// Replies only pile up in out_; the server writes them.
void SMTPSession::reply(int code, const std::string& text) {
  SMTPReply::append(&out_, code, text);
}

// Maps how the I/O ended to an end_t. A stop, the session limit and the idle limit discard unsent
// replies and queue only a 421 with the domain; end of stream and I/O errors queue nothing.
SMTPSession::end_t SMTPSession::ending(int io_ret, intr_t why) {
  end_t end;
  const char* text = nullptr;
  if (io_ret == IOINTR && why == INTR_STOP) {
    end = END_STOPPED;
    text = "Service shutting down, closing transmission channel";
  } else if (io_ret == IOINTR && why == INTR_EXPIRED) {
    end = END_EXPIRED;
    text = "Session time limit exceeded, closing transmission channel";
  } else if (io_ret == IOTIMEOUT) {
    end = END_IDLE;
    text = "Idle timeout, closing transmission channel";
  } else if (io_ret == IOEOF) {
    return END_EOF;
  } else {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "connection failed: %s", IO::ioerr2str(io_ret));
    return END_IO_ERROR;
  }
  out_.clear();
  reply(SMTPReply::NOT_AVAILABLE, params_->domain_ + " " + text);
  return end;
}

}  // namespace nubix
