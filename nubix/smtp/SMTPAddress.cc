#include "nubix/smtp/SMTPAddress.h"

#include <arpa/inet.h>
#include <strings.h>

namespace nubix {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_let_dig(char c) { return is_alpha(c) || is_digit(c); }

// atext of RFC 5322: letters, digits and the specials below.
bool is_atext(char c) {
  if (is_let_dig(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool is_printable(char c) { return c >= 32 && c <= 126; }

// Dot-string: atoms of atext joined by single dots.
bool valid_dot_string(const std::string& s, size_t begin, size_t end) {
  if (begin == end) return false;
  bool after_dot = true;
  for (size_t i = begin; i < end; ++i) {
    char c = s[i];
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
    } else if (is_atext(c)) {
      after_dot = false;
    } else {
      return false;
    }
  }
  return !after_dot;
}

// Quoted-string: DQUOTE, printable characters other than DQUOTE and
// backslash, or a backslash and any printable character, DQUOTE.
bool valid_quoted_string(const std::string& s, size_t begin, size_t end) {
  if (end - begin < 2 || s[begin] != '"' || s[end - 1] != '"') return false;
  for (size_t i = begin + 1; i < end - 1; ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i >= end - 1 || !is_printable(s[i])) return false;
    } else if (c == '"' || !is_printable(c)) {
      return false;
    }
  }
  return true;
}

// sub-domain: a letter or digit, then letters, digits and hyphens, ending
// in a letter or digit.
bool valid_domain_name(const std::string& s, size_t begin, size_t end) {
  if (begin == end) return false;
  size_t label = begin;
  for (size_t i = begin; i <= end; ++i) {
    if (i == end || s[i] == '.') {
      if (i == label || s[label] == '-' || s[i - 1] == '-') return false;
      label = i + 1;
    } else if (!is_let_dig(s[i]) && s[i] != '-') {
      return false;
    }
  }
  return true;
}

bool valid_address_literal(const std::string& s, size_t begin, size_t end) {
  if (end - begin < 3 || s[begin] != '[' || s[end - 1] != ']') return false;
  const std::string inner = s.substr(begin + 1, end - begin - 2);
  // inet_pton reads up to a NUL: every octet is checked first.
  for (char c : inner) {
    if (c < 33 || c > 126) return false;
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, inner.c_str(), buf) == 1) return true;
  size_t colon = inner.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == inner.size()) return false;
  if (strncasecmp(inner.c_str(), "IPv6:", 5) == 0) {
    return inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
  }
  // General-address-literal: a standardized tag, ":", then printable
  // characters other than "[", "\" and "]".
  for (size_t i = 0; i < colon; ++i) {
    if (!is_let_dig(inner[i]) && inner[i] != '-') return false;
  }
  if (inner[colon - 1] == '-') return false;
  for (size_t i = colon + 1; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '[' || c == '\\' || c == ']') return false;
  }
  return true;
}

bool valid_domain_part(const std::string& s, size_t begin, size_t end) {
  if (end - begin > SMTPAddress::MAX_DOMAIN) return false;
  if (begin < end && s[begin] == '[') return valid_address_literal(s, begin, end);
  return valid_domain_name(s, begin, end);
}

}  // namespace

bool SMTPAddress::valid_mailbox(const std::string& s) {
  // The at sign that ends the local part: the last one, since a domain
  // holds none and a quoted local part may.
  size_t at = s.rfind('@');
  if (at == std::string::npos || at == 0 || at > MAX_LOCAL_PART) return false;
  bool local_ok = s[0] == '"' ? valid_quoted_string(s, 0, at) : valid_dot_string(s, 0, at);
  return local_ok && valid_domain_part(s, at + 1, s.size());
}

bool SMTPAddress::valid_reverse_path(const std::string& s) {
  return s.empty() || s == "<>" || valid_mailbox(s);
}

bool SMTPAddress::valid_forward_path(const std::string& s) {
  static const char POSTMASTER[] = "postmaster";
  return (s.size() == sizeof(POSTMASTER) - 1 && strcasecmp(s.c_str(), POSTMASTER) == 0) ||
         valid_mailbox(s);
}

bool SMTPAddress::valid_domain(const std::string& s) {
  return valid_domain_part(s, 0, s.size());
}

}  // namespace nubix
