#include "nubix/util/Regex.h"

#include "nubix/debug/Assert.h"

namespace nubix {

Regex::Regex(const char* pattern, int cflags)
    : pattern_(pattern), compiled_(false), compile_err_(0), num_matches_(0) {
  ASSERT(pattern != nullptr);
  compile_err_ = regcomp(&re_, pattern, cflags);
  compiled_ = compile_err_ == 0;
}

Regex::~Regex() {
  if (compiled_) regfree(&re_);
}

int Regex::match(const char* text, int eflags) {
  ASSERT(text != nullptr);
  num_matches_ = 0;
  if (!compiled_) return compile_err_;
  int err = regexec(&re_, text, MAX_MATCHES, matches_, eflags);
  if (err != 0) return err;
  // Slot 0 always takes part; the count ends after the last group that did.
  unsigned int n = 1;
  for (unsigned int i = 1; i < MAX_MATCHES && i <= re_.re_nsub; ++i) {
    if (matches_[i].rm_so != -1) n = i + 1;
  }
  num_matches_ = n;
  return 0;
}

std::string Regex::regerror_str(int err) const {
  char buf[256];
  // regerror() only reads the pattern to name it in some texts; a pattern
  // that failed to compile must not be passed.
  regerror(err, compiled_ ? &re_ : nullptr, buf, sizeof(buf));
  return buf;
}

const regmatch_t& Regex::get_match(unsigned int i) const {
  ASSERTF(i < num_matches_, "match slot %u of %u", i, num_matches_);
  return matches_[i];
}

std::string Regex::match_str(const char* text, unsigned int i) const {
  const regmatch_t& m = get_match(i);
  if (m.rm_so < 0) return std::string();
  return std::string(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

}  // namespace nubix
