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
  // followed by "<address>"): true with *address set to the leftmost-
  // longest match of ADDRESS_PATTERN, as a POSIX matcher would give it;
  // false, *address untouched, when str holds none. Text after a NUL byte
  // is not looked at. Time linear in the length of str, whatever it holds.
  static bool extract_address(const std::string& str, std::string* address);
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPUTILS_H
