// Sets typed variables from words of the form name=value or a bare name:
// an option string ("level=3 path=/tmp"), an argument vector or a list of
// strings. Each word goes to the first option (in order of adding) whose
// long name begins with the word's name, so abbreviations work ("lev=3"
// sets "level"); with set_unique_prefixes(true) an abbreviation that
// begins several long names is refused instead. In an option string, a
// list option (StringListOpt) takes the words after it that hold no "=".
//
// The parser owns the options added to it. Not thread-safe.
#ifndef NUBIX_UTIL_OPTPARSER_H
#define NUBIX_UTIL_OPTPARSER_H

#include <cstddef>
#include <string>
#include <vector>

#include "nubix/util/Opt.h"

namespace nubix {

class OptParser {
 public:
  typedef std::vector<Opt*> OptList;

  OptParser() {}
  virtual ~OptParser();

  OptParser(const OptParser&) = delete;
  OptParser& operator=(const OptParser&) = delete;

  // Takes ownership of opt, which must have a long name.
  void addopt(Opt* opt);

  // With on, a name that begins the long names of several options and is
  // none of them whole ("d" for "dir" and "domain") is refused as
  // ambiguous, and a whole long name selects its option even when an
  // option added earlier begins with it ("journal" before "journal_max").
  // Off (the default), the first option in order of adding wins.
  void set_unique_prefixes(bool on) { unique_prefixes_ = on; }

  // Tries to consume the word of len characters at opt_str. The name ends
  // at the first of "= \t\r\n"; a value follows only an "=" right after the
  // name. Returns true when an option took the word. *invalid_value (when
  // given) tells a refused word (empty value after "=", missing required
  // value, a value that set() refused, an ambiguous name) from a name that
  // no option has. Reads at most opt_str[len].
  bool parse_opt(const char* opt_str, size_t len, bool* invalid_value = nullptr);

  // Parses the words of args, separated by " \t\r\n"; the value of a
  // list option runs on over the words after it that hold no "=" (a bare
  // flag name there is a list word too). On failure
  // *invalidp (when given) points at the failing word within args.
  // Separators in front of the first word end the parse: true, nothing set.
  bool parse(const char* args, const char** invalidp = nullptr);

  // Each argument is one word (a value may contain spaces). On failure
  // *invalidp is the failing argument.
  bool parse(int argc, const char* const argv[], const char** invalidp);

  // Consumes the arguments that are options and moves the others, in their
  // order, to the front of argv. Returns the number consumed (the new
  // argument count is argc minus that), or -1 at the first refused word,
  // which *invalidp (when given) then points at.
  int parse_and_shift(int argc, const char* argv[], const char** invalidp = nullptr);

  // As the argument-vector form, over the strings in order.
  bool parse(const std::vector<std::string>& args, const char** invalidp);

  // Reads a settings file: on each line, words as parse(args) takes them,
  // "#" starting a comment wherever it stands. There is no quoting: a
  // value holds no blank and no "#"; a list runs to the comment, the
  // line's end or the next name=value. Lines may be of any length.
  // Returns 0, or -1 at the first failure with *error (when given) saying
  // why: "cannot read <path>: <reason>" (a directory too), "<path>:<line>:
  // NUL byte in the line", or "<path>:<line>: bad setting '<word>':
  // <reason>" for a word that no option takes or whose value is refused,
  // the reason one of "no such setting", "no name", "ambiguous (<name>,
  // <name>...)", "needs a value", "empty value", "bad value" or "bad
  // value (<accepted>)".
  int parse_file(const char* path, std::string* error);

 protected:
  OptList allopts_;

 private:
  typedef enum { MATCH_NONE, MATCH_ONE, MATCH_AMBIGUOUS } match_t;

  // The option that the name of len characters selects, or null (*how
  // says whether none or several matched).
  Opt* find(const char* name, size_t len, match_t* how) const;
  // Length of the name at word: the run up to the first of "= \t\r\n".
  static size_t name_len(const char* word);
  // Length of the word at p in an option string (see parse()).
  size_t word_len(const char* p) const;
  // Why parse_opt() refused the word of len characters at word.
  std::string why_refused(const char* word, size_t len) const;

  bool unique_prefixes_ = false;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_OPTPARSER_H
