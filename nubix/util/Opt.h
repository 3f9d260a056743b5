// The option family: one Opt object binds one option name to one variable
// of the caller. Getopt (command lines) and OptParser (name=value words)
// hand each option's value text to set(), which converts it and stores it.
//
// An option keeps its text pointers (long name, value description, help) and
// its target pointers; all of them must outlive the option. The parser that
// an option is added to owns the option. Not thread-safe: options are set on
// the thread that parses.
#ifndef NUBIX_UTIL_OPT_H
#define NUBIX_UTIL_OPT_H

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace nubix {

class Opt {
 public:
  // shortopt is the letter for Getopt, 0 for none; longopt may be null for
  // a letter-only option (such an option cannot be given to an OptParser).
  // setp, when not null, becomes true whenever the option is set.
  Opt(char shortopt, const char* longopt, bool needval, const char* valdesc,
      const char* desc, bool* setp)
      : shortopt_(shortopt), longopt_(longopt), needval_(needval),
        valdesc_(valdesc != nullptr ? valdesc : ""), desc_(desc != nullptr ? desc : ""),
        setp_(setp), takes_words_(false) {}
  virtual ~Opt() {}

  Opt(const Opt&) = delete;
  Opt& operator=(const Opt&) = delete;

  // Stores the value: exactly len characters at val, which need not be
  // NUL-terminated; val is null (and len 0) when the option was given
  // without a value. Returns 0 when the value was accepted, -1 when it was
  // refused, in which case the target and the given-flag are unchanged.
  virtual int set(const char* val, size_t len) = 0;

  // The current value of the bound variable as text, in a form that set()
  // accepts back. False (and *out untouched) for an option that cannot
  // show its value.
  virtual bool get(std::string* out) const {
    (void)out;
    return false;
  }

  // What a refused value should have been, for the message that reports
  // it ("1 to 65535"); empty when there is nothing more to say.
  virtual std::string accepted() const { return std::string(); }

  char shortopt_;
  const char* longopt_;
  bool needval_;        // the option cannot be given without a value
  const char* valdesc_; // "<level>", shown in usage listings
  const char* desc_;    // help text
  bool* setp_;          // given-flag, or null
  // In an option string the value runs on over the words that follow it
  // up to the next word that holds "=" (a list); in an argument vector
  // each argument is one word anyway.
  bool takes_words_;

 protected:
  void mark_given() {
    if (setp_ != nullptr) *setp_ = true;
  }
};

// A flag. Without a value it sets its target to true; a value may be given
// as one of 1/true/yes/on or 0/false/no/off (any case); anything else is
// refused.
class BoolOpt : public Opt {
 public:
  BoolOpt(char shortopt, const char* longopt, bool* valp, const char* desc,
          bool* setp = nullptr)
      : Opt(shortopt, longopt, false, "", desc, setp), valp_(valp) {}
  BoolOpt(const char* longopt, bool* valp, const char* desc, bool* setp = nullptr)
      : Opt(0, longopt, false, "", desc, setp), valp_(valp) {}

  int set(const char* val, size_t len) override;
  bool get(std::string* out) const override;

 protected:
  bool* valp_;
};

// A text value, stored as given (an empty text included).
class StringOpt : public Opt {
 public:
  StringOpt(char shortopt, const char* longopt, std::string* valp, const char* valdesc,
            const char* desc, bool* setp = nullptr)
      : Opt(shortopt, longopt, true, valdesc, desc, setp), valp_(valp) {}
  StringOpt(const char* longopt, std::string* valp, const char* valdesc, const char* desc,
            bool* setp = nullptr)
      : Opt(0, longopt, true, valdesc, desc, setp), valp_(valp) {}

  int set(const char* val, size_t len) override;
  bool get(std::string* out) const override;

 protected:
  std::string* valp_;
};

// A whole decimal number with an optional sign ("42", "-7", "+3"). Empty
// text, other characters (white space included) and numbers that do not fit
// an int are refused, and so are numbers outside [min, max] when a range is
// given (a port: 1 to 65535).
class IntOpt : public Opt {
 public:
  IntOpt(char shortopt, const char* longopt, int* valp, const char* valdesc, const char* desc,
         bool* setp = nullptr)
      : IntOpt(shortopt, longopt, valp, valdesc, desc, INT_MIN, INT_MAX, setp) {}
  IntOpt(const char* longopt, int* valp, const char* valdesc, const char* desc,
         bool* setp = nullptr)
      : IntOpt(0, longopt, valp, valdesc, desc, INT_MIN, INT_MAX, setp) {}
  IntOpt(char shortopt, const char* longopt, int* valp, const char* valdesc, const char* desc,
         int min, int max, bool* setp = nullptr)
      : Opt(shortopt, longopt, true, valdesc, desc, setp), valp_(valp), min_(min), max_(max) {}
  IntOpt(const char* longopt, int* valp, const char* valdesc, const char* desc, int min, int max,
         bool* setp = nullptr)
      : IntOpt(0, longopt, valp, valdesc, desc, min, max, setp) {}

  int set(const char* val, size_t len) override;
  bool get(std::string* out) const override;
  std::string accepted() const override;

  // The conversion behind set(): 0 and *out set, or -1.
  static int parse_int(const char* val, size_t len, int* out);

 protected:
  int* valp_;
  const int min_;
  const int max_;
};

// A list of words: the value is split at commas and blanks (", \t\r\n")
// and each non-empty word is appended to the target, so an option given
// twice adds to its list. In an option string it takes the words that
// follow it up to the next name=value word, so "allow=10.0.0.0/8,
// 192.0.2.1 port=25" gives two words to allow. A value without any word is
// accepted and adds nothing: whether an empty list will do is the
// caller's to decide (the given-flag tells that it was given).
class StringListOpt : public Opt {
 public:
  static const char SEPARATORS[];  // ", \t\r\n"

  StringListOpt(const char* longopt, std::vector<std::string>* valp, const char* valdesc,
                const char* desc, bool* setp = nullptr)
      : Opt(0, longopt, true, valdesc, desc, setp), valp_(valp) {
    takes_words_ = true;
  }

  int set(const char* val, size_t len) override;
  // The words joined by ", ".
  bool get(std::string* out) const override;

 protected:
  std::vector<std::string>* valp_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_OPT_H
