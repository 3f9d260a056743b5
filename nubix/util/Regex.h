// A compiled POSIX regular expression (regcomp / regexec of the C library):
// compiled once at construction, matched any number of times, with the
// sub-match offsets of the last successful match kept in the object.
//
// The object owns the compiled pattern and frees it when destroyed. A
// pattern that does not compile is not fatal: valid() is false, error()
// holds the POSIX code and every match() returns it. One thread uses an
// object at a time (match() stores its results in the object).
#ifndef NUBIX_UTIL_REGEX_H
#define NUBIX_UTIL_REGEX_H

#include <regex.h>
#include <sys/types.h>

#include <string>

namespace nubix {

class Regex {
 public:
  // Sub-match slots kept per match: slot 0 is the whole match, the others
  // the parenthesised groups in order of their opening parentheses.
  static const unsigned int MAX_MATCHES = 16;

  // cflags: POSIX compile flags (REG_EXTENDED, REG_ICASE, REG_NEWLINE,
  // REG_NOSUB).
  Regex(const char* pattern, int cflags);
  ~Regex();

  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool valid() const { return compiled_; }
  // The regcomp() result: 0 when the pattern compiled.
  int error() const { return compile_err_; }
  const std::string& pattern() const { return pattern_; }

  // Matches text (NUL-terminated) with the POSIX execution flags eflags
  // (REG_NOTBOL, REG_NOTEOL). 0 when the pattern matches; otherwise the
  // POSIX code (REG_NOMATCH, or the compile error of an invalid pattern),
  // and num_matches() is 0.
  int match(const char* text, int eflags);

  // The POSIX text of err, for this pattern.
  std::string regerror_str(int err) const;

  // Slots filled by the last successful match (slot 0 and every group
  // that took part in it, up to the last one that did).
  unsigned int num_matches() const { return num_matches_; }

  // Offsets of slot i of the last match: start, and end exclusive, in
  // bytes from the start of the text; both -1 for a group that did not take
  // part. Requires i < num_matches().
  const regmatch_t& get_match(unsigned int i) const;

  // The text of slot i cut from the text last matched (which the caller
  // must still hold); empty for a group that did not take part.
  std::string match_str(const char* text, unsigned int i) const;

 private:
  std::string pattern_;
  regex_t re_;
  bool compiled_;
  int compile_err_;
  unsigned int num_matches_;
  regmatch_t matches_[MAX_MATCHES];
};

}  // namespace nubix

#endif  // NUBIX_UTIL_REGEX_H
