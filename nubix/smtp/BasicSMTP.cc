/*
 * Supplies the message data for SMTP sending and collects one message at a time when receiving.
 * The sender answers its getters from a stored message and HELO domain. The handler fills cur_msg_
 * through the MAIL, RCPT and DATA calls, hands the finished message to message_recvd() when DATA
 * ends, and clears it for the next message.
 */
#include "nubix/smtp/BasicSMTP.h"

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"

namespace nubix {

void BasicSMTPSender::get_HELO_domain(std::string* domain) { *domain = helo_domain_; }

void BasicSMTPSender::get_MAIL_from(std::string* from) { *from = msg_->from_; }

void BasicSMTPSender::get_RCPT_list(std::vector<std::string>* to) {
  // Recipients are inserted before anything already in *to, not in place of it.
  to->insert(to->begin(), msg_->to_.begin(), msg_->to_.end());
}

// The pointer refers into the stored message, so it stays usable only while that message lives.
void BasicSMTPSender::get_DATA(const std::string** data) { *data = &msg_->msg_; }

int BasicSMTPSender::smtp_error(int code) {
  if (log_enabled(LOG_ERR, "/nubix/smtp-sender")) {
    logf("/nubix/smtp-sender", LOG_ERR, "unexpected error %d", code);
  }
  return -1;
}

int BasicSMTPHandler::smtp_HELO(const char* domain) {
  (void)domain;
  return 250;
}

int BasicSMTPHandler::smtp_MAIL(const char* from) {
  // An empty sender is refused with 501; a later MAIL replaces the sender while the recipients
  // already given remain.
  if (from[0] == '\0') return 501;
  cur_msg_.from_ = from;
  return 250;
}

int BasicSMTPHandler::smtp_RCPT(const char* to) {
  if (to[0] == '\0') return 501;
  cur_msg_.to_.push_back(to);
  return 250;
}

int BasicSMTPHandler::smtp_RSET() {
  cur_msg_.clear();
  return 250;
}

int BasicSMTPHandler::smtp_QUIT() { return 221; }

int BasicSMTPHandler::smtp_DATA_begin() {
  ASSERT(cur_msg_.msg_.size() == 0);
  return 0;
}

int BasicSMTPHandler::smtp_DATA_line(const char* line) {
  cur_msg_.msg_.append(line);
  // Each line is stored followed by CRLF, so the lines "a" and "b" give "a\r\nb\r\n".
  cur_msg_.msg_.append("\r\n");
  return 0;
}

unsigned int BasicSMTPHandler::nonblocking_calls() const {
  return CALL_HELO | CALL_MAIL | CALL_RCPT | CALL_RSET | CALL_QUIT | CALL_DATA_BEGIN |
         CALL_DATA_LINE;
}

int BasicSMTPHandler::smtp_DATA_end() {
  if (!cur_msg_.valid()) {
    cur_msg_.clear();
    return 554;
  }
  int ret = message_recvd(cur_msg_);
  cur_msg_.clear();
  // The message is cleared before any reply is chosen. A return of 0 or any 2xx becomes 250, a 4xx
  // or 5xx is passed through, and anything else becomes 451: for example, 202 gives 250, 552 gives
  // 552, and 1 gives 451.
  if (ret == 0 || (ret >= 200 && ret <= 299)) return 250;
  if (ret >= 400 && ret <= 599) return ret;
  return 451;
}

}  // namespace nubix
