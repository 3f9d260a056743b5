#include "nubix/smtp/SMTPUtils.h"

#include <string.h>

#include "nubix/debug/Log.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/nubix/smtp/utils";

// The two character classes of ADDRESS_PATTERN.
bool is_local_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}

bool is_label_char(char c) { return c != '.' && c != '+' && is_local_char(c); }

// The end of the longest domain of the pattern starting at text + pos
// ([A-Za-z0-9_-]+ then at least one "." and another such label), or 0 when
// none starts there. Labels are taken whole: a shorter first label would
// leave a label character, not a dot, after it.
size_t domain_end(const char* text, size_t len, size_t pos) {
  size_t labels = 0, end = 0;
  while (pos < len && is_label_char(text[pos])) {
    while (pos < len && is_label_char(text[pos])) ++pos;
    ++labels;
    end = pos;
    if (pos + 1 < len && text[pos] == '.' && is_label_char(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return labels >= 2 ? end : 0;
}

}  // namespace

const char* const SMTPUtils::ADDRESS_PATTERN =
    "([A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+)";

bool SMTPUtils::extract_address(const std::string& str, std::string* address) {
  // The leftmost-longest match of ADDRESS_PATTERN, found in one pass
  // instead of by a POSIX matcher, which is quadratic (or worse) in runs of
  // characters that could start a match. A match holds exactly one at
  // sign, with local characters before it back to the previous at sign or
  // the first character outside the class; so the leftmost match starts
  // there, for the first at sign that has a non-empty local part and a
  // domain after it, and the longest one takes that whole domain.
  const char* text = str.c_str();
  const size_t len = strlen(text);  // text after a NUL byte is not looked at
  size_t start = 0;                 // where a local part ending here began
  for (size_t pos = 0; pos < len; ++pos) {
    char c = text[pos];
    if (is_local_char(c)) continue;
    if (c == '@' && pos > start) {
      size_t end = domain_end(text, len, pos + 1);
      if (end != 0) {
        address->assign(text + start, end - start);
        if (log_enabled(LOG_DEBUG, LOGPATH)) {
          logf(LOGPATH, LOG_DEBUG, "extract_address %s -> %s", str.c_str(), address->c_str());
        }
        return true;
      }
    }
    start = pos + 1;
  }
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "extract_address %s failed: %s", str.c_str(), "No match");
  }
  return false;
}

}  // namespace nubix
