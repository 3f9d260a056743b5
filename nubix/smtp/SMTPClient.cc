/*
 * Hands mail to an SMTP server over one TCP connection, which may be upgraded by STARTTLS: one
 * mail with send(), several in turn with send_batch(). prepare() takes the parts from the
 * SMTPSender, checks every address against SMTPAddress and dot-stuffs the text; open() connects,
 * reads the greeting, sends EHLO, then calls secure() and authenticate(); transaction() sends
 * MAIL, the RCPTs and the text and records each recipient's outcome in rcpts_. get_reply() keeps
 * the last reply in last_code_ and last_text_, and put() writes through io(), which is the TLS
 * layer once there is one. Any I/O failure calls drop(), after which put() and get_reply() fail at
 * once with IOERROR.
 */
#include "nubix/smtp/SMTPClient.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <chrono>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"
#include "nubix/io/IPClient.h"
#include "nubix/io/NetUtils.h"
#include "nubix/io/TLSClient.h"
#include "nubix/io/TLSContext.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPAddress.h"
#include "nubix/smtp/SMTPLineReader.h"
#include "nubix/util/ClientCredentials.h"
#include "nubix/util/SASL.h"

namespace nubix {

namespace {

// Also passed to IPClient as its log path.
const char* const LOGPATH = "/nubix/smtp/client";

// A recipient accepted by RCPT, waiting for the reply to the text.
const int PENDING = 1;

// Replies of the AUTH exchange (RFC 4954).
const int AUTH_SUCCEEDED = 235;
// The server asks for the next response with 334; AUTH LOGIN gets it twice, for the name and then
// for the password.
const int AUTH_CONTINUE = 334;

bool is_loopback(in_addr_t addr) { return (ntohl(addr) >> 24) == 127; }

// Decides whether MAIL carries BODY=8BITMIME, and whether a server without 8BITMIME can take the
// text at all.
bool has_8bit(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Every extension and TLS flag stays false until ehlo() and secure() set it for a session.
SMTPClient::SMTPClient(const SMTPClientParams& params)
    : Logger("SMTPClient", "%s", LOGPATH),
      params_(params),
      sender_(nullptr),
      data_code_(0),
      last_code_(0),
      pipelining_(false),
      eightbit_(false),
      size_ext_(false),
      size_limit_(0),
      starttls_(false),
      auth_offered_(false),
      auth_plain_(false),
      auth_login_(false),
      tls_active_(false),
      tls_resumed_(false) {
  // max_line_ must exceed 2 because get_reply() asks the reader for max_line_ - 2 bytes, the line
  // without its CRLF.
  ASSERT(params.max_line_ > 2 && params.max_reply_lines_ > 0 && params.max_reply_bytes_ > 0);
}

// Closes the connection without sending QUIT.
SMTPClient::~SMTPClient() { drop(); }

// Turns every line end into CRLF and doubles a dot that starts a line, appending to *out. Example:
// "a\n.b" gives "a\r\n..b\r\n".
void SMTPClient::stuff(const std::string& text, std::string* out) {
  // The reserve guesses one stuffed dot per 64 bytes plus room for the final CRLF; it is only a
  // size hint.
  out->reserve(out->size() + text.size() + text.size() / 64 + 8);
  bool line_start = true;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CRLF, a bare CR and a bare LF all end a line.
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      out->append("\r\n");
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out->push_back('.');
    out->push_back(c);
    line_start = false;
  }
  // A text that does not end in a line end gets a CRLF, so the end mark written after it starts a
  // line of its own; an empty text appends nothing.
  if (!line_start) out->append("\r\n");
}

int SMTPClient::send(SMTPSender* sender, in_addr_t addr, u_int16_t port) {
  ASSERT(sender != nullptr);
  // The reply and error state of an earlier send is cleared, so that reason() and the recipients'
  // texts speak only of this mail.
  last_code_ = 0;
  last_text_.clear();
  io_why_.clear();
  pipelining_ = eightbit_ = size_ext_ = false;
  size_limit_ = 0;
  std::string domain, from, body;
  // When prepare() fails it has already marked the recipients PERMFAIL without a connection.
  if (!prepare(sender, &domain, &from, &body)) return overall();
  int code = open(addr, port, domain);
  // A failed connect, greeting, EHLO, STARTTLS or AUTH gives every pending recipient the same
  // outcome, judged by result_of() from the code.
  if (code != SMTPReply::OK) {
    give_up(result_of(code), code, reason(code));
    return overall();
  }
  // Not in a batch: the transaction sends QUIT itself.
  return transaction(from, body, false, false);
}

// The connection is opened for the first sender whose parts pass prepare(), with that sender's
// greeting domain; the later senders' domains are not sent. Returns how many mails came out SENT.
size_t SMTPClient::send_batch(const std::vector<SMTPSender*>& senders, in_addr_t addr,
                              u_int16_t port) {
  batch_.clear();
  last_code_ = 0;
  last_text_.clear();
  io_why_.clear();
  bool opened = false, rset = false;
  int open_code = 0;
  size_t sent = 0;
  for (SMTPSender* sender : senders) {
    ASSERT(sender != nullptr);
    std::string domain, from, body;
    int result;
    if (!prepare(sender, &domain, &from, &body)) {
      result = overall();
    } else {
      // The connection is tried once: when it failed, open_code keeps the failure and every later
      // mail is given up with it.
      if (!opened) {
        opened = true;
        open_code = open(addr, port, domain);
      }
      if (open_code != SMTPReply::OK) {
        give_up(result_of(open_code), open_code, reason(open_code), false);
        result = overall();
      } else if (conn_ == nullptr) {
        give_up(TEMPFAIL, 0, "connection lost before this mail (" + io_why_ + ")", false);
        result = overall();
      } else {
        result = transaction(from, body, rset, true);
        // Each later mail starts with RSET to clear what the earlier one left in the server,
        // whatever its outcome was.
        rset = true;
      }
    }
    // A snapshot, since prepare() clears rcpts_ and the DATA reply for the next sender.
    batch_.push_back(MailResult{result, rcpts_, data_code_, data_text_});
    if (result == SENT) ++sent;
  }
  // One QUIT for the whole batch; it does nothing when the connection is already gone.
  quit();
  return sent;
}

bool SMTPClient::prepare(SMTPSender* sender, std::string* domain, std::string* from,
                         std::string* body) {
  // sender_ is the object that give_up() and mail_and_rcpts() report refused codes to.
  sender_ = sender;
  rcpts_.clear();
  data_code_ = 0;
  data_text_.clear();

  std::string received;
  std::vector<std::string> to;
  const std::string* text = nullptr;
  sender->get_HELO_domain(domain);
  sender->get_MAIL_from(from);
  sender->get_RCPT_list(&to);
  sender->get_RECEIVED(&received);
  sender->get_DATA(&text);
  ASSERTF(text != nullptr, "SMTPSender::get_DATA gave no text");

  // Outside text must not be able to add commands to the conversation:
  // every address goes through the grammar the server side applies.
  size_t sendable = 0;
  // Each recipient keeps its place in rcpts_; invalid ones are marked PERMFAIL now and never sent,
  // the others wait as PENDING.
  for (const std::string& r : to) {
    rcpts_.push_back(Recipient{r, PENDING, 0, std::string()});
    if (SMTPAddress::valid_forward_path(r)) {
      ++sendable;
    } else {
      rcpts_.back().result_ = PERMFAIL;
      rcpts_.back().text_ = "recipient address cannot be sent (not a valid mailbox)";
    }
  }
  // "<>" becomes empty: MAIL wraps the path in angle brackets, so "MAIL FROM:<>" is sent either
  // way.
  if (*from == "<>") from->clear();
  // The first check that fails names the bad part: the domain, then the sender, then a list
  // without any sendable recipient (an empty list included).
  const char* bad = !SMTPAddress::valid_domain(*domain)       ? "greeting domain"
                    : !SMTPAddress::valid_reverse_path(*from) ? "sender address"
                    : sendable == 0                           ? "recipient list"
                                                              : nullptr;
  if (bad != nullptr) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "mail not sent: the %s cannot be sent", bad);
    // No connection exists yet, so the session is not ended; code 0 keeps smtp_error() from being
    // called.
    give_up(PERMFAIL, 0, std::string("mail not sent: the ") + bad + " cannot be sent", false);
    return false;
  }
  body->clear();
  // The Received line goes first and through stuff() too, so it always ends in CRLF before the
  // text.
  if (!received.empty()) stuff(received, body);
  stuff(*text, body);
  return true;
}

// The steps run in order and the first failure stops the rest: connect (0), greeting (220), EHLO
// or HELO (250), STARTTLS, AUTH. Returns 250 when all went through, else the failing code.
int SMTPClient::open(in_addr_t addr, u_int16_t port, const std::string& domain) {
  tls_active_ = tls_resumed_ = false;
  tls_protocol_.clear();
  auth_mech_.clear();
  const TLSContext* ctx = params_.tls_context_;
  // Required TLS without a client context that verifies the server fails before any connection is
  // made.
  if (params_.tls_ == SMTPClientParams::REQUIRED &&
      (ctx == nullptr || ctx->role() != TLSContext::CLIENT || !ctx->verify())) {
    io_why_ = "TLS required but no client TLS context that verifies the server is set";
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "%s", io_why_.c_str());
    return IOERROR;
  }
  int code = connect(addr, port);
  if (code == 0) code = greeting();
  if (code == SMTPReply::READY) code = ehlo(domain);
  if (code == SMTPReply::OK) code = secure(addr, port, domain);
  if (code == SMTPReply::OK) code = authenticate(addr, port);
  if (code == SMTPReply::OK && log_enabled(LOG_DEBUG)) {
    logf(LOG_DEBUG, "connected to %s:%u", Intoa(addr).buf(), port);
  }
  return code;
}

int SMTPClient::transaction(const std::string& from, const std::string& body, bool rset,
                            bool in_batch) {
  // The dot-stuffed text is checked; a server without 8BITMIME cannot take 8-bit text, so the mail
  // fails for good before MAIL is sent.
  if (!eightbit_ && has_8bit(body)) {
    if (log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "mail not sent: 8-bit text and %s:%u does not offer 8BITMIME",
           Intoa(conn_->remote_addr()).buf(), conn_->remote_port());
    }
    give_up(PERMFAIL, 0, "message has 8-bit text and the server does not offer 8BITMIME",
            !in_batch);
    return overall();
  }
  // DATA goes out pipelined only within a batch on a server that offers PIPELINING.
  const bool pipelined_data = in_batch && pipelining_;
  int code = mail_and_rcpts(from, body, rset, pipelined_data);
  // A refused MAIL, a refused RSET or an I/O failure gives every pending recipient that outcome.
  if (!SMTPReply::is_positive(code)) {
    give_up(result_of(code), code, reason(code), !in_batch);
    return overall();
  }
  size_t accepted = 0;
  // Counts the recipients that RCPT took; refused ones already have their outcome.
  for (const Recipient& r : rcpts_) accepted += r.result_ == PENDING ? 1 : 0;
  if (accepted == 0) {
    // A server that says 354 to a DATA without recipients gets an empty
    // text, so that the conversation stays in step.
    int ret = 0;
    // A failed put drops the connection, so its reply is only read after a successful write.
    if (pipelined_data && data_code_ == SMTPReply::START_INPUT &&
        put(std::string(SMTPWire::END_OF_DATA) + SMTPWire::CRLF, &ret)) {
      get_reply();
    }
    // Outside a batch each mail ends its own session.
    if (!in_batch) quit();
    return overall();
  }
  // data() sends DATA itself unless it already went out with the RCPTs.
  code = data(body, pipelined_data);
  if (!SMTPReply::is_positive(code)) {
    give_up(result_of(code), code, reason(code), !in_batch);
    return overall();
  }
  // Every recipient the server took shares the final reply's code and text.
  for (Recipient& r : rcpts_) {
    if (r.result_ != PENDING) continue;
    r.result_ = SENT;
    r.code_ = code;
    r.text_ = last_text_;
  }
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "sent %zu bytes to %zu of %zu recipients via %s:%u", body.size(), accepted,
         rcpts_.size(), Intoa(conn_->remote_addr()).buf(), conn_->remote_port());
  }
  if (!in_batch) quit();
  return overall();
}

// SENT when any recipient was sent, else TEMPFAIL when any failed for now, else PERMFAIL, which
// also covers an empty list. Example: PERMFAIL and TEMPFAIL give TEMPFAIL.
int SMTPClient::overall() const {
  int result = PERMFAIL;
  for (const Recipient& r : rcpts_) {
    if (r.result_ == SENT) return SENT;
    if (r.result_ == TEMPFAIL) result = TEMPFAIL;
  }
  return result;
}

// open() goes on only when this first reply is 220.
int SMTPClient::greeting() { return get_reply(); }

int SMTPClient::ehlo(const std::string& domain) {
  // Every flag is cleared first, so the EHLO sent again after STARTTLS counts only what the
  // protected session offers.
  pipelining_ = eightbit_ = size_ext_ = starttls_ = false;
  auth_offered_ = auth_plain_ = auth_login_ = false;
  size_limit_ = 0;
  int ret = 0;
  if (!put("EHLO " + domain + SMTPWire::CRLF, &ret)) return ret;
  int code = get_reply();
  if (code == SMTPReply::OK) {
    // The keywords, one per line after the first.
    size_t pos = last_text_.find('\n');
    while (pos != std::string::npos) {
      size_t next = last_text_.find('\n', pos + 1);
      // The keyword runs to the next '\n', or to the end of the text for the last line.
      size_t len = next == std::string::npos ? std::string::npos : next - pos - 1;
      std::string kw = last_text_.substr(pos + 1, len);
      // Keywords are compared in upper case, so "pipelining" counts as well.
      for (char& c : kw) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      if (kw == "PIPELINING") pipelining_ = true;
      if (kw == "8BITMIME") eightbit_ = true;
      if (kw == "STARTTLS") starttls_ = true;
      // "AUTH PLAIN LOGIN", or the older "AUTH=PLAIN LOGIN".
      if (kw.compare(0, 4, "AUTH") == 0 && kw.size() > 5 && (kw[4] == ' ' || kw[4] == '=')) {
        auth_offered_ = true;
        const std::string mechs = " " + kw.substr(5) + " ";
        if (mechs.find(" PLAIN ") != std::string::npos) auth_plain_ = true;
        if (mechs.find(" LOGIN ") != std::string::npos) auth_login_ = true;
      }
      // Example: "SIZE 10240000" sets size_limit_ to 10240000; a bare "SIZE" leaves it 0, and
      // "SIZEX" is not taken as SIZE.
      if (kw.compare(0, 4, "SIZE") == 0 && (kw.size() == 4 || kw[4] == ' ')) {
        size_ext_ = true;
        size_limit_ = kw.size() > 5 ? strtoull(kw.c_str() + 5, nullptr, 10) : 0;
      }
      pos = next;
    }
  } else if (SMTPReply::is_permanent(code)) {
    // A server without the extensions.
    if (!put("HELO " + domain + SMTPWire::CRLF, &ret)) return ret;
    code = get_reply();
  }
  return code;
}

int SMTPClient::secure(in_addr_t addr, u_int16_t port, const std::string& domain) {
  // With TLS off or no context the session goes on in plain text; a REQUIRED setting without a
  // verifying context has already failed in open().
  if (params_.tls_ == SMTPClientParams::NONE || params_.tls_context_ == nullptr) {
    return SMTPReply::OK;
  }
  const bool required = params_.tls_ == SMTPClientParams::REQUIRED;
  // With optional TLS, a server that does not offer STARTTLS gets the mail unprotected.
  if (!starttls_) {
    if (!required) return SMTPReply::OK;
    return abandon("TLS required but the server does not offer STARTTLS");
  }
  const std::string lead = required ? "TLS required but " : "";
  int ret = 0;
  if (!put(std::string("STARTTLS") + SMTPWire::CRLF, &ret)) return ret;
  int code = get_reply();
  // A negative code is an I/O error; get_reply() has already dropped the connection.
  if (code < 0) return code;
  if (code != SMTPReply::READY) {
    // A refused STARTTLS ends the session whether TLS was required or not; the "TLS required but"
    // prefix only changes the reason text.
    return abandon(lead + "STARTTLS was refused: " + std::to_string(code) + " " + last_text_);
  }
  // Whatever came after the 220 came before any protection (an attacker
  // on the path may have put it there): the reader and its buffer go.
  reader_.reset();
  // Without a configured peer name, the server is named by its dotted address.
  const std::string name =
      params_.tls_peer_name_.empty() ? std::string(Intoa(addr).buf()) : params_.tls_peer_name_;
  // The TLS layer works on conn_'s descriptor; drop() resets tls_ before conn_ for that reason.
  tls_.reset(new TLSClient(params_.tls_context_, conn_->fd()));
  tls_->set_peer_name(name, port);
  // The handshake is bounded by the same time as a reply.
  int r = tls_->handshake(params_.reply_ms_);
  if (r != 0) {
    // An IOERROR from the TLS layer has its own error text; other codes use the generic I/O text.
    const std::string why = r == IOERROR ? tls_->error_text() : std::string(IO::ioerr2str(r));
    if (log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "TLS handshake with %s (%s:%u) failed: %s", name.c_str(), Intoa(addr).buf(),
           port, why.c_str());
    }
    // Nothing more can be said on a connection in the middle of a handshake.
    drop();
    // io_why_ is set after drop(), so that this reason is the one reported.
    io_why_ = lead + "the TLS handshake with " + name + " failed: " + why;
    return IOERROR;
  }
  // From here on replies are read through the TLS layer.
  reader_.reset(new SMTPLineReader(tls_.get()));
  tls_active_ = true;
  tls_resumed_ = tls_->session_reused();
  tls_protocol_ = tls_->protocol();
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "TLS with %s (%s:%u): %s %s%s", name.c_str(), Intoa(addr).buf(), port,
         tls_protocol_.c_str(), tls_->cipher(), tls_resumed_ ? ", session resumed" : "");
  }
  // The server's first answer counts for nothing now.
  return ehlo(domain);
}

int SMTPClient::authenticate(in_addr_t addr, u_int16_t port) {
  // A credentials object wins over the user and password set directly in the params.
  const ClientCredentials* creds = params_.credentials_;
  const std::string& user = creds != nullptr ? creds->user() : params_.auth_user_;
  const std::string& password = creds != nullptr ? creds->password() : params_.auth_password_;
  // Without a user name no AUTH is sent at all.
  if (user.empty()) return SMTPReply::OK;
  if (!auth_plain_ && !auth_login_) {
    // A server that offers AUTH, but with neither PLAIN nor LOGIN, is abandoned; one that offers
    // no AUTH gets the mail without it.
    if (!auth_offered_) {
      // A server that asks for no authentication gets the mail without.
      if (log_enabled(LOG_DEBUG)) {
        logf(LOG_DEBUG, "%s:%u does not offer AUTH", Intoa(addr).buf(), port);
      }
      return SMTPReply::OK;
    }
    return abandon("AUTH not sent: the server offers neither PLAIN nor LOGIN");
  }
  // Credentials go only over TLS, or to a 127.x.x.x address, where they do not leave the host.
  if (!tls_active_ && !is_loopback(addr)) {
    return abandon("AUTH not sent: the connection to the server is not protected by TLS");
  }
  // PLAIN is used when the server offers both mechanisms.
  const char* mech = auth_plain_ ? "PLAIN" : "LOGIN";
  int ret = 0, code = 0;
  if (auth_plain_) {
    // PLAIN sends the whole response on the command line, with an empty authorization identity.
    std::string response = SASL::encode_plain("", user, password);
    code = put_secret("AUTH PLAIN ", &response, "AUTH PLAIN with the credentials");
  } else {
    if (!put(std::string("AUTH LOGIN") + SMTPWire::CRLF, &ret)) return ret;
    code = get_reply();
    // LOGIN answers each 334 with the next value, first the name and then the password; any other
    // reply stops the loop.
    const std::string* answers[] = {&user, &password};
    const char* what[] = {"the user name", "the password"};
    for (size_t i = 0; i < 2 && code == AUTH_CONTINUE; ++i) {
      std::string response = SASL::encode_login(*answers[i]);
      code = put_secret("", &response, what[i]);
    }
  }
  // A negative code is an I/O error and the connection is already dropped.
  if (code < 0) return code;
  if (code == AUTH_SUCCEEDED) {
    auth_mech_ = mech;
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "authenticated to %s:%u as %s (%s)", Intoa(addr).buf(), port, user.c_str(),
           mech);
    }
    return SMTPReply::OK;
  }
  if (log_enabled(LOG_WARN)) {
    logf(LOG_WARN, "AUTH %s as %s refused by %s:%u: %d %s", mech, user.c_str(),
         Intoa(addr).buf(), port, code, last_text_.c_str());
  }
  // A 4xx or 5xx refusal goes back to open() as it is, so the mail's outcome follows its class.
  if (SMTPReply::is_transient(code) || SMTPReply::is_permanent(code)) return code;
  // The server wants more than the exchange has: cancel it.
  const std::string text = std::to_string(code) + " " + last_text_;
  // "*" cancels the exchange; its reply is read so that the QUIT sent by abandon() is answered in
  // step.
  if (code == AUTH_CONTINUE && put(std::string("*") + SMTPWire::CRLF, &ret)) get_reply();
  return abandon(std::string("AUTH ") + mech + " failed: unexpected reply " + text);
}

// Builds the command line, wipes the response, writes the line and wipes it too; only what is
// logged. Returns the reply code, or put()'s error code.
int SMTPClient::put_secret(const char* prefix, std::string* response, const char* what) {
  // One buffer of the final size, so that no copy of the secret is left
  // behind by a reallocation.
  std::string line;
  // The reserve is the exact final size, so the appends below never reallocate.
  line.reserve(strlen(prefix) + response->size() + 2);
  line.append(prefix).append(*response).append(SMTPWire::CRLF);
  SASL::wipe(response);
  int ret = 0;
  bool ok = put(line, &ret, nullptr, what);
  SASL::wipe(&line);
  return ok ? get_reply() : ret;
}

// quit() can set io_why_ when its write fails, so why is stored after it and is the reason
// reported.
int SMTPClient::abandon(const std::string& why) {
  if (log_enabled(LOG_WARN)) logf(LOG_WARN, "%s", why.c_str());
  quit();
  io_why_ = why;
  return IOERROR;
}

// Returns MAIL's code when the server took it, else the refusing code or a negative I/O code; each
// refused recipient gets its own outcome in rcpts_.
int SMTPClient::mail_and_rcpts(const std::string& from, const std::string& body, bool rset,
                               bool pipelined_data) {
  std::string mail = "MAIL FROM:<" + from + ">";
  // The server refuses a message over its limit at once.
  if (size_ext_) mail += " SIZE=" + std::to_string(body.size());
  // BODY=8BITMIME is added only when the text needs it.
  if (eightbit_ && has_8bit(body)) mail += " BODY=8BITMIME";
  mail += SMTPWire::CRLF;

  int ret = 0;
  const std::string rset_line = std::string("RSET") + SMTPWire::CRLF;
  // Without pipelining, RSET goes alone and its 250 is awaited before MAIL.
  if (rset && !pipelining_) {
    if (!put(rset_line, &ret)) return ret;
    int code = get_reply();
    if (code != SMTPReply::OK) return rset_refused(code);
  }
  // RSET, MAIL and every RCPT go out in one write when the server
  // pipelines; DATA too within a batch (its reply then tells whether any
  // recipient was taken), else DATA waits for their replies, so that it is
  // sent only when a recipient was accepted.
  std::string batch = rset && pipelining_ ? rset_line + mail : mail;
  // outstanding counts the commands sent after MAIL whose replies are still to be read.
  size_t outstanding = 0;
  if (pipelining_) {
    for (const Recipient& r : rcpts_) {
      if (r.result_ != PENDING) continue;
      batch += "RCPT TO:<" + r.address_ + ">" + SMTPWire::CRLF;
      ++outstanding;
    }
    if (pipelined_data) {
      batch += std::string("DATA") + SMTPWire::CRLF;
      ++outstanding;
    }
  }
  if (!put(batch, &ret)) return ret;
  // Replies come in the order the commands were sent: RSET's first, then MAIL's.
  if (rset && pipelining_) {
    int code = get_reply();
    if (code != SMTPReply::OK) return rset_refused(code);
  }
  int mail_code = get_reply();
  if (!SMTPReply::is_positive(mail_code)) {
    // The commands sent after a refused MAIL are refused as well; their
    // replies are read so that those of the next mail line up.
    const std::string text = last_text_;
    // Example: a pipelined MAIL with two RCPTs and DATA refused with 550 has three more replies to
    // read. Nothing is read after an I/O error, which has already dropped the connection.
    for (; mail_code > 0 && outstanding > 0; --outstanding) {
      int code = get_reply();
      if (code < 0) return code;
    }
    // MAIL's reply is put back, so that reason() reports the refusal of MAIL and not that of the
    // last command read.
    last_code_ = mail_code;
    last_text_ = text;
    return mail_code;
  }
  for (Recipient& r : rcpts_) {
    if (r.result_ != PENDING) continue;
    // Without pipelining each RCPT is sent and answered before the next; with it, the replies are
    // read in the order the RCPTs were sent.
    if (!pipelining_ && !put("RCPT TO:<" + r.address_ + ">" + SMTPWire::CRLF, &ret)) return ret;
    int code = get_reply();
    if (code < 0) return code;
    if (SMTPReply::is_positive(code)) continue;
    r.result_ = result_of(code);
    r.code_ = code;
    r.text_ = last_text_;
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "recipient %s refused: %d %s", r.address_.c_str(), code, last_text_.c_str());
    }
    // Each refused recipient is reported to the sender; the return value is not used.
    sender_->smtp_error(code);
  }
  // The pipelined DATA's reply comes after all RCPT replies; transaction() and data() read it from
  // data_code_.
  if (pipelined_data) {
    int code = get_reply();
    if (code < 0) return code;
    data_code_ = code;
    data_text_ = last_text_;
  }
  return mail_code;
}

int SMTPClient::rset_refused(int code) {
  // A negative code is an I/O error and passes through unchanged.
  if (code < 0) return code;
  // Nothing after a refused RSET can be trusted to start clean.
  if (log_enabled(LOG_WARN)) logf(LOG_WARN, "RSET refused: %d %s", code, last_text_.c_str());
  const std::string why = "RSET refused: " + std::to_string(code) + " " + last_text_;
  quit();
  io_why_ = why;
  return IOERROR;
}

int SMTPClient::data(const std::string& body, bool data_sent) {
  int ret = 0;
  int code = data_code_;
  // With data_sent the reply to DATA is already in data_code_, read by mail_and_rcpts().
  if (!data_sent) {
    if (!put(std::string("DATA") + SMTPWire::CRLF, &ret)) return ret;
    code = get_reply();
    if (code > 0) {
      data_code_ = code;
      data_text_ = last_text_;
    }
  }
  // Any reply but 354 ends the data step and is returned to transaction().
  if (code != SMTPReply::START_INPUT) return code;
  std::string end = std::string(SMTPWire::END_OF_DATA) + SMTPWire::CRLF;
  // The text and its end mark in one write: the server sees the whole
  // message at once.
  if (!put(body, &ret, &end)) return ret;
  code = get_reply();
  // The final reply is kept in data_code_ and data_text_ for the batch result, and returned as the
  // mail's code.
  if (code > 0) {
    data_code_ = code;
    data_text_ = last_text_;
  }
  return code;
}

int SMTPClient::connect(in_addr_t addr, u_int16_t port) {
  // Any earlier connection is closed first.
  drop();
  conn_.reset(new IPClient(SOCK_STREAM, LOGPATH, nullptr));
  conn_->params_.tcp_nodelay_ = true;
  // bind() makes the socket, so that the connect can be timed.
  if (conn_->bind(INADDR_ANY, 0) != 0 || conn_->set_nonblocking(true) != 0) {
    io_why_ = std::string("cannot make a socket: ") + strerror(errno);
    drop();
    return IOERROR;
  }
  int ret = conn_->connect(addr, port);
  // A nonblocking connect reports EINPROGRESS; POLLOUT within connect_ms_ ends it, and
  // async_connect_result() gives the socket's error, 0 on success.
  if (ret != 0 && errno == EINPROGRESS) {
    int revents = 0;
    ret = conn_->poll_sockfd(POLLOUT, &revents, params_.connect_ms_);
    if (ret > 0) {
      int err = conn_->async_connect_result();
      ret = err == 0 ? 0 : -1;
      errno = err;
    } else if (ret == IOTIMEOUT) {
      errno = ETIMEDOUT;
      ret = -1;
    }
  }
  // The socket goes back to blocking for the conversation; errno is saved before logging can
  // change it.
  if (ret != 0 || conn_->set_nonblocking(false) != 0) {
    int err = errno;
    if (log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "cannot connect to %s:%u: %s", Intoa(addr).buf(), port, strerror(err));
    }
    io_why_ = std::string("cannot connect: ") + strerror(err);
    drop();
    return IOERROR;
  }
  // Replies are read from the plain socket until secure() puts a reader on the TLS layer.
  reader_.reset(new SMTPLineReader(conn_.get()));
  return 0;
}

IOClient* SMTPClient::io() const {
  // After STARTTLS every write goes through the TLS layer.
  if (tls_ != nullptr) return tls_.get();
  return conn_.get();
}

void SMTPClient::drop() {
  // The reader goes first because it reads through tls_ or conn_.
  reader_.reset();
  // The TLS layer gives the descriptor back before the socket closes it.
  tls_.reset();
  conn_.reset();
}

bool SMTPClient::put(const std::string& text, int* ret, const std::string* more,
                     const char* secret) {
  // Without a connection nothing is written and io_why_ keeps the reason of the earlier failure.
  if (conn_ == nullptr) {
    *ret = IOERROR;
    return false;
  }
  // Secret lines and lines of 1024 bytes or more, such as a message text, are not written to the
  // log.
  if (log_enabled(LOG_DEBUG)) {
    if (secret != nullptr) {
      logf(LOG_DEBUG, "> (%s, not logged)", secret);
    } else if (text.size() < 1024) {
      logf(LOG_DEBUG, "> %s", text.c_str());
    }
  }
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>(text.data());
  iov[0].iov_len = text.size();
  int cnt = 1;
  size_t total = text.size();
  if (more != nullptr) {
    iov[1].iov_base = const_cast<char*>(more->data());
    iov[1].iov_len = more->size();
    total += more->size();
    cnt = 2;
  }
  // Writes text and the optional second buffer in one call, bounded by reply_ms_.
  int r = io()->timeout_writevall(iov, cnt, params_.reply_ms_);
  // A short write counts as a failure: the connection is dropped and *ret gets IOERROR, or the
  // negative code of the write.
  if (r == static_cast<int>(total)) return true;
  if (log_enabled(LOG_WARN)) logf(LOG_WARN, "write to the server failed: %s", IO::ioerr2str(r));
  io_why_ = std::string("write failed: ") + IO::ioerr2str(r);
  *ret = r < 0 ? r : IOERROR;
  drop();
  return false;
}

int SMTPClient::get_reply() {
  if (reader_ == nullptr) return IOERROR;
  // One deadline covers the whole reply, not each line, so a server that sends a long reply slowly
  // line by line still runs out of time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(params_.reply_ms_);
  std::string line;
  last_text_.clear();
  size_t lines = 0, bytes = 0;
  const char* why = nullptr;
  int r = 0;
  for (bool first = true;; first = false) {
    unsigned int flags = 0;
    // max_line_ - 2 leaves the line room for its CRLF.
    r = reader_->read_line(&line, params_.max_line_ - 2, params_.reply_ms_, &flags, &deadline);
    int code = 0;
    bool more = false;
    size_t text_pos = 0;
    if (r != SMTPLineReader::LINE) {
      why = r == SMTPLineReader::TOO_LONG ? "line too long"
            : r == IOEOF                  ? "connection closed"
            : r == IOTIMEOUT              ? "no whole reply in time"
                                          : IO::ioerr2str(r);
      break;
    }
    // Later lines must carry the first line's code (last_code_ is set from it): "250-a" followed
    // by "251 b" is not a reply.
    if (!SMTPReply::parse_line(line, &code, &more, &text_pos) || (!first && code != last_code_)) {
      why = "not a reply line";
      break;
    }
    // A server that never ends its reply would fill the memory.
    if (++lines > params_.max_reply_lines_ || (bytes += line.size() + 2) > params_.max_reply_bytes_) {
      why = "reply over its limit of lines or bytes";
      break;
    }
    // Only the text after the code is kept, lines joined by '\n'; ehlo() splits the text there.
    if (!first) last_text_ += '\n';
    last_text_.append(line, text_pos, std::string::npos);
    last_code_ = code;
    if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "< %s", line.c_str());
    // A line without the continuation mark ends the reply.
    if (!more) return code;
  }
  if (log_enabled(LOG_WARN)) {
    logf(LOG_WARN, "no reply from the server: %s (%zu lines, %zu bytes read)", why, lines, bytes);
  }
  io_why_ = std::string("no reply from the server: ") + why;
  last_text_.clear();
  drop();
  // Negative I/O codes pass through; TOO_LONG and the parse or limit failures become IOERROR.
  return r < 0 && r != SMTPLineReader::TOO_LONG ? r : IOERROR;
}

// Only PENDING recipients change, so outcomes already recorded, such as refused recipients or
// invalid addresses, are kept. A negative code is stored as 0.
void SMTPClient::give_up(int result, int code, const std::string& text, bool end_session) {
  for (Recipient& r : rcpts_) {
    if (r.result_ != PENDING) continue;
    r.result_ = result;
    r.code_ = code > 0 ? code : 0;
    r.text_ = text;
  }
  if (code > 0) {
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "unexpected reply %d %s", code, last_text_.c_str());
    // The sender hears only of real replies, not of I/O errors.
    sender_->smtp_error(code);
  }
  if (end_session) quit();
}

int SMTPClient::result_of(int code) {
  // Permanent replies make PERMFAIL; every other code, I/O errors among them, makes TEMPFAIL.
  return SMTPReply::is_permanent(code) ? PERMFAIL : TEMPFAIL;
}

std::string SMTPClient::reason(int code) const {
  // For a reply the server's text, else the stored I/O reason or the generic text of the code.
  if (code > 0) return last_text_;
  return io_why_.empty() ? std::string(IO::ioerr2str(code)) : io_why_;
}

void SMTPClient::quit() {
  if (conn_ == nullptr) return;
  int ret = 0;
  // The mail's reply is saved because QUIT's reply would overwrite it.
  int code = last_code_;
  std::string text = last_text_;
  // QUIT's reply is read but not used; a failed write has already dropped the connection.
  if (put(std::string("QUIT") + SMTPWire::CRLF, &ret)) get_reply();
  // The outcome the caller asks about is that of the mail, not of QUIT.
  last_code_ = code;
  last_text_ = text;
  // TLS is shut down, bounded by reply_ms_, before the descriptor is closed.
  if (tls_ != nullptr) tls_->shutdown(params_.reply_ms_);
  drop();
}

}  // namespace nubix
