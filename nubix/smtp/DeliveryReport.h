// DeliveryReport: the delivery status notification a mail system sends back
// to the sender of a message it could not deliver (RFC 3464): a
// multipart/report of type delivery-status with three parts, a text for
// people, the message/delivery-status fields (one block per message and
// one per recipient), and the header of the original message
// (text/rfc822-headers, RFC 6522).
//
// What comes from the outside (the next hop's reply texts, addresses, the
// original header) is put in with its control characters replaced, so that
// no reply can add a header line or a MIME part of its own. The text lines
// end in CRLF, as the mail drop keeps messages.
//
// A plain value: fill the fields, call text(). Any thread.
#ifndef NUBIX_SMTP_DELIVERYREPORT_H
#define NUBIX_SMTP_DELIVERYREPORT_H

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace nubix {

class DeliveryReport {
 public:
  // One recipient the report is about.
  struct Recipient {
    std::string address_;     // the recipient as given in RCPT TO
    bool delayed_ = false;    // Action: delayed (a warning) instead of failed
    int code_ = 0;            // the reply code that decided it; 0 for none
    std::string reply_;       // that reply's text, or why it was given up
    std::string status_;      // "5.1.1"; empty: taken from the reply or code
  };

  DeliveryReport();

  // The enhanced status code for a recipient: the one that opens the reply
  // text ("5.1.1 User unknown") when there is one, else the reply's class
  // with ".0.0" ("4.0.0"; "5.0.0" when code is not 4xx or 5xx).
  static std::string status_of(int code, const std::string& reply);
  // s with each control character (and DEL) replaced by a space, cut at
  // max bytes.
  static std::string clean(const std::string& s, size_t max = 998);
  // The header of an RFC 5322 text: up to the first empty line (without
  // it), its lines ending in CRLF; the whole text when it has no body.
  // Lines that begin with "--" (no header line does) are left out.
  static std::string header_of(const std::string& text);

  // The whole report, header and body, lines ending in CRLF.
  std::string text() const;

  std::string reporting_mta_;  // this host's name
  std::string postmaster_;     // the report's From address
  std::string to_;             // the original sender (the report's recipient)
  std::string message_id_;     // for the report's Message-ID, without <>
  std::string original_id_;    // the original's id here (X-...-Queue-ID)
  time_t arrival_ = 0;         // when the original arrived
  time_t date_ = 0;            // the report's date
  std::vector<Recipient> rcpts_;
  std::string original_;       // the original text; only its header goes in
};

}  // namespace nubix

#endif  // NUBIX_SMTP_DELIVERYREPORT_H
