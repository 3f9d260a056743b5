// The one address grammar of the SMTP engine, used by the server to judge
// MAIL and RCPT arguments and by the client before it sends them, so that
// whatever the server takes the client can pass on.
//
// A mailbox is RFC 5321's Mailbox: a local part (a dot-atom, or a quoted
// string whose characters are printable ASCII, with backslash pairs), an
// at sign, and a domain (labels of letters, digits and inner hyphens joined
// by dots) or an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]", or
// a tagged literal "[tag:text]"). The local part holds at most 64 octets,
// the domain at most 255. No control character (NUL, CR, LF, ESC, DEL, ...)
// and no octet above 127 is part of any form.
//
// Static operations only; any thread may call them.
#ifndef NUBIX_SMTP_SMTPADDRESS_H
#define NUBIX_SMTP_SMTPADDRESS_H

#include <cstddef>
#include <string>

namespace nubix {

class SMTPAddress {
 public:
  static const size_t MAX_LOCAL_PART = 64;
  static const size_t MAX_DOMAIN = 255;

  // True for a mailbox in the grammar above.
  static bool valid_mailbox(const std::string& s);

  // A reverse-path as the engine passes it around: a mailbox, or the null
  // path (empty, or "<>" as the handler sees it).
  static bool valid_reverse_path(const std::string& s);

  // A forward-path: a mailbox, or "postmaster" in any case, which every
  // server must take without a domain.
  static bool valid_forward_path(const std::string& s);

  // A domain name in the grammar above (for a greeting), or an address
  // literal.
  static bool valid_domain(const std::string& s);
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPADDRESS_H
