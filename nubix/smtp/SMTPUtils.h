// Helpers for mail addresses in SMTP arguments and header values. Static
// operations only; any thread may call them.
#ifndef NUBIX_SMTP_SMTPUTILS_H
#define NUBIX_SMTP_SMTPUTILS_H

#include <string>

namespace nubix {

class SMTPUtils {
 public:
  // The pattern of a bare address: a local part of letters, digits and
  // "_.+-", an at sign, and a domain of at least two labels of letters,
  // digits, "_" and "-" joined by dots.
  static const char* const ADDRESS_PATTERN;

  // Pulls the first bare address out of str (such as a display name
  // followed by "<address>"): true with *address set; false, *address
  // untouched, when str holds none (text after a NUL byte is not looked
  // at, and neither is a run of address characters longer than 320, the
  // longest address there can be). The pattern is compiled per call.
  static bool extract_address(const std::string& str, std::string* address);
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPUTILS_H
