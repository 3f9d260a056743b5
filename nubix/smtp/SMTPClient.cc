#include "nubix/smtp/SMTPClient.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "nubix/debug/Assert.h"
#include "nubix/io/IO.h"
#include "nubix/io/IPClient.h"
#include "nubix/io/NetUtils.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPLineReader.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/nubix/smtp/client";

// Text that can go into a command line as it is.
bool sendable(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

bool sendable_address(const std::string& s) {
  return sendable(s) && s.find_first_of("<> ") == std::string::npos;
}

bool has_8bit(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

SMTPClient::SMTPClient(const SMTPClientParams& params)
    : Logger("SMTPClient", "%s", LOGPATH),
      params_(params),
      last_code_(0),
      pipelining_(false),
      eightbit_(false),
      size_ext_(false),
      size_limit_(0) {
  ASSERT(params.max_line_ > 2);
}

SMTPClient::~SMTPClient() {}

void SMTPClient::stuff(const std::string& text, std::string* out) {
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
  if (!line_start) out->append("\r\n");
}

int SMTPClient::send(SMTPSender* sender, in_addr_t addr, u_int16_t port) {
  ASSERT(sender != nullptr);
  last_code_ = 0;
  last_text_.clear();
  refused_.clear();
  pipelining_ = eightbit_ = false;
  size_ext_ = false;
  size_limit_ = 0;

  std::string domain, from, received;
  std::vector<std::string> rcpts;
  const std::string* data = nullptr;
  sender->get_HELO_domain(&domain);
  sender->get_MAIL_from(&from);
  sender->get_RCPT_list(&rcpts);
  sender->get_RECEIVED(&received);
  sender->get_DATA(&data);
  ASSERTF(data != nullptr, "SMTPSender::get_DATA gave no text");

  // Outside text must not be able to add commands to the conversation.
  if (from == "<>") from.clear();
  bool ok = !domain.empty() && sendable_address(domain) && sendable_address(from) &&
            !rcpts.empty();
  for (const std::string& r : rcpts) ok = ok && !r.empty() && sendable_address(r);
  if (!ok) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "mail not sent: empty or unsendable greeting domain, sender or recipient");
    }
    return PERMFAIL;
  }

  if (connect(addr, port) != 0) return TEMPFAIL;
  int ret = 0;
  int code = get_reply();
  if (code != SMTPReply::READY) {
    return give_up(code, sender);
  }

  if (!put("EHLO " + domain + SMTPWire::CRLF, &ret)) return fail(ret);
  code = get_reply();
  if (code == SMTPReply::OK) {
    size_t pos = last_text_.find('\n');
    while (pos != std::string::npos) {
      size_t next = last_text_.find('\n', pos + 1);
      size_t len = next == std::string::npos ? std::string::npos : next - pos - 1;
      std::string kw = last_text_.substr(pos + 1, len);
      for (char& c : kw) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      if (kw == "PIPELINING") pipelining_ = true;
      if (kw == "8BITMIME") eightbit_ = true;
      if (kw.compare(0, 4, "SIZE") == 0 && (kw.size() == 4 || kw[4] == ' ')) {
        size_ext_ = true;
        size_limit_ = kw.size() > 5 ? strtoull(kw.c_str() + 5, nullptr, 10) : 0;
      }
      pos = next;
    }
  } else if (SMTPReply::is_permanent(code)) {
    // A server without the extensions.
    if (!put("HELO " + domain + SMTPWire::CRLF, &ret)) return fail(ret);
    code = get_reply();
  }
  if (code != SMTPReply::OK) {
    return give_up(code, sender);
  }

  std::string body;
  if (!received.empty()) stuff(received, &body);
  stuff(*data, &body);

  std::string mail = "MAIL FROM:<" + from + ">";
  if (size_ext_) {
    // The server refuses a message over its limit at once.
    mail += " SIZE=" + std::to_string(body.size());
  }
  if (eightbit_ && has_8bit(body)) mail += " BODY=8BITMIME";
  mail += SMTPWire::CRLF;

  // MAIL and every RCPT go out in one write when the server pipelines;
  // DATA waits for their replies, so that a refused recipient can still
  // end the attempt before any text is sent.
  std::string batch = mail;
  if (pipelining_) {
    for (const std::string& r : rcpts) batch += "RCPT TO:<" + r + ">" + SMTPWire::CRLF;
  }
  if (!put(batch, &ret)) return fail(ret);
  code = get_reply();
  if (!SMTPReply::is_positive(code)) {
    return give_up(code, sender);
  }
  size_t accepted = 0;
  int abandon = 0;
  for (const std::string& r : rcpts) {
    if (!pipelining_ && !put("RCPT TO:<" + r + ">" + SMTPWire::CRLF, &ret)) return fail(ret);
    code = get_reply();
    if (code < 0) return fail(code);
    if (SMTPReply::is_positive(code)) {
      ++accepted;
      continue;
    }
    refused_.push_back(std::make_pair(r, code));
    if (unexpected(code, sender) < 0 && abandon == 0) abandon = code;
    // Without pipelining there is no point asking for the others.
    if (abandon != 0 && !pipelining_) break;
  }
  if (abandon != 0 || accepted == 0) {
    quit();
    return fail(abandon != 0 ? abandon : refused_.back().second);
  }

  if (!put(std::string("DATA") + SMTPWire::CRLF, &ret)) return fail(ret);
  code = get_reply();
  if (code != SMTPReply::START_INPUT) {
    return give_up(code, sender);
  }
  body += SMTPWire::END_OF_DATA;
  body += SMTPWire::CRLF;
  if (!put(body, &ret)) return fail(ret);
  code = get_reply();
  if (!SMTPReply::is_positive(code)) {
    return give_up(code, sender);
  }
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "sent %zu bytes to %zu of %zu recipients via %s:%u", body.size(), accepted,
         rcpts.size(), Intoa(addr).buf(), port);
  }
  quit();
  return SENT;
}

int SMTPClient::connect(in_addr_t addr, u_int16_t port) {
  reader_.reset();
  conn_.reset(new IPClient(SOCK_STREAM, LOGPATH, nullptr));
  conn_->params_.tcp_nodelay_ = true;
  // bind() makes the socket, so that the connect can be timed.
  if (conn_->bind(INADDR_ANY, 0) != 0 || conn_->set_nonblocking(true) != 0) {
    conn_.reset();
    return -1;
  }
  int ret = conn_->connect(addr, port);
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
  if (ret != 0 || conn_->set_nonblocking(false) != 0) {
    int err = errno;
    if (log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "cannot connect to %s:%u: %s", Intoa(addr).buf(), port, strerror(err));
    }
    conn_.reset();
    return -1;
  }
  reader_.reset(new SMTPLineReader(conn_.get()));
  return 0;
}

bool SMTPClient::put(const std::string& text, int* ret) {
  if (conn_ == nullptr) {
    *ret = IOERROR;
    return false;
  }
  if (log_enabled(LOG_DEBUG) && text.size() < 1024) logf(LOG_DEBUG, "> %s", text.c_str());
  int r = conn_->timeout_writeall(text.data(), text.size(), params_.reply_ms_);
  if (r == static_cast<int>(text.size())) return true;
  if (log_enabled(LOG_WARN)) logf(LOG_WARN, "write to the server failed: %s", IO::ioerr2str(r));
  *ret = r < 0 ? r : IOERROR;
  reader_.reset();
  conn_.reset();
  return false;
}

int SMTPClient::get_reply() {
  if (reader_ == nullptr) return IOERROR;
  std::string line;
  last_text_.clear();
  for (bool first = true;; first = false) {
    unsigned int flags = 0;
    int r = reader_->read_line(&line, params_.max_line_ - 2, params_.reply_ms_, &flags);
    int code = 0;
    bool more = false;
    size_t text_pos = 0;
    if (r == SMTPLineReader::LINE && SMTPReply::parse_line(line, &code, &more, &text_pos) &&
        (first || code == last_code_)) {
      if (!first) last_text_ += '\n';
      last_text_.append(line, text_pos, std::string::npos);
      last_code_ = code;
      if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "< %s", line.c_str());
      if (!more) return code;
      continue;
    }
    if (log_enabled(LOG_WARN)) {
      logf(LOG_WARN, "no reply from the server: %s",
           r == SMTPLineReader::LINE ? "not a reply line"
           : r == SMTPLineReader::TOO_LONG ? "line too long"
           : r == IOEOF ? "connection closed" : IO::ioerr2str(r));
    }
    conn_.reset();
    reader_.reset();
    return r < 0 && r != SMTPLineReader::TOO_LONG ? r : IOERROR;
  }
}

int SMTPClient::unexpected(int code, SMTPSender* sender) {
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "unexpected reply %d %s", code, last_text_.c_str());
  return sender->smtp_error(code);
}

int SMTPClient::give_up(int code, SMTPSender* sender) {
  if (code > 0) unexpected(code, sender);
  quit();
  return fail(code);
}

int SMTPClient::fail(int code) const {
  return SMTPReply::is_permanent(code) ? PERMFAIL : TEMPFAIL;
}

void SMTPClient::quit() {
  if (conn_ == nullptr) return;
  int ret = 0;
  int code = last_code_;
  std::string text = last_text_;
  if (put(std::string("QUIT") + SMTPWire::CRLF, &ret)) get_reply();
  // The outcome the caller asks about is that of the mail, not of QUIT.
  last_code_ = code;
  last_text_ = text;
  reader_.reset();
  conn_.reset();
}

}  // namespace nubix
