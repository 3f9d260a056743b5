/*
 * Converts value text into the typed targets of the Opt subclasses: each set() either stores the
 * value and marks the option given, or returns -1 with target and given-flag untouched, and get()
 * writes the current value back as text.
 */
#include "nubix/util/Opt.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace nubix {

namespace {

// Case-insensitive match of exactly len characters: "YES" matches "yes", "yess" does not, since
// the lengths must agree first.
bool word_is(const char* val, size_t len, const char* word) {
  size_t wlen = 0;
  while (word[wlen] != '\0') ++wlen;
  return len == wlen && strncasecmp(val, word, len) == 0;
}

}  // namespace

int BoolOpt::set(const char* val, size_t len) {
  bool v;
  // "--verbose" and "--verbose=" both turn the flag on.
  if (val == nullptr || len == 0) {
    v = true;
  } else if (word_is(val, len, "1") || word_is(val, len, "true") || word_is(val, len, "yes") ||
             word_is(val, len, "on")) {
    v = true;
  } else if (word_is(val, len, "0") || word_is(val, len, "false") || word_is(val, len, "no") ||
             word_is(val, len, "off")) {
    v = false;
  } else {
    return -1;
  }
  *valp_ = v;
  mark_given();
  return 0;
}

bool BoolOpt::get(std::string* out) const {
  *out = *valp_ ? "true" : "false";
  return true;
}

int StringOpt::set(const char* val, size_t len) {
  // Null means no value was given; an empty non-null value is stored as an empty string.
  if (val == nullptr) return -1;
  valp_->assign(val, len);
  mark_given();
  return 0;
}

bool StringOpt::get(std::string* out) const {
  *out = *valp_;
  return true;
}

int IntOpt::parse_int(const char* val, size_t len, int* out) {
  if (val == nullptr || len == 0) return -1;
  size_t i = 0;
  bool neg = false;
  if (val[0] == '+' || val[0] == '-') {
    neg = val[0] == '-';
    i = 1;
  }
  // A sign alone is refused.
  if (i == len) return -1;
  // Accumulate as a negative number so that INT_MIN fits.
  long long acc = 0;
  for (; i < len; ++i) {
    if (val[i] < '0' || val[i] > '9') return -1;
    // Digits subtract, so "-2147483648" reaches exactly INT_MIN and passes, while "2147483648"
    // fails the INT_MAX test below; the INT_MIN test stops acc from growing further.
    acc = acc * 10 - (val[i] - '0');
    if (acc < static_cast<long long>(INT_MIN)) return -1;
  }
  if (!neg) {
    if (-acc > static_cast<long long>(INT_MAX)) return -1;
    acc = -acc;
  }
  *out = static_cast<int>(acc);
  return 0;
}

int IntOpt::set(const char* val, size_t len) {
  int v;
  if (parse_int(val, len, &v) != 0 || v < min_ || v > max_) return -1;
  *valp_ = v;
  mark_given();
  return 0;
}

std::string IntOpt::accepted() const {
  // The full int range adds nothing to a refusal message.
  if (min_ == INT_MIN && max_ == INT_MAX) return std::string();
  return std::to_string(min_) + " to " + std::to_string(max_);
}

bool IntOpt::get(std::string* out) const {
  *out = std::to_string(*valp_);
  return true;
}

const char StringListOpt::SEPARATORS[] = ", \t\r\n";

int StringListOpt::set(const char* val, size_t len) {
  if (val == nullptr) return -1;
  // strchr() finds the terminator too: a NUL separates like a blank.
  auto sep = [](char c) { return strchr(SEPARATORS, c) != nullptr; };
  size_t i = 0;
  while (i < len) {
    if (sep(val[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < len && !sep(val[i])) ++i;
    // Runs of separators make no empty words: "a,, b" adds "a" and "b" after whatever the list
    // already holds.
    valp_->emplace_back(val + start, i - start);
  }
  mark_given();
  return 0;
}

bool StringListOpt::get(std::string* out) const {
  out->clear();
  for (const std::string& w : *valp_) {
    if (!out->empty()) *out += ", ";
    *out += w;
  }
  return true;
}

}  // namespace nubix
