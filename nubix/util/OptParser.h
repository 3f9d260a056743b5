// Sets typed variables from words of the form name=value or a bare name:
// an option string ("level=3 path=/tmp"), an argument vector or a list of
// strings. Each word goes to the first option (in order of adding) whose
// long name begins with the word's name, so unambiguous abbreviations work
// ("lev=3" sets "level").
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

  // Tries to consume the word of len characters at opt_str. The name ends
  // at the first of "= \t\r\n"; a value follows only an "=" right after the
  // name. Returns true when an option took the word. *invalid_value (when
  // given) tells a refused word (empty value after "=", missing required
  // value, a value that set() refused) from a name that no option has.
  // Reads at most opt_str[len].
  bool parse_opt(const char* opt_str, size_t len, bool* invalid_value = nullptr);

  // Parses the words of args, separated by " \t\r\n". On failure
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
  // "#" starting a comment; lines may be of any length. Returns 0, or -1
  // at the first failure with *error (when given) saying why:
  // "cannot read <path>: <reason>", or "<path>:<line>: bad setting
  // '<word>'" for a word that no option takes or whose value is refused.
  int parse_file(const char* path, std::string* error);

 protected:
  OptList allopts_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_OPTPARSER_H
