/*
 * Builds the text of a delivery status report from the public fields of a DeliveryReport. text()
 * writes the report's header, then three MIME parts separated by a boundary made from the message
 * id: a notice for people, the status fields of each recipient, and the original's header taken by
 * header_of(). Every value from outside goes through clean(), which cuts it to a length and turns
 * control bytes into spaces, and status_of() supplies a Status for a recipient that has none. The
 * helpers are static and text() is const, so nothing is kept between calls.
 */
#include "nubix/smtp/DeliveryReport.h"

#include <cctype>
#include <cstdio>

namespace nubix {

namespace {

// The time is taken in UTC by gmtime_r, which is why the zone is written as a fixed "+0000"; 64
// bytes hold this fixed-width form.
std::string rfc5322_date(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// "d.ddd.ddd" with a first digit of 2, 4 or 5 (RFC 3463).
bool is_status(const std::string& s) {
  // Trace of "5.1.1": the size is 5, the first byte is '5' and the second '.'; part 0 reads "1" (i
  // goes 2 to 3), sees '.', and i becomes 4; part 1 reads "1" and i becomes 5.
  if (s.size() < 5 || (s[0] != '2' && s[0] != '4' && s[0] != '5') || s[1] != '.') return false;
  // Each of the two later parts takes 1 to 3 digits: "5.1234.1" fails because part 0 stops after
  // "123" at '4' instead of a dot.
  size_t i = 2, digits = 0;
  for (int part = 0; part < 2; ++part) {
    digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])) && digits < 3) {
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    if (part == 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // The whole string must be used up, so "5.1.1x" or a fourth part is refused.
  return i == s.size();
}

}  // namespace

DeliveryReport::DeliveryReport() {}

std::string DeliveryReport::status_of(int code, const std::string& reply) {
  // The first word is the text up to the first space, tab, CR or LF, or the whole reply when there
  // is none (substr takes npos as "to the end").
  size_t end = reply.find_first_of(" \t\r\n");
  std::string first = reply.substr(0, end);
  // The word counts only when its class digit matches the code's hundreds, or when the code is
  // between -99 and 99 (no reply). Example: 550 with "5.1.1 User unknown" gives "5.1.1"; 450 with
  // the same text gives "4.0.0".
  if (is_status(first) && (code / 100 == 0 || first[0] - '0' == code / 100)) return first;
  int cls = code / 100;
  // Every class but 4 falls to 5: code 0 without a status word gives "5.0.0", and so does 250.
  return std::string(1, cls == 4 ? '4' : '5') + ".0.0";
}

std::string DeliveryReport::clean(const std::string& s, size_t max) {
  // Cut first, then replace, so the result is never longer than max. Tabs become spaces too; bytes
  // at or above 0x80 pass unchanged.
  std::string out = s.substr(0, max);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

std::string DeliveryReport::header_of(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // LF ends a line; a CR just before it is dropped below, so both CRLF and bare LF texts work.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first empty line ends the header; nothing of the body goes into the report.
    if (line.empty()) break;
    // A bare CR inside a line would end it for some readers.
    for (char& c : line) {
      if (c == '\r' || c == '\0') c = ' ';
    }
    // No line of the original may look like a boundary of the report.
    if (line.compare(0, 2, "--") != 0) out += line + "\r\n";
    // A last line without LF ends the walk after it, so a text with no empty line is taken whole.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string DeliveryReport::text() const {
  // The boundary comes from the message id: "abc@host" gives "=_abc@host_report"; the id is cut at
  // 60 bytes to keep the boundary line short.
  const std::string boundary = "=_" + clean(message_id_, 60) + "_report";
  const std::string mta = clean(reporting_mta_, 200);
  bool any_failed = false;
  // The subject and the wording turn on whether at least one recipient failed; with no recipients
  // at all the delayed wording is used.
  for (const Recipient& r : rcpts_) any_failed = any_failed || !r.delayed_;

  std::string t;
  t += "From: Mail Delivery System <" + clean(postmaster_, 200) + ">\r\n";
  t += "To: <" + clean(to_, 300) + ">\r\n";
  t += std::string("Subject: ") +
       (any_failed ? "Undelivered Mail Returned to Sender" : "Delayed Mail (still being retried)") +
       "\r\n";
  t += "Date: " + rfc5322_date(date_) + "\r\n";
  t += "Message-ID: <" + clean(message_id_, 200) + ">\r\n";
  t += "Auto-Submitted: auto-replied\r\n";
  t += "MIME-Version: 1.0\r\n";
  t += "Content-Type: multipart/report; report-type=delivery-status;\r\n";
  // The boundary parameter goes on a continuation line, which starts with a tab so that it stays
  // part of the Content-Type field.
  t += "\tboundary=\"" + boundary + "\"\r\n";
  t += "\r\n";
  t += "This is a MIME-encapsulated message.\r\n";
  t += "\r\n";

  t += "--" + boundary + "\r\n";
  t += "Content-Description: Notification\r\n";
  t += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  t += "This is the mail system at host " + mta + ".\r\n\r\n";
  if (any_failed) {
    t += "Your message could not be delivered to one or more recipients.\r\n";
    t += "It is attached below (its header only).\r\n\r\n";
  } else {
    t += "Your message has not been delivered yet to the recipients below.\r\n";
    t += "The mail system will go on trying.\r\n\r\n";
  }
  for (const Recipient& r : rcpts_) {
    t += "<" + clean(r.address_, 300) + ">: ";
    // A code of 0 means there was no reply, so only the reason text is shown.
    if (r.code_ != 0) t += std::to_string(r.code_) + " ";
    t += clean(r.reply_, 500) + "\r\n";
  }
  t += "\r\n";

  t += "--" + boundary + "\r\n";
  t += "Content-Description: Delivery report\r\n";
  t += "Content-Type: message/delivery-status\r\n\r\n";
  t += "Reporting-MTA: dns; " + mta + "\r\n";
  if (!original_id_.empty()) t += "X-Nubixd-Queue-ID: " + clean(original_id_, 60) + "\r\n";
  t += "Arrival-Date: " + rfc5322_date(arrival_) + "\r\n";
  for (const Recipient& r : rcpts_) {
    t += "\r\n";
    t += "Final-Recipient: rfc822; " + clean(r.address_, 300) + "\r\n";
    t += std::string("Action: ") + (r.delayed_ ? "delayed" : "failed") + "\r\n";
    // A status given in status_ wins, cut to 20 bytes; else it is derived from the code and the
    // reply text.
    t += "Status: " + (r.status_.empty() ? status_of(r.code_, r.reply_) : clean(r.status_, 20)) +
         "\r\n";
    // The diagnostic type is smtp only when a reply code decided the outcome; a locally made
    // reason uses the X-Nubixd type.
    if (r.code_ != 0) {
      t += "Diagnostic-Code: smtp; " + std::to_string(r.code_) + " " + clean(r.reply_, 500) +
           "\r\n";
    } else {
      t += "Diagnostic-Code: X-Nubixd; " + clean(r.reply_, 500) + "\r\n";
    }
  }
  t += "\r\n";

  t += "--" + boundary + "\r\n";
  t += "Content-Description: Undelivered Message Headers\r\n";
  t += "Content-Type: text/rfc822-headers\r\n\r\n";
  // header_of() ends each line in CRLF; the CRLF below separates the header from the final
  // boundary line.
  t += header_of(original_);
  t += "\r\n";
  // The boundary followed by "--" closes the multipart body.
  t += "--" + boundary + "--\r\n";
  return t;
}

}  // namespace nubix
